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

// Windows that exist while `present` says so; display grabs of any bounds.
struct Screen {
  std::atomic<bool> windowPresent{true};
  std::atomic<int> grabbers{0};
  std::mutex mutex;
  std::vector<DesktopRect> displayGrabs;

  ScreenVideoCapturer::GrabberFactory factory() {
    return [this] {
      ++grabbers;
      struct Grabber final : ScreenGrabber {
        explicit Grabber(Screen& s) : screen(s) { fake.windows[5] = {DesktopRect{0, 0, 320, 240}}; }
        GrabbedFrame grabDisplay(const DesktopRect& bounds, CursorStyle cursor) override {
          {
            std::lock_guard lock(screen.mutex);
            screen.displayGrabs.push_back(bounds);
          }
          EXPECT_EQ(cursor, CursorStyle::current);
          return fake.grabDisplay(bounds, cursor);
        }
        GrabbedFrame grabWindow(std::uint32_t id, CursorStyle cursor) override {
          if (!screen.windowPresent) throw ScreenGrabberError(ScreenGrabberError::Code::windowNotFound);
          return fake.grabWindow(id, cursor);
        }
        Screen& screen;
        FakeScreenGrabber fake;
      };
      return std::make_unique<Grabber>(*this);
    };
  }
};

bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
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

}  // namespace
}  // namespace qmz
