#pragma once

// Peer addresses that fill a TLS server set up as the device server is
// (every limit at its default) with connections that pipeline requests and
// never read an answer, and fresh requests from another address meanwhile.
// Shared by the test and the benchmark of the same scene.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace qmz::testing {

/// Moves the calling thread into a fresh network namespace whose `lo` is up
/// with an Ethernet-sized MTU (1500), so socket buffers fill as on a LAN.
/// Threads it starts afterwards share it. Empty on success, else why not.
std::string enterCrowdNamespace();

struct CrowdOutcome {
  using Clock = std::chrono::steady_clock;

  std::size_t places = 0;   // the server's places, all meant for the crowd
  std::size_t stalled = 0;  // places that gave the server all it would take
  int probes = 0;           // fresh HTTPS requests from the other address
  int answered = 0;         // of them answered 200
  std::vector<Clock::duration> took;  // each answered one, connect to answer, sorted
  std::size_t reopened = 0;  // crowd connections the server closed
  std::size_t reopenedWhileProbing = 0;  // of them, while the probes ran (crowdScene)
  bool fromScene = false;             // a crowdScene outcome
  std::size_t handled = 0;   // requests the server's handler ran, crowd's and probes'
  bool settled = false;      // the crowd took the places it was meant to before the probes
  int resets = 0;            // probes the server reset instead of answering
  std::size_t handshakes = 0;  // handshakes the flood completed
  int phoneLost = -1;        // the phone's connections the server closed (-1: no phone)

  int answeredWithin(Clock::duration limit) const;
  std::string summary() const;
};

/// Eight addresses (127.0.0.2-9) take the server's 256 places, 32 each, and
/// pipeline 20,000 requests on each without reading (a connection the server
/// closes is opened again); once every place has stalled, `probes` requests
/// from 127.0.0.10, one fresh connection each, one after another. Call from
/// a thread in the namespace enterCrowdNamespace() made.
CrowdOutcome crowdAndProbe(int probes);

/// Many addresses against a TLS server with the device server's defaults.
struct CrowdScene {
  int addresses = 8;            // 127.0.0.2 onwards
  std::size_t pipelining = 32;  // per address: connections that pipeline 20,000 requests, never read
  std::size_t webSockets = 0;   // per address: sessionless event-socket upgrades, never read
  std::size_t flooders = 0;     // per address: threads completing TLS handshakes and hanging up
  bool phone = false;           // a paired phone: keep-alive requests and its event socket
  int probes = 100;             // fresh HTTPS requests from another address, one after another
  std::chrono::milliseconds probeGap{0};
};

/// Starts the crowd (and the phone first), waits until the pipelining
/// connections hold at least half the places, then probes. Call from a
/// thread in the namespace enterCrowdNamespace() made.
CrowdOutcome crowdScene(const CrowdScene& scene);

}  // namespace qmz::testing
