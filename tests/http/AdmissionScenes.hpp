#pragma once

// Who gets a place on a server that others fill: a paired phone beside many
// addresses holding idle TLS connections, one address alone opening fresh
// connections as fast as it can, and a local assistant beside a local web
// page. Shared by the tests and the benchmark of the same scenes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qmz::testing {

/// What a client that matters (the phone, the assistant) got.
struct ServedOutcome {
  using Clock = std::chrono::steady_clock;

  bool settled = false;      // the crowd held what it was meant to before the requests
  std::size_t crowdHeld = 0;  // the crowd's open connections when the requests began
  int requests = 0;
  int answered = 0;          // answered 200
  std::vector<Clock::duration> took;  // each answered one, from its connect or send, sorted
  int lost = 0;              // the phone's proven connections the server closed under it
  int refused = 0;           // connections closed or reset before an answer
  std::size_t crowdReopened = 0;  // crowd connections the server closed

  int answeredWithin(Clock::duration limit) const;
  std::string summary() const;
};

/// Many addresses (127.0.2.x onwards) each hold `perAddress` idle TLS
/// connections on a server with the device server's defaults (handshake
/// done, no request; reopened when closed). A paired phone (its event
/// socket open before the crowd comes) sends `requests` requests with its
/// session, each on a fresh connection, or in turn on two keep-alive
/// connections. Call from a thread in the namespace enterCrowdNamespace()
/// made.
struct IdleCrowdScene {
  int addresses = 140;
  std::size_t perAddress = 2;
  bool phoneKeepsAlive = false;
  int requests = 100;
  std::chrono::milliseconds gap{250};
};
ServedOutcome idleCrowdWithPhone(const IdleCrowdScene& scene);

/// `clients` threads on one address, each sending one request on a fresh
/// TLS connection ("Connection: close") after another to 127.0.0.1:`port`
/// for `duration`.
struct BurstOutcome {
  std::size_t answered = 0;  // answered 200
  std::size_t refused = 0;   // refused, reset or closed without an answer
  double seconds = 0;

  double perSecond() const { return seconds > 0 ? static_cast<double>(answered) / seconds : 0; }
};
BurstOutcome burstFrom(const std::string& source, std::uint16_t port, const std::string& path,
                       int clients, std::chrono::milliseconds duration);

/// The same against a TLS server with the device server's defaults in this
/// process. Call from a thread in the namespace enterCrowdNamespace() made.
BurstOutcome burstAlone(int clients, std::chrono::milliseconds duration);

/// One address holds every place of a TLS server set up as the device
/// server, but with `places` places, with connections it sent a request
/// with "Connection: close" on and read the answer of but has not closed
/// yet (as a client that opens connections faster than the server reaps
/// its closes). Its next connection connects and asks while they are still
/// open; they close a moment later. The status line that connection got,
/// if any.
std::optional<std::string> askBehindOwnCloses(std::size_t places);

/// A loopback server whose places are all held by running handlers, so
/// every newcomer waits in its queue: silent connections (a page's
/// preconnects) fill the queue, one connection sends its request, and more
/// silent ones keep coming behind it before a handler ends. The status line
/// that connection got, if any.
std::optional<std::string> askInAFullQueueOfSilentNewcomers();

/// Clients at several addresses that each send `requests` requests in turn
/// with the others, each on a fresh TLS connection ("Connection: close"):
/// the phone with its session, any other client to the health route.
struct AskersOutcome {
  bool settled = false;       // the crowd held what it was meant to before the requests
  std::size_t crowdHeld = 0;  // the crowd's open connections when the requests began
  std::vector<std::pair<std::string, ServedOutcome>> askers;  // by who asked

  /// Answered of all the askers' requests.
  int answered() const;
  int requests() const;
  std::string summary() const;
};

/// A second program on the paired phone's own address holds `connections`
/// connections to a server with the device server's defaults (opened again
/// when closed): idle TLS connections that never send a request, TCP
/// connections that never start their handshake, or such TCP connections
/// (silent, or having sent a hello's first bytes) each reset after 0.4 s
/// (before its grace is over) and opened again at once. With the phone there (its
/// event socket open with its session before the crowd comes), the phone
/// and an honest client at another address ask; with `phoneLeft` the phone
/// proved its session from the address, closed its socket and its session
/// ended before the crowd came, and two other addresses ask.
struct PhoneAddressCrowdScene {
  // cyclingConnects: TCP connections that send nothing, each reset before
  // its grace is over and opened again at once; cyclingHellos: the same,
  // each having sent the first bytes of a TLS hello.
  enum class Crowd { idleTls, stalledHandshakes, cyclingConnects, cyclingHellos };
  Crowd crowd = Crowd::idleTls;
  std::size_t connections = 300;
  bool phoneLeft = false;
  int requests = 25;
  std::chrono::milliseconds gap{100};
};
AskersOutcome crowdOnPhoneAddress(const PhoneAddressCrowdScene& scene);

/// A paired device with a valid session opens `connections` keep-alive
/// connections from its address, each carrying one request with that
/// session, and holds them (opened again when closed). Then a second phone
/// pairing from another address and an honest client ask.
struct SessionCrowdScene {
  std::size_t connections = 300;
  int requests = 10;
  std::chrono::milliseconds gap{100};
};
AskersOutcome sessionCrowd(const SessionCrowdScene& scene);

/// A paired device opens sessions from `addresses` addresses in turn, each
/// ending the one before; from each, `perAddress` connections carry a
/// request with that address's session and stay open, idle. Then the phone
/// opens its session from an address of its own, and it and an honest
/// client ask.
struct RotatingSessionsScene {
  int addresses = 70;
  std::size_t perAddress = 5;
  int requests = 20;
  std::chrono::milliseconds gap{100};
};
AskersOutcome rotatingSessions(const RotatingSessionsScene& scene);

/// A loopback-only plain server answering like the assistant server (a
/// token check first). From 127.0.0.1, `idle` connections each send one
/// request a local web page would (`page`), read the answer and hold the
/// connection, or send nothing at all (a preconnect); one the server closes
/// is opened again. Beside them an
/// assistant sends `requests` requests with the token, each on a fresh
/// connection.
struct LocalCrowdScene {
  enum class Page {
    reboundName,  // a Host the loopback does not answer (421)
    noToken,      // a route without the token (401)
    unknownPath,  // no route (404)
    preconnect,   // connected, never a request (as a browser's preconnect)
  };
  std::size_t idle = 36;
  Page page = Page::reboundName;
  int requests = 100;
  std::chrono::milliseconds gap{100};
};
ServedOutcome localCrowdWithAssistant(const LocalCrowdScene& scene);

}  // namespace qmz::testing
