// The capture thread over a made-up screen grabber.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "capture/FakeScreenGrabber.hpp"
#include "streaming/FakeRtcAdapter.hpp"
#include "streaming/ScreenVideoCapturer.hpp"
#include "streaming/StreamingTestSupport.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Windows that exist while `present` says so (shown while `windowShown`);
// display grabs of any bounds inside `screenSize`. Every grab shows new
// pixels unless `still` is set; `changes` is what the grabber says about
// changes since its last grab.
struct Screen {
  std::atomic<bool> windowPresent{true};
  std::atomic<bool> windowShown{true};
  std::atomic<int> unreadableWindowGrabs{0};  // the next window grabs that read no pixels
  std::atomic<bool> still{false};
  std::atomic<bool> changes{true};
  std::atomic<int> grabbers{0};
  std::atomic<int> grabs{0};
  std::mutex mutex;
  std::vector<DesktopRect> displayGrabs;
  DesktopRect screenSize{0, 0, 10000, 10000};

  ScreenVideoCapturer::GrabberFactory factory() {
    return [this] {
      ++grabbers;
      struct Grabber final : ScreenGrabber {
        explicit Grabber(Screen& s) : screen(s) { fake.windows[5] = {DesktopRect{0, 0, 320, 240}}; }
        GrabbedFrame grabDisplay(const DesktopRect& bounds, CursorStyle cursor) override {
          ++screen.grabs;
          {
            std::lock_guard lock(screen.mutex);
            screen.displayGrabs.push_back(bounds);
            if (bounds.x + bounds.width > screen.screenSize.width ||
                bounds.y + bounds.height > screen.screenSize.height) {
              throw ScreenGrabberError(ScreenGrabberError::Code::noImage);
            }
          }
          EXPECT_EQ(cursor, CursorStyle::current);
          if (!screen.still) ++fake.displayColor;
          return fake.grabDisplay(bounds, cursor);
        }
        GrabbedFrame grabWindow(std::uint32_t id, CursorStyle cursor) override {
          ++screen.grabs;
          if (!screen.windowPresent) throw ScreenGrabberError(ScreenGrabberError::Code::windowNotFound);
          if (!screen.windowShown) throw ScreenGrabberError(ScreenGrabberError::Code::windowHidden);
          if (screen.unreadableWindowGrabs > 0) {
            --screen.unreadableWindowGrabs;
            throw ScreenGrabberError(ScreenGrabberError::Code::noImage);
          }
          if (!screen.still) ++fake.windows[5].color;
          return fake.grabWindow(id, cursor);
        }
        bool changedSinceLastGrab() override { return screen.changes; }
        Screen& screen;
        FakeScreenGrabber fake;
      };
      return std::make_unique<Grabber>(*this);
    };
  }
};

bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ScreenVideoCapturerTest, StreamsTheDisplayOnceAndStopsCleanly) {
  Screen screen;
  auto sink = std::make_shared<FakeRtcVideoSource>();
  auto displays = testing::oneDisplay(640, 360, 3);
  ScreenVideoCapturer capturer(sink, 640, 360, 60, CaptureFilter::display(99), displays, screen.factory());
  capturer.stop();  // idle: nothing happens
  capturer.start();
  capturer.start();  // already running: no second stream
  EXPECT_TRUE(eventually([&] { return sink->framesPushed() >= 5; }));
  EXPECT_EQ(screen.grabbers.load(), 1);
  capturer.stop();
  std::lock_guard lock(screen.mutex);
  // An unknown display falls back to the first one.
  EXPECT_EQ(screen.displayGrabs.front(), (DesktopRect{0, 0, 640, 360}));
}

TEST(ScreenVideoCapturerTest, AMissingWindowFailsTheStartAndALaterStartRunsAgain) {
  Screen screen;
  screen.windowPresent = false;
  auto sink = std::make_shared<FakeRtcVideoSource>();
  ScreenVideoCapturer capturer(sink, 320, 240, 30, CaptureFilter::window(5), testing::oneDisplay(640, 360),
                               screen.factory());
  try {
    capturer.start();
    FAIL();
  } catch (const VideoCapturerError& error) {
    EXPECT_EQ(error.code(), VideoCapturerError::Code::windowNotFound);
  }
  capturer.reconfigure(CaptureFilter::display(1), 640, 360, 30);
  capturer.start();
  EXPECT_TRUE(eventually([&] { return sink->framesPushed() >= 2; }));
  capturer.stop();

  auto none = std::make_shared<testing::StaticDisplayManager>(std::vector<DisplayManager::DisplayInfo>{});
  ScreenVideoCapturer headless(sink, 640, 360, 30, CaptureFilter::display(1), none, screen.factory());
  try {
    headless.start();
    FAIL();
  } catch (const VideoCapturerError& error) {
    EXPECT_EQ(error.code(), VideoCapturerError::Code::noDisplays);
  }
}

TEST(ScreenVideoCapturerTest, AWindowThatGoesAwayEndsTheStreamAndTellsTheOwner) {
  Screen screen;
  auto sink = std::make_shared<FakeRtcVideoSource>();
  ScreenVideoCapturer capturer(sink, 320, 240, 60, CaptureFilter::window(5), testing::oneDisplay(640, 360),
                               screen.factory());
  std::atomic<int> stopped{0};
  capturer.setOnStreamStopped([&] { ++stopped; });
  ::testing::internal::CaptureStderr();
  capturer.start();
  EXPECT_TRUE(eventually([&] { return sink->framesPushed() >= 2; }));
  screen.windowPresent = false;
  EXPECT_TRUE(eventually([&] { return stopped.load() == 1; }));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[ScreenCapture] ストリーム停止: Window not found\n"));
  // Stopped on its own: a new start runs the whole sequence again.
  screen.windowPresent = true;
  capturer.start();
  EXPECT_EQ(screen.grabbers.load(), 2);
  capturer.stop();
}

// A still screen: no grab while the grabber reports no change, no frame
// that repeats the last one, but a frame every second all the same.
TEST(ScreenVideoCapturerTest, AStillScreenSendsOneFrameASecondAndNewPixelsAtOnce) {
  struct Case {
    const char* name;
    bool grabberSeesChanges;  // false: the grabber says nothing changed
  };
  for (const Case& c : {Case{"no damage", false}, Case{"identical pixels", true}}) {
    SCOPED_TRACE(c.name);
    Screen screen;
    screen.still = true;
    screen.changes = c.grabberSeesChanges;
    auto sink = std::make_shared<FakeRtcVideoSource>();
    ScreenVideoCapturer capturer(sink, 640, 360, 60, CaptureFilter::display(1), testing::oneDisplay(640, 360),
                                 screen.factory());
    const auto begin = std::chrono::steady_clock::now();
    capturer.start();
    EXPECT_EQ(sink->framesPushed(), 1);
    // The frame that keeps the receiver going, about a second later.
    EXPECT_TRUE(eventually([&] { return sink->framesPushed() >= 2; }));
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(elapsed, ScreenVideoCapturer::keepAliveInterval - 50ms);
    const double ticks = std::chrono::duration<double>(elapsed).count() * 60;
    if (!c.grabberSeesChanges) {
      EXPECT_LE(screen.grabs.load(), 3) << "grabbed while nothing changed";
    }
    EXPECT_LE(sink->framesPushed(), 2 + static_cast<int>(ticks / 60));

    // New pixels go out at the next tick, long before the next keep-alive.
    const int before = sink->framesPushed();
    screen.still = false;
    screen.changes = true;
    const auto changedAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return sink->framesPushed() >= before + 3; }));
    EXPECT_LT(std::chrono::steady_clock::now() - changedAt, ScreenVideoCapturer::keepAliveInterval);
    capturer.stop();
  }
}

// A minimised window pauses its stream (no stop, the last frame repeated)
// and resumes when shown; a window minimised before the start starts a
// paused stream. Only a window that is gone ends it.
TEST(ScreenVideoCapturerTest, AHiddenWindowPausesTheStreamUntilItIsShownAgain) {
  Screen screen;
  auto sink = std::make_shared<FakeRtcVideoSource>();
  ScreenVideoCapturer capturer(sink, 320, 240, 60, CaptureFilter::window(5), testing::oneDisplay(640, 360),
                               screen.factory());
  std::atomic<int> stopped{0};
  capturer.setOnStreamStopped([&] { ++stopped; });
  screen.windowShown = false;
  capturer.start();  // minimised at the start: still a stream
  EXPECT_EQ(sink->framesPushed(), 0);
  screen.windowShown = true;
  EXPECT_TRUE(eventually([&] { return sink->framesPushed() >= 3; }));

  screen.windowShown = false;
  const int grabsBefore = screen.grabs;
  ASSERT_TRUE(eventually([&] { return screen.grabs > grabsBefore; })) << "no grab found the window hidden";
  // Every frame from here on is the last one again, once a keep-alive
  // interval after the one before (the capturer's own time stamps say when).
  const int paused = sink->framesPushed();
  ASSERT_GE(paused, 1);
  EXPECT_TRUE(eventually([&] { return sink->framesPushed() >= paused + 2; }));
  const auto times = sink->frameTimes();
  for (int i = paused; i < paused + 2; ++i) {
    EXPECT_GE(std::chrono::microseconds(times[i] - times[i - 1]), ScreenVideoCapturer::keepAliveInterval) << i;
  }
  EXPECT_EQ(stopped.load(), 0);

  screen.windowShown = true;
  EXPECT_TRUE(eventually([&] { return sink->framesPushed() >= paused + 10; }));
  EXPECT_EQ(stopped.load(), 0);
  screen.windowPresent = false;
  EXPECT_TRUE(eventually([&] { return stopped.load() == 1; }));
  capturer.stop();
}

// A window restored from minimised to be captured is shown before its pixels
// can be read: the stream starts and shows it once they can.
TEST(ScreenVideoCapturerTest, AWindowWhosePixelsCannotBeReadYetStartsItsStream) {
  Screen screen;
  auto sink = std::make_shared<FakeRtcVideoSource>();
  ScreenVideoCapturer capturer(sink, 320, 240, 60, CaptureFilter::window(5), testing::oneDisplay(640, 360),
                               screen.factory());
  std::atomic<int> stopped{0};
  capturer.setOnStreamStopped([&] { ++stopped; });
  screen.unreadableWindowGrabs = 2;
  ASSERT_NO_THROW(capturer.start());
  EXPECT_TRUE(eventually([&] { return sink->framesPushed() >= 3; }));
  EXPECT_EQ(screen.unreadableWindowGrabs.load(), 0);
  EXPECT_EQ(stopped.load(), 0);
  capturer.stop();
}

// A display that shrinks under a running stream: the grab of the old bounds
// fails, the bounds are read again and the stream goes on.
TEST(ScreenVideoCapturerTest, AShrunkDisplayKeepsItsStreamWithTheNewBounds) {
  Screen screen;
  auto sink = std::make_shared<FakeRtcVideoSource>();
  struct Displays final : DisplayManager {
    std::uint32_t activeMainDisplayID() override { return 1; }
    std::uint32_t displayID(const DesktopRect&) override { return 1; }
    std::vector<DisplayInfo> activeDisplayInfos() override {
      std::lock_guard lock(mutex);
      return {DisplayInfo{1, "Test Display", bounds, true, false}};
    }
    std::mutex mutex;
    DesktopRect bounds{0, 0, 1920, 1080};
  };
  auto displays = std::make_shared<Displays>();
  ScreenVideoCapturer capturer(sink, 1920, 1080, 60, CaptureFilter::display(1), displays, screen.factory());
  std::atomic<int> stopped{0};
  capturer.setOnStreamStopped([&] { ++stopped; });
  capturer.start();
  EXPECT_TRUE(eventually([&] { return sink->framesPushed() >= 3; }));
  {
    std::scoped_lock lock(screen.mutex, displays->mutex);
    screen.screenSize = DesktopRect{0, 0, 1280, 720};
    displays->bounds = DesktopRect{0, 0, 1280, 720};
    screen.displayGrabs.clear();
  }
  const int before = sink->framesPushed();
  EXPECT_TRUE(eventually([&] { return sink->framesPushed() >= before + 5; }));
  EXPECT_EQ(stopped.load(), 0);
  capturer.stop();
  std::lock_guard lock(screen.mutex);
  EXPECT_EQ(screen.displayGrabs.back(), (DesktopRect{0, 0, 1280, 720}));
}

}  // namespace
}  // namespace qmz
