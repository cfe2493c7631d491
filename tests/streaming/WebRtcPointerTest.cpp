// Pointer input from the phone's data channels, end to end on a private X
// desktop: motion through the fast path, clicks through the command queue,
// both fitted into the captured window.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audit/AuditRecord.hpp"
#include "base/TimerScheduler.hpp"
#include "capture/X11DisplayManager.hpp"
#include "capture/X11ScreenGrabber.hpp"
#include "commands/AIEventHub.hpp"
#include "commands/CommandQueue.hpp"
#include "commands/InputInjector.hpp"
#include "desktop/X11Clipboard.hpp"
#include "desktop/X11EventPoster.hpp"
#include "desktop/X11Windows.hpp"
#include "streaming/LoopbackDevice.hpp"
#include "streaming/LoopbackPeerServices.hpp"
#include "streaming/StreamingTestSupport.hpp"
#include "streaming/WebRTCSessionManager.hpp"
#include "support/TestWindow.hpp"
#include "support/VirtualDesktop.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::ReceivedEvent;

class DiscardAudit final : public AuditWriter {
 public:
  void append(const AuditRecord&) override {}
};

std::string command(const std::string& kind, double x, double y) {
  return R"({"kind":")" + kind + R"(","args":{"x":")" + std::to_string(x) + R"(","y":")" + std::to_string(y) +
         R"("}})";
}

/// A host streaming this desktop to an in-process device, with the real
/// injector behind both the fast path and the command queue, and
/// `windowBounds` for fitting pointer commands into a captured window.
/// Members are built and torn down in declaration order: the device goes
/// first, then the manager, then what it uses.
struct PointerRig {
  explicit PointerRig(std::shared_ptr<WindowBoundsLookup> windowBounds) {
    queue->bindExecutor(injector);
    WebRTCPeerServices services =
        testing::loopbackPeerServices(displays, [] { return std::make_unique<X11ScreenGrabber>(); }, timers);
    services.queue = queue;
    services.fastPathInjector = injector;
    services.windowBounds = std::move(windowBounds);
    manager = std::make_unique<WebRTCSessionManager>(services);
  }

  /// Offers, answers and waits until both data channels are open.
  bool connect() {
    auto answer = manager->applyOffer(WebRTCOfferRequest{device.createOffer(), "offer", std::nullopt},
                                      PreferredRoute::lan, testing::lastingSession());
    device.setAnswer(answer.sdp);
    return device.waitConnected(20s) && device.waitChannelsOpen(20s);
  }

  std::shared_ptr<X11DisplayManager> displays = std::make_shared<X11DisplayManager>();
  std::shared_ptr<TimerScheduler> timers = std::make_shared<TimerScheduler>("test.timer");
  std::shared_ptr<InputInjector> injector = std::make_shared<InputInjector>(
      std::make_shared<X11EventPoster>(), std::make_shared<X11Clipboard>(), *timers);
  std::shared_ptr<CommandQueue> queue =
      CommandQueue::create(std::make_shared<DiscardAudit>(), std::make_shared<AIEventHub>(), *timers);
  std::unique_ptr<WebRTCSessionManager> manager;
  testing::LoopbackDevice device;
};

TEST(WebRtcPointerTest, MotionAndClicksFromTheChannelsLandInTheCapturedWindow) {
  QMZ_REQUIRE_DESKTOP();
  testing::TestWindow window({.x = 200, .y = 150, .width = 400, .height = 300});
  ASSERT_TRUE(window.focus());
  window.clear();
  const DesktopRect frame = window.rootGeometry();
  auto windows = std::make_shared<testing::StaticWindowBounds>();
  windows->set(window.id(), frame);

  PointerRig rig(windows);
  ASSERT_TRUE(rig.connect());
  rig.manager->setCaptureTarget(CaptureTarget::window(window.id()));

  // A move inside the window, on the pointer channel (fast path).
  rig.device.send("pointer-v1", command("pointer_move", frame.x + 50, frame.y + 60), false);
  EXPECT_TRUE(window.waitUntil([](const std::vector<ReceivedEvent>& events) {
    for (const auto& e : events) {
      if (e.kind == ReceivedEvent::Kind::motion && e.x == 50 && e.y == 60) return true;
    }
    return false;
  })) << "the move did not arrive at (50, 60)";

  // A click far beyond the window's bottom-right corner, on the control
  // channel (command queue): fitted to the last pixel inside the window.
  rig.device.send("control-v1", command("pointer_click", frame.x + 5000, frame.y + 5000), false);
  EXPECT_TRUE(window.waitUntil([&](const std::vector<ReceivedEvent>& events) {
    for (const auto& e : events) {
      if (e.kind == ReceivedEvent::Kind::buttonPress && e.button == 1) {
        return e.x == static_cast<int>(frame.width) - 1 && e.y == static_cast<int>(frame.height) - 1;
      }
    }
    return false;
  })) << "the click did not land at the window's last pixel";
}

// A real window managed by openbox, with the host's own bounds lookup: the
// stream is the client area at its own size, so a tap mapped from a picture
// pixel through the window's bounds lands on that pixel of the window (a
// frame-sized stream would stretch the picture and, near the top, hit the
// title bar's buttons instead).
TEST(WebRtcPointerTest, APicturePointOfAManagedWindowLandsOnThatWindowPixel) {
  QMZ_REQUIRE_DESKTOP();
  testing::TestWindow window({.x = 200, .y = 150, .width = 400, .height = 300});
  ASSERT_TRUE(window.focus());
  window.clear();

  auto lookup = std::make_shared<X11WindowBoundsLookup>();
  PointerRig rig(lookup);
  ASSERT_TRUE(rig.connect());
  const auto size = rig.manager->setCaptureTarget(CaptureTarget::window(window.id()));
  EXPECT_EQ(size, (std::pair<std::int64_t, std::int64_t>{400, 300}));
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (rig.device.lastFrameSize() != std::pair{400, 300} && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(rig.device.lastFrameSize(), (std::pair{400, 300}));

  const auto bounds = lookup->bounds(window.id());
  ASSERT_TRUE(bounds.has_value());
  // Near the top-right corner of the picture, where a frame-sized stream
  // puts the close button.
  const int pictureX = 395;
  const int pictureY = 4;
  const double x = bounds->x + pictureX * bounds->width / static_cast<double>(size.first);
  const double y = bounds->y + pictureY * bounds->height / static_cast<double>(size.second);
  rig.device.send("control-v1", command("pointer_click", x, y), false);
  EXPECT_TRUE(window.waitUntil([&](const std::vector<ReceivedEvent>& events) {
    for (const auto& e : events) {
      if (e.kind == ReceivedEvent::Kind::buttonPress && e.button == 1) return e.x == pictureX && e.y == pictureY;
    }
    return false;
  })) << "the tap did not land at window pixel (" << pictureX << ", " << pictureY << ")";
}

}  // namespace
}  // namespace qmz
