// The stream of a real X desktop: the screen grabber feeds the host peer and
// the in-process device decodes a test window.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "capture/X11DisplayManager.hpp"
#include "capture/X11ScreenGrabber.hpp"
#include "streaming/LoopbackDevice.hpp"
#include "streaming/LoopbackPeerServices.hpp"
#include "streaming/StreamingTestSupport.hpp"
#include "streaming/WebRTCPeer.hpp"
#include "streaming/WebRTCSessionManager.hpp"
#include "support/RunTool.hpp"
#include "support/TestWindow.hpp"
#include "support/VirtualDesktop.hpp"
#include "base/ProcessRunner.hpp"
#include "desktop/X11Windows.hpp"

// Last: Xlib's macros (None, Status, …) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qmz {
namespace {

using namespace std::chrono_literals;

// The windows a test opened, by number, with their current frames.
class LiveWindowBounds final : public WindowBoundsLookup {
 public:
  std::optional<DesktopRect> bounds(std::uint32_t windowID) override {
    std::lock_guard lock(mutex);
    auto it = windows.find(windowID);
    if (it == windows.end()) return std::nullopt;
    return it->second->rootGeometry();
  }
  std::mutex mutex;
  std::map<std::uint32_t, testing::TestWindow*> windows;
};

WebRTCPeerServices desktopServices(std::shared_ptr<DisplayManager> displays,
                                   std::shared_ptr<WindowBoundsLookup> windows) {
  WebRTCPeerServices services =
      testing::loopbackPeerServices(displays, [] { return std::make_unique<X11ScreenGrabber>(); });
  services.windowBounds = windows;
  return services;
}

// A device of the manager's peer: offers, applies the answer, waits for
// frames.
void connect(WebRTCSessionManager& manager, testing::LoopbackDevice& device,
             const HostSession& session = testing::lastingSession()) {
  auto answer = manager.applyOffer(WebRTCOfferRequest{device.createOffer(), "offer", std::nullopt},
                                   PreferredRoute::lan, session);
  device.setAnswer(answer.sdp);
  ASSERT_TRUE(device.waitConnected(20s));
  ASSERT_TRUE(device.waitFrames(3, 20s));
}

// Waits for something the X server or the library does; true when it
// happened within `timeout`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool waitForSize(testing::LoopbackDevice& device, std::pair<int, int> size) {
  return eventually([&] { return device.lastFrameSize() == size; }, 20s);
}

TEST(WebRtcDesktopTest, QualityPresetFromTheDeviceResizesTheStream) {
  QMZ_REQUIRE_DESKTOP();
  auto displays = std::make_shared<X11DisplayManager>();
  WebRTCSessionManager manager(desktopServices(displays, std::make_shared<testing::StaticWindowBounds>()));
  testing::LoopbackDevice device;
  connect(manager, device);
  EXPECT_EQ(device.lastFrameSize(), std::make_pair(1920, 1080));
  ASSERT_TRUE(device.waitChannelsOpen(20s));
  device.send("control-v1", R"({"type":"quality_preset","payload":"lite"})", false);
  EXPECT_TRUE(waitForSize(device, {1600, 900})) << device.lastFrameSize().first;
  EXPECT_EQ(manager.currentPeer()->frameRate(), 30);
  // Quality: the display's own size (below 1440) at 60 frames per second.
  device.send("pointer-v1", R"({"type":"quality_preset","payload":"quality"})", true);
  EXPECT_TRUE(waitForSize(device, {1920, 1080})) << device.lastFrameSize().first;
  EXPECT_EQ(manager.currentPeer()->frameRate(), 60);
}

TEST(WebRtcDesktopTest, ANewOfferRestoresTheWindowAndAClosedWindowFallsBackToTheDisplay) {
  QMZ_REQUIRE_DESKTOP();
  auto displays = std::make_shared<X11DisplayManager>();
  auto windows = std::make_shared<LiveWindowBounds>();
  auto window = std::make_unique<testing::TestWindow>(testing::TestWindow::Options{.x = 300, .y = 200, .width = 480, .height = 360});
  {
    std::lock_guard lock(windows->mutex);
    windows->windows[window->id()] = window.get();
  }
  std::atomic<int> fallbacks{0};  // outlives the manager that reports into it
  WebRTCSessionManager manager(desktopServices(displays, windows));
  manager.setFallbackHandler([&] { ++fallbacks; });

  const HostSession session = testing::lastingSession();
  auto first = std::make_unique<testing::LoopbackDevice>();
  connect(manager, *first, session);
  EXPECT_EQ(manager.setCaptureTarget(CaptureTarget::window(window->id())), (std::pair<std::int64_t, std::int64_t>{480, 360}));
  EXPECT_TRUE(waitForSize(*first, {480, 360}));

  // The phone reconnects within its session: the new peer streams the same
  // window.
  testing::LoopbackDevice second;
  connect(manager, second, session);
  first.reset();
  EXPECT_EQ(manager.currentCaptureTarget(), CaptureTarget::window(window->id()));
  EXPECT_TRUE(waitForSize(second, {480, 360}));

  // The window goes away: the display is streamed and the host is told.
  {
    std::lock_guard lock(windows->mutex);
    windows->windows.clear();
  }
  window.reset();
  EXPECT_TRUE(eventually([&] { return fallbacks.load() == 1; }, 20s));
  EXPECT_EQ(manager.currentCaptureTarget(), CaptureTarget::display());
  EXPECT_TRUE(waitForSize(second, {1920, 1080}));
}

TEST(WebRtcDesktopTest, DeviceDecodesTheDisplayAndThenATestWindow) {
  QMZ_REQUIRE_DESKTOP();
  auto displays = std::make_shared<X11DisplayManager>();
  auto windows = std::make_shared<testing::StaticWindowBounds>();
  testing::TestWindow window({.x = 200, .y = 150, .width = 640, .height = 480});
  windows->set(window.id(), window.rootGeometry());

  WebRTCPeerServices services = desktopServices(displays, windows);

  testing::LoopbackDevice device;
  auto peer = WebRTCPeer::create(services, std::nullopt, PreferredRoute::lan);
  device.setAnswer(peer->answer(device.createOffer()));
  ASSERT_TRUE(device.waitConnected(20s));
  ASSERT_TRUE(device.waitFrames(3, 20s));
  EXPECT_EQ(device.lastFrameSize(), std::make_pair(1920, 1080));

  EXPECT_EQ(peer->reconfigureCapture(CaptureTarget::window(window.id())), std::make_pair(640, 480));
  // A still window sends a frame a second.
  int before = device.framesDecoded();
  ASSERT_TRUE(device.waitFrames(before + 3, 20s));
  EXPECT_TRUE(waitForSize(device, {640, 480}));

  // And back to the display while streaming.
  peer->reconfigureCapture(CaptureTarget::display());
  before = device.framesDecoded();
  ASSERT_TRUE(device.waitFrames(before + 3, 20s));
  EXPECT_TRUE(waitForSize(device, {1920, 1080}));
  peer->close();
}

// The luma the device decodes at a quarter of the picture's width and
// height, as it comes: clear of the pointer, which starts at the centre.
struct SampledLuma {
  std::atomic<int> value{-1};
  void watch(testing::LoopbackDevice& device) {
    device.setFrameObserver([this](const std::uint8_t* luma, int stride, int width, int height) {
      value.store(luma[(height / 4) * stride + width / 4]);
    });
  }
};

// Fills a window with one colour from a connection of the test's own.
void paint(std::uint32_t window, unsigned long pixel) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  GC gc = XCreateGC(display, window, 0, nullptr);
  XSetForeground(display, gc, pixel);
  XFillRectangle(display, window, gc, 0, 0, 4000, 4000);
  XFreeGC(display, gc);
  XSync(display, False);
  XCloseDisplay(display);
}

// A minimised window is still the target: the stream pauses and comes back
// with the window's own pixels when it is restored; the device is never
// told the target changed.
TEST(WebRtcDesktopTest, MinimisingAndRestoringAStreamedWindowKeepsItsTarget) {
  QMZ_REQUIRE_DESKTOP();
  auto displays = std::make_shared<X11DisplayManager>();
  testing::TestWindow window({.x = 300, .y = 200, .width = 400, .height = 300});
  std::atomic<int> fallbacks{0};
  WebRTCSessionManager manager(desktopServices(displays, std::make_shared<X11WindowBoundsLookup>()));
  manager.setFallbackHandler([&] { ++fallbacks; });
  testing::LoopbackDevice device;
  SampledLuma sample;
  sample.watch(device);
  connect(manager, device);
  EXPECT_EQ(manager.setCaptureTarget(CaptureTarget::window(window.id())),
            (std::pair<std::int64_t, std::int64_t>{400, 300}));
  paint(window.id(), 0x000000);
  EXPECT_TRUE(eventually([&] { return sample.value.load() >= 0 && sample.value.load() < 40; }, 20s));

  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XIconifyWindow(display, window.id(), DefaultScreen(display));
  XSync(display, False);
  ASSERT_TRUE(eventually(
      [&] {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display, window.id(), &attributes) && attributes.map_state != IsViewable;
      },
      5s))
      << "openbox did not minimise the window";
  // Paused, not ended: the target stays and frames keep coming (the last
  // one again, a frame a second), so the receiver sees no stall. Beyond a
  // frame or two still on their way, more arrive only from the paused stream.
  const int paused = device.framesDecoded();
  EXPECT_TRUE(eventually([&] { return device.framesDecoded() >= paused + 4; }, 30s))
      << device.framesDecoded() - paused;
  EXPECT_EQ(manager.currentCaptureTarget(), CaptureTarget::window(window.id()));
  EXPECT_EQ(fallbacks.load(), 0);
  EXPECT_EQ(device.lastFrameSize(), std::make_pair(400, 300));

  // Restored: the window's new pixels arrive.
  XMapWindow(display, window.id());
  XSync(display, False);
  ASSERT_TRUE(eventually(
      [&] {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display, window.id(), &attributes) && attributes.map_state == IsViewable;
      },
      5s));
  XCloseDisplay(display);
  paint(window.id(), 0xFFFFFF);
  EXPECT_TRUE(eventually([&] { return sample.value.load() > 200; }, 20s)) << sample.value.load();
  EXPECT_EQ(manager.currentCaptureTarget(), CaptureTarget::window(window.id()));
  EXPECT_EQ(fallbacks.load(), 0);
  EXPECT_EQ(device.lastFrameSize(), std::make_pair(400, 300));
}

// The screen shrinks under a display stream (a resolution change): the
// stream goes on with the display's new bounds instead of freezing.
TEST(WebRtcDesktopTest, AShrunkScreenKeepsTheDisplayStreamAlive) {
  QMZ_REQUIRE_DESKTOP();
  if (!ProcessRunner::isExecutableFile("/usr/bin/xrandr")) GTEST_SKIP() << "xrandr is not installed";
  {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    // A screen-sized window of one colour, so the device's picture tells
    // which frames came after the change.
    const int screen = DefaultScreen(display);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display, screen);
    Window cover = XCreateWindow(display, RootWindow(display, screen), 0, 0, 1920, 1080, 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, cover);
    XSync(display, False);

    auto displays = std::make_shared<X11DisplayManager>();
    WebRTCSessionManager manager(desktopServices(displays, std::make_shared<testing::StaticWindowBounds>()));
    testing::LoopbackDevice device;
    SampledLuma sample;
    sample.watch(device);
    connect(manager, device);
    EXPECT_TRUE(eventually([&] { return sample.value.load() >= 0 && sample.value.load() < 40; }, 20s))
        << sample.value.load();

    // The server cannot drive its one virtual output at the new size, so the
    // monitor is described again by hand, as a driver would.
    testing::runTool("/usr/bin/xrandr", {"--fb", "1280x720"});
    ASSERT_EQ(testing::runTool("/usr/bin/xrandr", {"--setmonitor", "QMZ-S", "1280/338x720/190+0+0", "none"}).exitCode,
              0);
    ASSERT_TRUE(eventually(
        [&] {
          auto infos = displays->activeDisplayInfos();
          return infos.size() == 1 && infos.front().bounds.width == 1280;
        },
        60s));
    // New pixels on the smaller screen reach the device.
    XSetWindowBackground(display, cover, WhitePixel(display, screen));
    XClearWindow(display, cover);
    XSync(display, False);
    EXPECT_TRUE(eventually([&] { return sample.value.load() > 200; }, 20s)) << sample.value.load();
    XDestroyWindow(display, cover);
    XCloseDisplay(display);
  }
  // The next test gets a desktop of the usual size.
  testing::VirtualDesktop::stop();
}

}  // namespace
}  // namespace qmz
