// The X11 capture services against a private Xvfb + openbox desktop with two
// monitors: "QMZ-1" (primary) at 0,0 and "QMZ-2" at 960,0, both 960×1080.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/ProcessRunner.hpp"
#include "capture/JpegTestSupport.hpp"
#include "capture/X11Capture.hpp"
#include "capture/X11DisplayManager.hpp"
#include "capture/X11PermissionProbe.hpp"
#include "capture/X11ScreenGrabber.hpp"
#include "capture/XTestScene.hpp"
#include "support/RunTool.hpp"
#include "support/VirtualDesktop.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/extensions/Xcomposite.h>

namespace qmz {
namespace {

using testing::decodeJpeg;
using testing::eventually;
using testing::near;
using testing::XScene;

constexpr std::uint32_t backdrop = 0x000080;  // dark blue under everything

/// The top-level ancestor of `window` (its window manager frame).
Window topLevelOf(Display* display, Window window) {
  for (;;) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return window;
    if (children) XFree(children);
    if (parent == root) return window;
    window = parent;
  }
}

/// Whether the server keeps `window`'s contents off screen for some client:
/// only then does it name a pixmap for it.
bool isRedirected(Display* display, Window window) {
  static bool failed = false;
  failed = false;
  auto previous = XSetErrorHandler([](Display*, XErrorEvent*) {
    failed = true;
    return 0;
  });
  const Pixmap pixmap = XCompositeNameWindowPixmap(display, window);
  XSync(display, False);
  if (!failed) XFreePixmap(display, pixmap);
  XSync(display, False);
  XSetErrorHandler(previous);
  return !failed;
}

/// Lines the display manager logs, waited for by the test.
struct LogLines {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;

  MonitorDisplayManager::LogLine sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
      changed.notify_all();
    };
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return lines.size() >= count; });
  }
};

TEST(X11DisplayManagerTest, ListsTheMonitorsAndFindsTheLargestOverlap) {
  QMZ_REQUIRE_DESKTOP({.twoMonitors = true});
  XScene scene;
  const std::uint32_t left = scene.atom("QMZ-1");
  const std::uint32_t right = scene.atom("QMZ-2");
  ASSERT_NE(left, 0u);
  ASSERT_NE(right, 0u);

  X11DisplayManager displays;
  EXPECT_EQ(displays.activeMainDisplayID(), left);
  const auto infos = displays.activeDisplayInfos();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].id, left);
  EXPECT_EQ(infos[0].bounds, (DesktopRect{0, 0, 960, 1080}));
  EXPECT_TRUE(infos[0].isMain);
  EXPECT_EQ(infos[1].id, right);
  EXPECT_EQ(infos[1].bounds, (DesktopRect{960, 0, 960, 1080}));
  EXPECT_FALSE(infos[1].isMain);
  for (const auto& info : infos) {
    EXPECT_EQ(info.name, "External Display") << "Xvfb monitors have no EDID";
    EXPECT_FALSE(info.isBuiltIn);
  }

  EXPECT_EQ(displays.displayID({1000, 10, 300, 300}), right);
  EXPECT_EQ(displays.displayID({900, 10, 100, 100}), left) << "60 wide on the left, 40 on the right";
  EXPECT_EQ(displays.displayID({910, 10, 100, 100}), left) << "equal halves: the first monitor";
  EXPECT_EQ(displays.displayID({920, 10, 100, 100}), right);
  EXPECT_EQ(displays.displayID({5000, 5000, 10, 10}), left) << "nowhere: the main display";
}

TEST(X11DisplayManagerTest, NoticesAMonitorAddedAndRemovedByHand) {
  QMZ_REQUIRE_DESKTOP({.twoMonitors = true});
  XScene scene;
  LogLines log;
  X11DisplayManager displays({.displayName = {}, .pollInterval = std::chrono::milliseconds(50), .logLine = log.sink()});
  ASSERT_EQ(displays.activeDisplayInfos().size(), 2u);

  const auto xrandr = [](std::vector<std::string> arguments) {
    return testing::runTool("/usr/bin/xrandr", arguments).exitCode;
  };
  if (!ProcessRunner::isExecutableFile("/usr/bin/xrandr")) GTEST_SKIP() << "xrandr is not installed";
  ASSERT_EQ(xrandr({"--setmonitor", "QMZ-3", "480/127x540/143+0+540", "none"}), 0);
  ASSERT_TRUE(log.waitFor(1)) << "no reconfiguration seen";
  const std::string expected =
      "[DisplayManager] ディスプレイ構成変更検知: activeMain=" + std::to_string(scene.atom("QMZ-1"));
  EXPECT_EQ(log.lines[0], expected);
  const auto infos = displays.activeDisplayInfos();
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[2].id, scene.atom("QMZ-3"));
  EXPECT_EQ(infos[2].bounds, (DesktopRect{0, 540, 480, 540}));

  ASSERT_EQ(xrandr({"--delmonitor", "QMZ-3"}), 0);
  ASSERT_TRUE(log.waitFor(2));
  EXPECT_EQ(displays.activeDisplayInfos().size(), 2u);
}

class X11SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QMZ_REQUIRE_DESKTOP({.twoMonitors = true});
    scene = std::make_unique<XScene>();
    displays = std::make_shared<X11DisplayManager>();
    engine = makeX11CaptureEngine(displays);
    engine->prewarm();
    left = scene->atom("QMZ-1");
    right = scene->atom("QMZ-2");
    scene->lower(scene->window({0, 0, 1920, 1080}, backdrop, false));
  }

  std::unique_ptr<XScene> scene;
  std::shared_ptr<X11DisplayManager> displays;
  std::shared_ptr<CaptureEngine> engine;
  std::uint32_t left = 0;
  std::uint32_t right = 0;
};

TEST_F(X11SnapshotTest, EachDisplayAtTheRequestedSizeWithThePointerOnlyWhereItIs) {
  // In the arrow with its tip at (x, y), (x+4, y+11) is white fill; above
  // the tip is the backdrop.
  const auto pointerAt = [](const testing::DecodedImage& image, int x, int y) {
    return near(image.rgb(x + 4, y + 11), 0xFFFFFF, 60) && near(image.rgb(x + 4, y - 6), backdrop);
  };

  scene->movePointer(300, 400);
  const SnapshotFrame leftShot = engine->snapshot(960, 100, CaptureTarget::display(), left);
  const SnapshotFrame rightShot = engine->snapshot(960, 100, CaptureTarget::specificDisplay(right), right);
  auto leftImage = decodeJpeg(leftShot.data);
  auto rightImage = decodeJpeg(rightShot.data);
  ASSERT_TRUE(leftImage && rightImage);
  EXPECT_EQ(leftImage->width, 960);
  EXPECT_EQ(leftImage->height, 1080);
  EXPECT_TRUE(pointerAt(*leftImage, 300, 400));
  EXPECT_TRUE(near(leftImage->rgb(600, 700), backdrop));
  EXPECT_TRUE(near(rightImage->rgb(300 + 4, 400 + 11), backdrop)) << "the pointer is on the other display";
  EXPECT_EQ(leftShot.meta.displayOriginX, 0);
  EXPECT_EQ(rightShot.meta.displayOriginX, 960);
  EXPECT_EQ(rightShot.meta.displayWidth, 960);
  EXPECT_EQ(rightShot.meta.displayHeight, 1080);
  EXPECT_EQ(rightShot.meta.displayScale, 1.0);

  scene->movePointer(1200, 500);  // 240, 500 on the right display
  const SnapshotFrame leftAgain = engine->snapshot(960, 100, CaptureTarget::display(), left);
  const SnapshotFrame rightAgain = engine->snapshot(960, 100, CaptureTarget::specificDisplay(right), right);
  auto leftImage2 = decodeJpeg(leftAgain.data);
  auto rightImage2 = decodeJpeg(rightAgain.data);
  ASSERT_TRUE(leftImage2 && rightImage2);
  EXPECT_TRUE(pointerAt(*rightImage2, 240, 500)) << "any display, not only the main one";
  EXPECT_TRUE(near(leftImage2->rgb(300 + 4, 400 + 11), backdrop));

  // Scaled: half the width, the height follows.
  const SnapshotFrame half = engine->snapshot(480, 85, CaptureTarget::display(), left);
  auto halfImage = decodeJpeg(half.data);
  ASSERT_TRUE(halfImage);
  EXPECT_EQ(halfImage->width, 480);
  EXPECT_EQ(halfImage->height, 540);
  EXPECT_EQ(half.meta.imageWidth, 480);
  EXPECT_EQ(half.meta.imageHeight, 540);
}

TEST_F(X11SnapshotTest, ACoveredWindowIsCapturedAloneWithoutThePointer) {
  const Window covered = scene->window({100, 150, 300, 200}, 0x00C000);
  scene->window({50, 100, 500, 400}, 0xC00000);  // on top, covering it entirely
  const DesktopRect frame = scene->geometry(covered);
  scene->movePointer(static_cast<int>(frame.x + 50), static_cast<int>(frame.y + 50));

  auto display = decodeJpeg(engine->snapshot(960, 100, CaptureTarget::display(), left).data);
  ASSERT_TRUE(display);
  EXPECT_TRUE(near(display->rgb(static_cast<int>(frame.x + 150), static_cast<int>(frame.y + 100)), 0xC00000))
      << "the window is really covered";

  const SnapshotFrame shot = engine->snapshot(150, 90, CaptureTarget::window(static_cast<std::uint32_t>(covered)), left);
  auto image = decodeJpeg(shot.data);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 150);
  EXPECT_EQ(image->height, 100);
  for (auto [x, y] : std::vector<std::pair<int, int>>{{2, 2}, {75, 50}, {147, 97}, {25, 25}}) {
    EXPECT_TRUE(near(image->rgb(x, y), 0x00C000)) << "at " << x << "," << y << ": " << std::hex << image->rgb(x, y);
  }
  EXPECT_EQ(shot.meta.windowOriginX, static_cast<std::int64_t>(frame.x));
  EXPECT_EQ(shot.meta.windowOriginY, static_cast<std::int64_t>(frame.y));
  EXPECT_EQ(shot.meta.windowWidth, 300);
  EXPECT_EQ(shot.meta.windowHeight, 200);
  EXPECT_EQ(shot.meta.displayOriginX, 0);
  EXPECT_EQ(shot.meta.displayWidth, 960);

  scene->destroy(covered);
  try {
    engine->snapshot(150, 90, CaptureTarget::window(static_cast<std::uint32_t>(covered)), left);
    ADD_FAILURE() << "a closed window was captured";
  } catch (const CaptureEngineError& error) {
    EXPECT_EQ(error.code(), CaptureEngineError::Code::noScreenImage);
  }
}

// An idle host must not make the server copy what every window draws: the
// warm-up redirects nothing, a window snapshot redirects its window only for
// the grab, and a stream's grabber only the window it streams.
TEST_F(X11SnapshotTest, WindowsAreKeptOffScreenOnlyWhileAGrabNeedsThem) {
  const Window shot = scene->window({100, 150, 300, 200}, 0x00C000);
  const Window other = scene->window({600, 150, 300, 200}, 0xC00000);
  Display* display = scene->display();
  engine->snapshot(480, 80, CaptureTarget::display(), left);  // after the warm-up
  EXPECT_FALSE(isRedirected(display, topLevelOf(display, shot))) << "the warm-up redirected windows";
  EXPECT_FALSE(isRedirected(display, topLevelOf(display, other)));

  engine->snapshot(150, 90, CaptureTarget::window(static_cast<std::uint32_t>(shot)), left);
  EXPECT_FALSE(isRedirected(display, topLevelOf(display, shot))) << "still redirected after the snapshot";
  EXPECT_FALSE(isRedirected(display, topLevelOf(display, other)));

  {
    X11ScreenGrabber grabber;
    grabber.grabWindow(static_cast<std::uint32_t>(shot), CursorStyle::none);
    EXPECT_TRUE(isRedirected(display, topLevelOf(display, shot)));
    EXPECT_FALSE(isRedirected(display, topLevelOf(display, other)));
    grabber.releaseWindows();
    EXPECT_FALSE(isRedirected(display, topLevelOf(display, shot)));
    grabber.grabWindow(static_cast<std::uint32_t>(shot), CursorStyle::none);
  }
  EXPECT_FALSE(isRedirected(display, topLevelOf(display, shot))) << "outlived its grabber";
}

// What a stream asks before each frame: has anything changed since the
// last grab? A still screen says no; drawing, a window's own drawing and a
// pointer move say yes.
TEST(X11ScreenGrabberTest, ReportsChangesSinceTheLastGrab) {
  QMZ_REQUIRE_DESKTOP();
  XScene scene;
  const Window window = scene.window({200, 200, 300, 200}, 0x00C000);
  Display* display = scene.display();
  const auto draw = [&](Window target) {
    GC gc = XCreateGC(display, target, 0, nullptr);
    XSetForeground(display, gc, 0xFFFFFF);
    XFillRectangle(display, target, gc, 10, 10, 20, 20);
    XFreeGC(display, gc);
    XSync(display, False);
  };
  const auto settles = [](X11ScreenGrabber& grabber, const std::function<void()>& grab) {
    // The first question starts the tracking; a grab then takes a baseline.
    grabber.changedSinceLastGrab();
    grab();
    return testing::eventually([&] {
      if (!grabber.changedSinceLastGrab()) return true;
      grab();
      return false;
    });
  };
  scene.movePointer(50, 50);

  X11ScreenGrabber grabber;
  auto grabDisplay = [&] { grabber.grabDisplay({0, 0, 1920, 1080}, CursorStyle::current); };
  ASSERT_TRUE(settles(grabber, grabDisplay)) << "a still screen keeps reporting changes";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(grabber.changedSinceLastGrab());
  draw(window);
  EXPECT_TRUE(testing::eventually([&] { return grabber.changedSinceLastGrab(); })) << "drawing went unseen";
  grabDisplay();
  ASSERT_TRUE(testing::eventually([&] {
    if (!grabber.changedSinceLastGrab()) return true;
    grabDisplay();
    return false;
  }));
  scene.movePointer(60, 70);
  EXPECT_TRUE(grabber.changedSinceLastGrab()) << "a pointer move went unseen";

  // A window's own drawing while it is kept off screen.
  X11ScreenGrabber windowGrabber;
  auto grabWindow = [&] { windowGrabber.grabWindow(static_cast<std::uint32_t>(window), CursorStyle::current); };
  ASSERT_TRUE(settles(windowGrabber, grabWindow));
  draw(window);
  EXPECT_TRUE(testing::eventually([&] { return windowGrabber.changedSinceLastGrab(); }))
      << "a redirected window's drawing went unseen";
  // A window that goes away draws nothing more, yet the stream must learn it.
  ASSERT_TRUE(testing::eventually([&] {
    if (!windowGrabber.changedSinceLastGrab()) return true;
    grabWindow();
    return false;
  }));
  scene.destroy(window);
  EXPECT_TRUE(testing::eventually([&] { return windowGrabber.changedSinceLastGrab(); }))
      << "the window's end went unseen";
}

// A minimised window still exists: it is reported hidden, not gone.
TEST(X11ScreenGrabberTest, AMinimisedWindowIsHiddenNotGone) {
  QMZ_REQUIRE_DESKTOP();
  XScene scene;
  const Window window = scene.window({200, 200, 300, 200}, 0x00C000);
  Display* display = scene.display();
  X11ScreenGrabber grabber;
  EXPECT_EQ(grabber.grabWindow(static_cast<std::uint32_t>(window), CursorStyle::none).image.width, 300);
  XIconifyWindow(display, window, DefaultScreen(display));
  XSync(display, False);
  ASSERT_TRUE(testing::eventually([&] {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state != IsViewable;
  }));
  const auto codeOf = [&](std::uint32_t id) {
    try {
      grabber.grabWindow(id, CursorStyle::none);
    } catch (const ScreenGrabberError& error) {
      return error.code();
    }
    return ScreenGrabberError::Code::noImage;
  };
  EXPECT_EQ(codeOf(static_cast<std::uint32_t>(window)), ScreenGrabberError::Code::windowHidden);
  XMapWindow(display, window);
  XSync(display, False);
  EXPECT_TRUE(testing::eventually([&] {
    try {
      return grabber.grabWindow(static_cast<std::uint32_t>(window), CursorStyle::none).image.width == 300;
    } catch (const ScreenGrabberError&) {
      return false;
    }
  }));
  scene.destroy(window);
  EXPECT_EQ(codeOf(static_cast<std::uint32_t>(window)), ScreenGrabberError::Code::windowNotFound);
}

TEST(X11ScreenGrabberTest, DrawsTheCurrentPointerShapeOnlyInsideTheArea) {
  QMZ_REQUIRE_DESKTOP({.twoMonitors = true});
  XScene scene;
  X11ScreenGrabber grabber;
  scene.movePointer(100, 100);
  EXPECT_TRUE(grabber.grabDisplay({0, 0, 960, 1080}, CursorStyle::current).cursorDrawn);
  EXPECT_FALSE(grabber.grabDisplay({0, 0, 960, 1080}, CursorStyle::none).cursorDrawn);
  const GrabbedFrame other = grabber.grabDisplay({960, 0, 960, 1080}, CursorStyle::arrow);
  EXPECT_FALSE(other.cursorDrawn);
  EXPECT_EQ(other.image.width, 960);
  EXPECT_EQ(other.rect, (DesktopRect{960, 0, 960, 1080}));
  EXPECT_THROW(grabber.grabDisplay({1800, 0, 960, 1080}, CursorStyle::none), ScreenGrabberError)
      << "partly off the screen";
  EXPECT_THROW(grabber.grabWindow(0x7FFFFFF, CursorStyle::none), ScreenGrabberError);
}

TEST(X11PermissionProbeTest, ReportsWhatTheServerAllows) {
  QMZ_REQUIRE_DESKTOP({.twoMonitors = true});
  X11PermissionProbe probe;
  EXPECT_TRUE(probe.screenCapturePreflight());
  EXPECT_TRUE(probe.fetchShareableContent());
  EXPECT_TRUE(probe.accessibilityTrusted());

  X11PermissionProbe nowhere(":65000");
  EXPECT_FALSE(nowhere.screenCapturePreflight());
  EXPECT_FALSE(nowhere.fetchShareableContent());
  EXPECT_FALSE(nowhere.accessibilityTrusted());
  PermissionManager manager(std::make_shared<X11PermissionProbe>(":65000"));
  EXPECT_EQ(manager.refreshedState(), (PermissionState{false, false}));
}

TEST(X11PermissionProbeTest, NoXTestMeansNoInput) {
  QMZ_REQUIRE_DESKTOP({.xtest = false});
  PermissionManager manager(std::make_shared<X11PermissionProbe>());
  EXPECT_EQ(manager.refreshedState(), (PermissionState{true, false}));
}

}  // namespace
}  // namespace qmz
