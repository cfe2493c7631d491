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
  std::size_t handled = 0;   // requests the server's handler ran, crowd's and probes'

  int answeredWithin(Clock::duration limit) const;
  std::string summary() const;
};

/// Eight addresses (127.0.0.2-9) take the server's 256 places, 32 each, and
/// pipeline 20,000 requests on each without reading (a connection the server
/// closes is opened again); once every place has stalled, `probes` requests
/// from 127.0.0.10, one fresh connection each, one after another. Call from
/// a thread in the namespace enterCrowdNamespace() made.
CrowdOutcome crowdAndProbe(int probes);

}  // namespace qmz::testing
