// The stream of a real X desktop: the screen grabber feeds the host peer and
// the in-process device decodes a test window.

#include <gtest/gtest.h>

#include <chrono>

#include "base/TimerScheduler.hpp"
#include "capture/X11DisplayManager.hpp"
#include "capture/X11ScreenGrabber.hpp"
#include "streaming/LoopbackDevice.hpp"
#include "streaming/ScreenVideoCapturer.hpp"
#include "streaming/StreamingTestSupport.hpp"
#include "streaming/WebRTCPeer.hpp"
#include "support/TestWindow.hpp"
#include "support/VirtualDesktop.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;

TEST(WebRtcDesktopTest, DeviceDecodesTheDisplayAndThenATestWindow) {
  QMZ_REQUIRE_DESKTOP();
  auto displays = std::make_shared<X11DisplayManager>();
  auto windows = std::make_shared<testing::StaticWindowBounds>();
  testing::TestWindow window({.x = 200, .y = 150, .width = 640, .height = 480});
  windows->set(window.id(), window.rootGeometry());

  WebRTCPeerServices services;
  services.engine = makeWebRtcEngine({.loopbackOnly = true});
  services.displayManager = displays;
  services.windowBounds = windows;
  services.capturerFactory =
      ScreenVideoCapturer::factory(displays, [] { return std::make_unique<X11ScreenGrabber>(); });
  services.scheduler = std::make_shared<TimerScheduler>("test.timer");
  services.clock = testing::systemClock();
  services.transportConfiguration = [] { return RtcTransportConfiguration{}; };

  testing::LoopbackDevice device;
  auto peer = WebRTCPeer::create(services, std::nullopt, PreferredRoute::lan);
  device.setAnswer(peer->answer(device.createOffer()));
  ASSERT_TRUE(device.waitConnected(10s));
  ASSERT_TRUE(device.waitFrames(5, 10s));
  EXPECT_EQ(device.lastFrameSize(), std::make_pair(1920, 1080));

  EXPECT_EQ(peer->reconfigureCapture(CaptureTarget::window(window.id())), std::make_pair(640, 480));
  int before = device.framesDecoded();
  ASSERT_TRUE(device.waitFrames(before + 10, 10s));
  EXPECT_EQ(device.lastFrameSize(), std::make_pair(640, 480));

  // And back to the display while streaming.
  peer->reconfigureCapture(CaptureTarget::display());
  before = device.framesDecoded();
  ASSERT_TRUE(device.waitFrames(before + 10, 10s));
  EXPECT_EQ(device.lastFrameSize(), std::make_pair(1920, 1080));
  peer->close();
}

}  // namespace
}  // namespace qmz
