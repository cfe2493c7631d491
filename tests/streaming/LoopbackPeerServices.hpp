#pragma once

// What a host peer on the real library needs in the streaming tests: an
// engine that gathers on loopback only (no CPU adaptation), no STUN or TURN
// server, real time, and capturers over `displays`.

#include <memory>

#include "base/TimerScheduler.hpp"
#include "streaming/RtcAdapter.hpp"
#include "streaming/ScreenVideoCapturer.hpp"
#include "streaming/StreamingTestSupport.hpp"
#include "streaming/WebRTCPeer.hpp"

namespace qmz::testing {

/// `scheduler` runs the peer's timers; without one, a timer thread of its own.
inline WebRTCPeerServices loopbackPeerServices(std::shared_ptr<DisplayManager> displays,
                                               ScreenVideoCapturer::GrabberFactory grabbers,
                                               std::shared_ptr<Scheduler> scheduler = nullptr) {
  WebRTCPeerServices services;
  services.engine = makeWebRtcEngine({.loopbackOnly = true, .cpuAdaptation = false});
  services.displayManager = displays;
  services.capturerFactory = ScreenVideoCapturer::factory(displays, std::move(grabbers));
  services.scheduler = scheduler ? std::move(scheduler) : std::make_shared<TimerScheduler>("test.timer");
  services.clock = systemClock();
  services.transportConfiguration = [] { return RtcTransportConfiguration{}; };
  return services;
}

}  // namespace qmz::testing
