#pragma once

// What a host peer on the real library needs in the streaming tests: an
// engine that gathers on loopback only (no CPU adaptation), no STUN or TURN
// server, real time, and capturers over `displays`.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/TimerScheduler.hpp"
#include "streaming/RtcAdapter.hpp"
#include "streaming/ScreenVideoCapturer.hpp"
#include "streaming/StreamingTestSupport.hpp"
#include "streaming/WebRTCPeer.hpp"

namespace qmz::testing {

/// An engine that gathers on loopback only, without CPU adaptation, and
/// fails the running test on every call the adapter refused because it was
/// made on one of the library's threads.
inline std::shared_ptr<RtcEngine> loopbackEngine() {
  return makeWebRtcEngine({.loopbackOnly = true,
                           .cpuAdaptation = false,
                           .onLibraryThreadCall = [](const std::string& call) {
                             ADD_FAILURE() << call << " was called on a thread of the WebRTC library";
                           }});
}

/// `scheduler` runs the peer's timers; without one, a timer thread of its own.
inline WebRTCPeerServices loopbackPeerServices(std::shared_ptr<DisplayManager> displays,
                                               ScreenVideoCapturer::GrabberFactory grabbers,
                                               std::shared_ptr<Scheduler> scheduler = nullptr) {
  WebRTCPeerServices services;
  services.engine = loopbackEngine();
  services.displayManager = displays;
  services.capturerFactory = ScreenVideoCapturer::factory(displays, std::move(grabbers));
  services.scheduler = scheduler ? std::move(scheduler) : std::make_shared<TimerScheduler>("test.timer");
  services.clock = systemClock();
  services.transportConfiguration = [] { return RtcTransportConfiguration{}; };
  return services;
}

}  // namespace qmz::testing
