/*
 * Builds a benchmark host peer by filling one WebRTCPeerServices bundle (engine, timer, clock,
 * transport settings and an X11-grabber capturer factory) and passing it to WebRTCPeer::create.
 * The capturer factory and the peer share one display manager.
 */
#include "BenchScreenPeer.hpp"

#include "base/TimerScheduler.hpp"
#include "capture/X11DisplayManager.hpp"
#include "capture/X11ScreenGrabber.hpp"
#include "streaming/ScreenVideoCapturer.hpp"
#include "streaming/WebRTCPeer.hpp"

namespace qmz::bench {

std::shared_ptr<WebRTCPeer> makeScreenPeer() {
  auto displays = std::make_shared<X11DisplayManager>();
  WebRTCPeerServices services;
  services.engine = makeWebRtcEngine({.loopbackOnly = true, .onLibraryThreadCall = {}});
  services.displayManager = displays;
  services.capturerFactory = ScreenVideoCapturer::factory(displays, [] { return std::make_unique<X11ScreenGrabber>(); });
  services.scheduler = std::make_shared<TimerScheduler>("bench.timer");
  // The no-op deleter wraps the process-wide clock without owning it, so releasing the peer never
  // deletes the shared clock.
  services.clock = std::shared_ptr<const Clock>(&SystemClock::shared(), [](const Clock*) {});
  services.transportConfiguration = [] { return RtcTransportConfiguration{}; };
  // A 1920x1080 phone screen: the capture keeps the display's full size.
  return WebRTCPeer::create(services, ClientInfo{1920, 1080, 1.0, QualityPreset::standard}, PreferredRoute::lan);
}

}  // namespace qmz::bench
