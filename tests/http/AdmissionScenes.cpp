/*
 * Runs admission scenes against an in-process HttpServer and reports how well chosen clients are
 * served. Each scene starts a server, has a phone or device prove its session where the scene
 * needs one, and fills the server's places with a crowd kept by HeldConnections from chosen
 * loopback source addresses. Only once the crowd has settled does it time a series of requests
 * from the phone, honest or pairing clients, or an assistant page. askInTurns and the per-scene
 * loops count each request as answered (status line exactly "HTTP/1.1 200 OK") or refused, and
 * collect latencies and lost proven connections in ServedOutcome or AskersOutcome. Their summary()
 * methods turn those counts into one line of text.
 */
#include "AdmissionScenes.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "CrowdClients.hpp"
#include "ServerTestSupport.hpp"
#include "base/FileLimits.hpp"
#include "http/HttpServer.hpp"

namespace qmz::testing {
namespace {

using namespace std::chrono_literals;
using Clock = ServedOutcome::Clock;

// The phone's source address; crowdOnPhoneAddress puts its whole crowd on this same address, so
// the phone shares it with the crowd.
const char* const kPhoneAddress = "127.0.1.251";
const char* const kBurstAddress = "127.0.3.1";
// The token the assistant route in localCrowdWithAssistant demands in x-qmz-local-token; a request
// without it gets 401 and its connection is closed after the answer.
const char* const kLocalToken = "local-token-of-the-scene";
// Clients without a session that ask /v1/health, each request on a fresh connection that asks to
// be closed.
const char* const kHonestAddress = "127.0.1.250";
const char* const kSecondHonestAddress = "127.0.1.249";

/// Threads that each hold `perAddress` connections from one address and
/// open again any the server closes, 20 ms after a refusal. What a
/// connection is (its handshake, a first request) is up to `open`, which
/// returns the descriptor to watch for the server's close (or -1). With a
/// `lifetime` each connection is dropped once it is that old and opened
/// again at once, its threads at the lowest priority: such a crowd races
/// the clients beside it, whose connections must outlast its turnover. On a
/// network it runs on a processor of its own; here it shares the clients',
/// and a busy machine that held the clients back while the crowd ran would
/// make them the slower by the test's own doing.
class HeldConnections {
 public:
  using Opener = std::function<std::shared_ptr<void>(const std::string& source, int* fd)>;

  // Splits `perAddress` over the threads of each address: with 10 per address and 8 threads,
  // threads 0 and 1 get 2 slots (10/8 = 1, plus 1 while t < 10%8 = 2) and the others 1. The
  // threads start in the body, after every member is initialized, so run() finds open_, lifetime_
  // and the counters ready.
  HeldConnections(const std::vector<std::string>& sources, std::size_t perAddress, std::size_t threadsPerAddress,
                  Opener open, std::optional<std::chrono::milliseconds> lifetime = std::nullopt)
      : open_(std::move(open)), lifetime_(lifetime) {
    for (const auto& source : sources) {
      for (std::size_t t = 0; t < threadsPerAddress; ++t) {
        std::size_t slots = perAddress / threadsPerAddress + (t < perAddress % threadsPerAddress ? 1 : 0);
        threads_.emplace_back([this, source, slots] { run(source, slots); });
      }
    }
  }
  // Each thread notices stop_ within one poll timeout (5 or 20 ms), plus any open in progress. Its
  // slots are then destroyed as run() returns, which closes the connections through the opener's
  // own deleters.
  ~HeldConnections() {
    stop_.store(true);
    for (auto& thread : threads_) thread.join();
  }
  // held() is the number of connections open now, over all threads. reopened() counts only those
  // the server closed; those dropped for their age are not counted.
  std::size_t held() const { return held_.load(); }
  std::size_t reopened() const { return reopened_.load(); }

 private:
  // One connection place of a thread. The connection object is the opener's, and releasing it
  // closes the connection. fd is watched only while connection is set. retryAt holds off a new
  // attempt after a refusal or a close, and openedAt measures the lifetime.
  struct Slot {
    std::shared_ptr<void> connection;
    int fd = -1;
    Clock::time_point retryAt{};
    Clock::time_point openedAt{};
  };

  // Each pass first drops connections past their lifetime and fills empty slots whose retry time
  // has passed, then polls every held connection for a close.
  void run(const std::string& source, std::size_t count) {
    // Lowers only this thread, by its kernel thread id, to the lowest priority (19), and only for
    // a crowd with a lifetime, for the reason the class comment gives.
    if (lifetime_) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
    std::vector<Slot> slots(count);
    while (!stop_.load()) {
      for (auto& slot : slots) {
        // An aged connection is dropped without counting as reopened. Its retryAt lies long in the
        // past, so the check below opens it again in this same pass.
        if (slot.connection && lifetime_ && Clock::now() - slot.openedAt >= *lifetime_) {
          slot.connection.reset();
          held_.fetch_sub(1);
        }
        if (slot.connection || Clock::now() < slot.retryAt) continue;
        int fd = -1;
        auto connection = open_(source, &fd);
        // A null result means the attempt failed or was refused; the slot stays empty for 20 ms.
        if (!connection) {
          slot.retryAt = Clock::now() + 20ms;
          continue;
        }
        slot.connection = std::move(connection);
        slot.fd = fd;
        slot.openedAt = Clock::now();
        held_.fetch_add(1);
      }
      // polled and owners are parallel: revents at index i belongs to owners[i].
      std::vector<pollfd> polled;
      std::vector<Slot*> owners;
      for (auto& slot : slots) {
        if (!slot.connection) continue;
        // Only the close: a TLS server may send a session ticket, and an
        // answer's body may wait unread.
        polled.push_back(pollfd{slot.fd, POLLRDHUP, 0});
        owners.push_back(&slot);
      }
      ::poll(polled.data(), polled.size(), lifetime_ ? 5 : 20);
      for (std::size_t i = 0; i < polled.size(); ++i) {
        // An error, a hang-up or the peer's shutdown all count as the server's close.
        if ((polled[i].revents & (POLLERR | POLLHUP | POLLRDHUP)) == 0) continue;
        owners[i]->connection.reset();
        owners[i]->retryAt = Clock::now() + 20ms;
        held_.fetch_sub(1);
        reopened_.fetch_add(1);
      }
    }
  }

  Opener open_;
  const std::optional<std::chrono::milliseconds> lifetime_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> reopened_{0};
  std::vector<std::thread> threads_;
};

/// The status line of the answer to `request` on a fresh TLS connection.
std::optional<std::string> askOnce(SSL* ssl, const std::string& request) {
  // Returns nullopt if the write fails or the header never ends. Otherwise it returns only the
  // first line, e.g. "HTTP/1.1 200 OK"; any body stays unread.
  if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) return std::nullopt;
  std::string answer;
  if (!readUntil(ssl, answer, "\r\n\r\n")) return std::nullopt;
  return answer.substr(0, answer.find("\r\n"));
}

// Asks for the phone's session state. Without keep-alive the request adds "Connection: close".
std::string phoneRequest(bool keepAlive) {
  return std::string("GET /v1/session/state HTTP/1.1\r\nHost: x\r\nx-session-id: ") + kPhoneSession +
         (keepAlive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
}

// Compared with optional results: nullopt never equals it, so a failed exchange counts like any
// other status as not answered.
const std::string kOk = "HTTP/1.1 200 OK";

/// Plain-text request and the status line of its answer; -1 fd when the
/// connection failed.
std::optional<std::string> readStatusLine(int fd);

// A send that writes fewer bytes than the request counts as a failure.
std::optional<std::string> askPlain(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  return readStatusLine(fd);
}

/// The status line of the answer that comes on `fd`.
std::optional<std::string> readStatusLine(int fd) {
  // Reads until the blank line that ends the header. A close or error before it gives nullopt, and
  // bytes read past the header are discarded.
  std::string answer;
  char chunk[1024];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  return answer.substr(0, answer.find("\r\n"));
}

/// A client of askInTurns(): who it is, where from, what it asks.
struct Asker {
  // The label the outcome and its summary list this client under.
  std::string name;
  std::string address;
  std::string request;
};

// The phone asks its own session state from its own address on a fresh connection; an honest
// client asks /v1/health from its address.
Asker phoneAsker() { return {"phone", kPhoneAddress, phoneRequest(false)}; }
Asker honestAsker(const std::string& address) {
  return {"honest " + address, address, "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"};
}

/// Each asker sends `requests` requests in turn with the others, `gap`
/// apart, each on a fresh TLS connection.
void askInTurns(const std::vector<Asker>& askers, std::uint16_t port, int requests, std::chrono::milliseconds gap,
                AskersOutcome& outcome) {
  // Resets the outcome to one entry per asker, in the askers' order, so front() is always the
  // first asker.
  ClientContext client;
  outcome.askers.clear();
  for (const auto& asker : askers) {
    ServedOutcome served;
    served.requests = requests;
    outcome.askers.emplace_back(asker.name, served);
  }
  // Interleaves the askers: two askers and two requests go A, B, A, B, each after a `gap` sleep.
  // The time taken includes the TLS handshake.
  for (int i = 0; i < requests; ++i) {
    for (std::size_t a = 0; a < askers.size(); ++a) {
      std::this_thread::sleep_for(gap);
      ServedOutcome& served = outcome.askers[a].second;
      const auto start = Clock::now();
      std::optional<std::string> status;
      TlsConnection connection(client.context, askers[a].address, port);
      // A failed handshake and any status but 200 are both counted as refused, and neither is
      // timed.
      if (connection.open()) status = askOnce(connection.ssl(), askers[a].request);
      if (status != kOk) {
        ++served.refused;
        continue;
      }
      ++served.answered;
      served.took.push_back(Clock::now() - start);
    }
  }
  // Sorted so answeredWithin() can search by bound and summary() can index the median.
  for (auto& [name, served] : outcome.askers) std::sort(served.took.begin(), served.took.end());
}

/// Waits until `crowd` holds `wanted` connections (two minutes at most).
bool settle(const HeldConnections& crowd, std::size_t wanted, AskersOutcome& outcome) {
  // Checks every 20 ms for at most 120 s and records how many the crowd held even when it fell
  // short.
  const auto settleBy = Clock::now() + 120s;
  while (crowd.held() < wanted && Clock::now() < settleBy) std::this_thread::sleep_for(20ms);
  outcome.crowdHeld = crowd.held();
  outcome.settled = outcome.crowdHeld >= wanted;
  return outcome.settled;
}

}  // namespace

// Opens the phone's session for kPhoneAddress before the server starts, proves it over an event
// socket, then crowds the same address and lets the askers take turns.
AskersOutcome crowdOnPhoneAddress(const PhoneAddressCrowdScene& scene) {
  raiseOpenFileLimit();
  AskersOutcome outcome;
  std::atomic<std::size_t> handled{0};
  auto session = std::make_shared<SceneSession>();
  session->open(kPhoneSession, kPhoneAddress);
  HttpServerOptions options = deviceServerOptions();
  HttpServer server(options, sceneRoutes(handled, session));
  server.start();
  const std::uint16_t port = server.port();
  ClientContext client;

  // The phone proves its session from the address before the crowd comes.
  auto events = openEventSocket(client.context, kPhoneAddress, port);
  // Without the phone's event socket the scene stops here, with no askers run.
  if (!events) return outcome;
  // A phone that left drops its event socket and ends its session before the crowd comes, so no
  // proven connection remains on its address.
  if (scene.phoneLeft) {
    events.reset();
    session->end();
  }

  ClientContext crowdContext;
  using Crowd = PhoneAddressCrowdScene::Crowd;
  // idleTls holds finished TLS handshakes that send nothing more. The other crowds hold plain TCP
  // connects, some after the first bytes of a hello, and the cycling ones live 400 ms each.
  const bool tls = scene.crowd == Crowd::idleTls;
  // The cycling crowd resets each connection before its grace is over.
  const bool cycling = scene.crowd == Crowd::cyclingConnects || scene.crowd == Crowd::cyclingHellos;
  // The record header and the first bytes of a hello: the server waits for
  // the rest.
  const std::string helloStart =
      scene.crowd == Crowd::cyclingHellos ? std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) : "";
  HeldConnections crowd(
      {kPhoneAddress}, scene.connections, 8,
      [&](const std::string& source, int* fd) -> std::shared_ptr<void> {
        if (!tls) {
          int socket = connectFrom(source, port);
          if (socket < 0) return nullptr;
          if (!helloStart.empty()) ::send(socket, helloStart.data(), helloStart.size(), MSG_NOSIGNAL);
          *fd = socket;
          // For cycling crowds the deleter sets SO_LINGER to on with a zero timeout, so close()
          // sends a reset instead of an orderly close.
          return std::shared_ptr<void>(new int(socket), [cycling](void* held) {
            const int socket = *static_cast<int*>(held);
            if (cycling) {
              const linger reset{1, 0};
              ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            ::close(socket);
            delete static_cast<int*>(held);
          });
        }
        // The idle TLS crowd completes the handshake and then sends no request.
        auto connection = std::make_shared<TlsConnection>(crowdContext.context, source, port);
        if (!connection->open()) return nullptr;
        *fd = connection->fd();
        return connection;
      },
      cycling ? std::optional(400ms) : std::nullopt);
  // The event socket takes one of the server's places, so the crowd aims one lower. If
  // maxConnections were 64 and the scene asked for 100 connections, it waits for 63.
  const std::size_t phoneHolds = events ? 1 : 0;
  // If the crowd never reaches its aim, no one asks, and the outcome shows it unsettled.
  if (!settle(crowd, std::min(options.maxConnections - phoneHolds, scene.connections), outcome)) return outcome;

  std::vector<Asker> askers;
  // With the phone gone, two honest clients ask instead, so front() is then an honest client.
  if (scene.phoneLeft) {
    askers = {honestAsker(kHonestAddress), honestAsker(kSecondHonestAddress)};
  } else {
    askers = {phoneAsker(), honestAsker(kHonestAddress)};
  }
  askInTurns(askers, port, scene.requests, scene.gap, outcome);
  // A closed event socket marks the first asker, the phone, as having lost its proven connection;
  // after phoneLeft, events is null and this is skipped.
  if (events && eventSocketClosed(*events)) outcome.askers.front().second.lost = 1;
  return outcome;
}

// Crowds the server from one device holding a valid session. Each crowd connection counts only
// after one request on it is answered 200, and then it stays open and idle.
AskersOutcome sessionCrowd(const SessionCrowdScene& scene) {
  raiseOpenFileLimit();
  AskersOutcome outcome;
  std::atomic<std::size_t> handled{0};
  auto session = std::make_shared<SceneSession>();
  const std::string device = "127.0.6.2";
  const std::string id = "5A0B2D3C-0000-4000-8000-00000000D00D";
  session->open(id, device);
  HttpServerOptions options = deviceServerOptions();
  HttpServer server(options, sceneRoutes(handled, session));
  server.start();
  const std::uint16_t port = server.port();

  // Each connection carries one request with the device's valid session and
  // stays open, idle; one the server closes is opened again.
  const std::string request =
      std::string("GET /v1/session/state HTTP/1.1\r\nHost: x\r\nx-session-id: ") + id + "\r\n\r\n";
  ClientContext crowdContext;
  HeldConnections crowd({device}, scene.connections, 8, [&](const std::string& source, int* fd) {
    auto connection = std::make_shared<TlsConnection>(crowdContext.context, source, port);
    // A failed handshake or any answer but 200 gives an empty pointer, so the slot retries 20 ms
    // later.
    if (!connection->open() || askOnce(connection->ssl(), request) != kOk) return std::shared_ptr<void>();
    *fd = connection->fd();
    return std::shared_ptr<void>(connection);
  });
  // Leaves one place free: with a cap of 64 and 100 connections, it waits for 63.
  if (!settle(crowd, std::min(options.maxConnections, scene.connections) - 1, outcome)) return outcome;

  // A second phone pairs (no session yet, like any other client) and an
  // honest client asks.
  askInTurns({{"pairing phone", "127.0.6.3", "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
              honestAsker(kHonestAddress)},
             port, scene.requests, scene.gap, outcome);
  return outcome;
}

AskersOutcome rotatingSessions(const RotatingSessionsScene& scene) {
  raiseOpenFileLimit();
  AskersOutcome outcome;
  std::atomic<std::size_t> handled{0};
  auto session = std::make_shared<SceneSession>();
  HttpServerOptions options = deviceServerOptions();
  HttpServer server(options, sceneRoutes(handled, session));
  server.start();
  const std::uint16_t port = server.port();
  ClientContext client;

  std::vector<std::unique_ptr<TlsConnection>> held;
  for (int a = 0; a < scene.addresses; ++a) {
    const std::string address = "127.0.5." + std::to_string(2 + a);
    char id[40];
    // Zero-pads a + 1 into the last group, so address 0 gets the id ending in 000000000001.
    std::snprintf(id, sizeof id, "5A0B2D3C-0000-4000-8000-%012d", a + 1);
    session->open(id, address);
    const std::string request =
        std::string("GET /v1/session/state HTTP/1.1\r\nHost: x\r\nx-session-id: ") + id + "\r\n\r\n";
    for (std::size_t c = 0; c < scene.perAddress; ++c) {
      auto connection = std::make_unique<TlsConnection>(client.context, address, port);
      if (connection->open() && askOnce(connection->ssl(), request) == kOk) held.push_back(std::move(connection));
    }
  }
  // Those the server still holds.
  std::this_thread::sleep_for(50ms);
  for (auto& connection : held) {
    pollfd polled{connection->fd(), POLLRDHUP, 0};
    if (::poll(&polled, 1, 0) == 0) ++outcome.crowdHeld;
  }
  // Settled when the held connections plus one free place reach the server's cap.
  outcome.settled = outcome.crowdHeld + 1 >= options.maxConnections;

  session->open(kPhoneSession, kPhoneAddress);
  askInTurns({phoneAsker(), honestAsker(kHonestAddress)}, port, scene.requests, scene.gap, outcome);
  return outcome;
}

// An idle TLS crowd from many addresses, one thread each. The phone asks either on a fresh
// connection each time or alternately on two keep-alive connections. Lost counts closed event
// sockets and closed keep-alive connections that had already carried the session.
ServedOutcome idleCrowdWithPhone(const IdleCrowdScene& scene) {
  raiseOpenFileLimit();
  ServedOutcome outcome;
  outcome.requests = scene.requests;
  std::atomic<std::size_t> handled{0};
  HttpServerOptions options = deviceServerOptions();
  HttpServer server(options, sceneRoutes(handled));
  server.start();
  const std::uint16_t port = server.port();
  ClientContext client;

  // The phone proves its session before the crowd comes.
  auto events = openEventSocket(client.context, kPhoneAddress, port);
  if (!events) return outcome;
  // Both keep-alive connections are proven with one answered request before the crowd arrives; if
  // either fails, the scene stops.
  std::unique_ptr<TlsConnection> keepAlive[2];
  if (scene.phoneKeepsAlive) {
    for (auto& connection : keepAlive) {
      connection = std::make_unique<TlsConnection>(client.context, kPhoneAddress, port);
      if (!connection->open() || askOnce(connection->ssl(), phoneRequest(true)) != kOk) return outcome;
    }
  }

  std::vector<std::string> sources;
  for (int i = 0; i < scene.addresses; ++i) {
    // Address i gets third octet 2 + i/200 and fourth 2 + i%200: i = 205 gives 127.0.3.7.
    sources.push_back("127.0." + std::to_string(2 + i / 200) + "." + std::to_string(2 + i % 200));
  }
  ClientContext crowdContext;
  HeldConnections crowd(sources, scene.perAddress, 1, [&](const std::string& source, int* fd) {
    auto connection = std::make_shared<TlsConnection>(crowdContext.context, source, port);
    if (!connection->open()) return std::shared_ptr<void>();
    *fd = connection->fd();
    return std::shared_ptr<void>(connection);
  });
  // Until the crowd and the phone fill the server.
  const std::size_t phoneHolds = scene.phoneKeepsAlive ? 3 : 1;
  // With 10 addresses of 5 connections and one phone place, it aims for min(cap, 51) - 1, i.e. 39
  // under a cap of 40.
  const std::size_t wanted =
      std::min(options.maxConnections, scene.addresses * scene.perAddress + phoneHolds) - phoneHolds;
  const auto settleBy = Clock::now() + 120s;
  while (crowd.held() < wanted && Clock::now() < settleBy) std::this_thread::sleep_for(20ms);
  outcome.crowdHeld = crowd.held();
  outcome.settled = outcome.crowdHeld >= wanted;
  // Subtracted at the end so crowdReopened counts only closes while the phone asks.
  const std::size_t reopenedBefore = crowd.reopened();

  for (int i = 0; i < scene.requests; ++i) {
    std::this_thread::sleep_for(scene.gap);
    // A closed event socket counts once as lost and is opened again at once, so a later close
    // counts separately.
    if (events && eventSocketClosed(*events)) {
      ++outcome.lost;
      events.reset();
    }
    if (!events) events = openEventSocket(client.context, kPhoneAddress, port);
    const auto start = Clock::now();
    std::optional<std::string> status;
    if (scene.phoneKeepsAlive) {
      // Alternates between the two connections. One reset after a failure comes back fresh and
      // unproven, so its own failure is counted as refused but not as lost.
      auto& connection = keepAlive[i % 2];
      const bool proven = connection != nullptr;
      if (!connection) connection = std::make_unique<TlsConnection>(client.context, kPhoneAddress, port);
      if (connection->open()) status = askOnce(connection->ssl(), phoneRequest(true));
      if (status != kOk) {
        if (proven) ++outcome.lost;  // a connection that carried the session was closed
        connection.reset();
      }
    } else {
      TlsConnection connection(client.context, kPhoneAddress, port);
      if (connection.open()) status = askOnce(connection.ssl(), phoneRequest(false));
    }
    if (status != kOk) {
      ++outcome.refused;
      continue;
    }
    ++outcome.answered;
    outcome.took.push_back(Clock::now() - start);
  }
  // A last check catches an event socket closed after the final request.
  if (events && eventSocketClosed(*events)) ++outcome.lost;
  std::sort(outcome.took.begin(), outcome.took.end());
  outcome.crowdReopened = crowd.reopened() - reopenedBefore;
  return outcome;
}

// `clients` threads each open a fresh TLS connection and ask `path` again and again until
// `duration` ends; any failure counts as refused. seconds runs until all threads join, so it can
// exceed `duration` by the last requests in flight.
BurstOutcome burstFrom(const std::string& source, std::uint16_t port, const std::string& path,
                       int clients, std::chrono::milliseconds duration) {
  std::atomic<std::size_t> answered{0};
  std::atomic<std::size_t> refused{0};
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ClientContext client;
  const auto start = Clock::now();
  const auto until = start + duration;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (Clock::now() < until) {
        TlsConnection connection(client.context, source, port);
        if (connection.open() && askOnce(connection.ssl(), request) == kOk) {
          answered.fetch_add(1);
        } else {
          refused.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  BurstOutcome outcome;
  outcome.answered = answered.load();
  outcome.refused = refused.load();
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return outcome;
}

BurstOutcome burstAlone(int clients, std::chrono::milliseconds duration) {
  raiseOpenFileLimit();
  std::atomic<std::size_t> handled{0};
  HttpServerOptions options = deviceServerOptions();
  HttpServer server(options, sceneRoutes(handled));
  server.start();
  return burstFrom(kBurstAddress, server.port(), "/v1/health", clients, duration);
}

std::optional<std::string> askBehindOwnCloses(std::size_t places) {
  std::atomic<std::size_t> handled{0};
  HttpServerOptions options = deviceServerOptions();
  options.maxConnections = places;
  options.maxConnectionsPerAddress = std::max<std::size_t>(1, places / 4);
  HttpServer server(options, sceneRoutes(handled));
  server.start();
  const std::string request = "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ClientContext client;
  std::vector<std::unique_ptr<TlsConnection>> answered;
  for (std::size_t i = 0; i < places; ++i) {
    auto connection = std::make_unique<TlsConnection>(client.context, "127.0.0.1", server.port());
    if (!connection->open() || askOnce(connection->ssl(), request) != kOk) return std::nullopt;
    answered.push_back(std::move(connection));
  }
  // Closed while the next connection waits (or after it was refused).
  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    answered.clear();
  });
  std::optional<std::string> status;
  TlsConnection next(client.context, "127.0.0.1", server.port());
  if (next.open()) status = askOnce(next.ssl(), request);
  closer.join();
  return status;
}

// Occupies both places and both workers with /hold requests whose handlers wait on a shared
// future. It then opens 64 silent connections, the one that asks, and 80 more silent ones,
// releases the holds, and reads the asker's status line.
std::optional<std::string> askInAFullQueueOfSilentNewcomers() {
  raiseOpenFileLimit();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  Router router;
  router.get("/hold", [&](const Request&) {
    holding.fetch_add(1);
    released.wait();
    return HttpStatus::ok;
  });
  router.get("/ask", [](const Request&) { return HttpStatus::ok; });
  HttpServerOptions options;
  options.loopbackHostOnly = true;
  options.name = "queue";
  options.maxConnections = 2;
  options.workerThreads = 2;
  HttpServer server(options, std::move(router));
  server.start();
  const std::uint16_t port = server.port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::vector<std::shared_ptr<int>> held;
  const auto open = [&] {
    int fd = connectFrom("127.0.0.1", port);
    if (fd >= 0) held.emplace_back(new int(fd), [](int* one) {
      ::close(*one);
      delete one;
    });
    return fd;
  };
  std::optional<std::string> status;
  // An immediately invoked lambda, so any failed step can return early and still reach the release
  // and cleanup below.
  [&] {
    for (int i = 0; i < 2; ++i) {
      const std::string hold = "GET /hold HTTP/1.1\r\n" + host + "\r\n";
      int fd = open();
      if (fd < 0 || ::send(fd, hold.data(), hold.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hold.size())) return;
    }
    const auto until = Clock::now() + 30s;
    while (holding.load() < 2 && Clock::now() < until) std::this_thread::sleep_for(5ms);
    if (holding.load() < 2) return;
    // More silent ones than the queue holds, before and after the one that asks.
    for (int i = 0; i < 64; ++i) open();
    std::this_thread::sleep_for(200ms);
    const std::string ask = "GET /ask HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
    int asker = open();
    if (asker < 0 || ::send(asker, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) return;
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 80; ++i) open();
    std::this_thread::sleep_for(200ms);
    release.set_value();
    status = readStatusLine(asker);
  }();
  // Releases any /hold handler still waiting after an early return. If the release already
  // happened, set_value throws future_error, which is ignored.
  if (holding.load() < 2 || !status) {
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
  }
  held.clear();
  return status;
}

ServedOutcome localCrowdWithAssistant(const LocalCrowdScene& scene) {
  raiseOpenFileLimit();
  ServedOutcome outcome;
  outcome.requests = scene.requests;
  Router router;
  // What every assistant route does first.
  router.get("/v1/qmz/state", [](const Request& request) {
    // A missing or wrong token gets 401, and the connection closes after the answer.
    if (request.header("x-qmz-local-token") != std::optional<std::string>(kLocalToken)) {
      request.closeConnectionAfterAnswer();
      return HttpStatus::unauthorized;
    }
    request.vouchForConnection();
    return HttpStatus::ok;
  });
  HttpServerOptions options;
  options.loopbackHostOnly = true;
  options.name = "assistant";
  HttpServer server(options, std::move(router));
  server.start();
  const std::uint16_t port = server.port();

  std::string pageRequest;
  // A host name other than a loopback one, a loopback host without the token, an unknown path, or
  // for preconnect no request at all.
  switch (scene.page) {
    case LocalCrowdScene::Page::reboundName:
      pageRequest = "GET /v1/qmz/state HTTP/1.1\r\nHost: rebound.example:47911\r\n\r\n";
      break;
    case LocalCrowdScene::Page::noToken:
      pageRequest = "GET /v1/qmz/state HTTP/1.1\r\nHost: 127.0.0.1:47911\r\n\r\n";
      break;
    case LocalCrowdScene::Page::unknownPath:
      pageRequest = "GET / HTTP/1.1\r\nHost: localhost:47911\r\n\r\n";
      break;
    case LocalCrowdScene::Page::preconnect:
      break;
  }
  HeldConnections page({"127.0.0.1"}, scene.idle, std::max<std::size_t>(1, scene.idle / 16),
                       [&](const std::string& source, int* fd) -> std::shared_ptr<void> {
                         int socket = connectFrom(source, port);
                         if (socket < 0) return nullptr;
                         std::shared_ptr<int> held(new int(socket), [](int* fd) {
                           ::close(*fd);
                           delete fd;
                         });
                         // Any status line will do here. A failed exchange returns null, and
                         // `held` then closes the socket as it goes out of scope.
                         if (!pageRequest.empty() && !askPlain(socket, pageRequest)) return nullptr;
                         *fd = socket;
                         return held;
                       });
  // Until the page has sent its requests on all its connections once.
  const std::size_t wanted = std::min(scene.idle, options.maxConnections - 1);
  const auto settleBy = Clock::now() + 60s;
  // Stops waiting once enough are held, or once the server has closed as many page connections as
  // there are slots, or after 60 s.
  while (page.held() < wanted && page.reopened() < scene.idle && Clock::now() < settleBy) {
    std::this_thread::sleep_for(20ms);
  }
  outcome.crowdHeld = page.held();
  outcome.settled = page.held() >= wanted || page.reopened() >= scene.idle;
  const std::size_t reopenedBefore = page.reopened();

  // Carries the right token and "Connection: close"; each request uses a new plain connection that
  // is closed afterwards.
  const std::string request = std::string("GET /v1/qmz/state HTTP/1.1\r\nHost: 127.0.0.1:47911\r\n") +
                              "x-qmz-local-token: " + kLocalToken + "\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < scene.requests; ++i) {
    std::this_thread::sleep_for(scene.gap);
    const auto start = Clock::now();
    int socket = connectFrom("127.0.0.1", port);
    std::optional<std::string> status;
    if (socket >= 0) {
      status = askPlain(socket, request);
      ::close(socket);
    }
    if (status != kOk) {
      ++outcome.refused;
      continue;
    }
    ++outcome.answered;
    outcome.took.push_back(Clock::now() - start);
  }
  std::sort(outcome.took.begin(), outcome.took.end());
  outcome.crowdReopened = page.reopened() - reopenedBefore;
  return outcome;
}

// Sums over the askers; requests() below does the same for what was asked.
int AskersOutcome::answered() const {
  int sum = 0;
  for (const auto& [name, served] : askers) sum += served.answered;
  return sum;
}

int AskersOutcome::requests() const {
  int sum = 0;
  for (const auto& [name, served] : askers) sum += served.requests;
  return sum;
}

// One clause per asker, e.g. "phone: 9 of 10 answered (8 within 1 s), 1 refused".
std::string AskersOutcome::summary() const {
  std::string text = "crowd held " + std::to_string(crowdHeld) + (settled ? "" : " (never settled)");
  for (const auto& [name, served] : askers) {
    text += "; " + name + ": " + std::to_string(served.answered) + " of " + std::to_string(served.requests) +
            " answered (" + std::to_string(served.answeredWithin(1s)) + " within 1 s), " +
            std::to_string(served.refused) + " refused";
    if (served.lost > 0) text += ", its event socket lost";
  }
  return text;
}

// took is sorted, so upper_bound counts the entries at or under the limit: {200 ms, 900 ms, 1 s,
// 1.5 s} with 1 s gives 3.
int ServedOutcome::answeredWithin(Clock::duration limit) const {
  return static_cast<int>(std::upper_bound(took.begin(), took.end(), limit) - took.begin());
}

std::string ServedOutcome::summary() const {
  auto ms = [](Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
  };
  std::string text = "crowd held " + std::to_string(crowdHeld) + (settled ? "" : " (never settled)") +
                     "; answered " + std::to_string(answered) + " of " + std::to_string(requests) + " (" +
                     std::to_string(answeredWithin(1s)) + " within 1 s";
  // The median is at index size/2, the upper middle entry for an even count (index 2 of 4).
  if (!took.empty()) text += ", median " + ms(took[took.size() / 2]) + ", slowest " + ms(took.back());
  text += "); " + std::to_string(refused) + " refused; " + std::to_string(lost) +
          " proven connections lost; crowd reopened " + std::to_string(crowdReopened) + " meanwhile";
  return text;
}

}  // namespace qmz::testing
