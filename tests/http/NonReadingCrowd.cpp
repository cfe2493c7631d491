#include "NonReadingCrowd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CrowdClients.hpp"
#include "ServerTestSupport.hpp"
#include "base/FileLimits.hpp"
#include "http/HttpServer.hpp"
#include "network/NetworkNamespace.hpp"

namespace qmz::testing {
namespace {

using namespace std::chrono_literals;
using Clock = CrowdOutcome::Clock;

constexpr int kCrowdAddresses = 8;
const char* const kProbeAddress = "127.0.0.10";
// The scene's honest client and paired phone, apart from any crowd.
const char* const kHonestAddress = "127.0.1.250";
const char* const kPhoneAddress = "127.0.1.251";

/// Peer addresses that each open connections and send what their slot
/// says without ever reading: the first `pipelining` slots pipeline
/// requests, the others send one request each (a WebSocket upgrade, say).
/// A connection the server closes is opened again. One thread per address
/// and group of eight slots, so that an address opens several at once.
class NonReadingCrowd {
 public:
  NonReadingCrowd(std::uint16_t port, const std::vector<std::string>& sources,
                  std::size_t perAddress, std::string requests)
      : NonReadingCrowd(port, sources, std::vector<std::string>(perAddress, requests), perAddress) {}
  NonReadingCrowd(std::uint16_t port, const std::vector<std::string>& sources,
                  std::vector<std::string> slotRequests, std::size_t pipelining)
      : port_(port), slotRequests_(std::move(slotRequests)), pipelining_(pipelining) {
    for (const auto& source : sources) {
      for (std::size_t first = 0; first < slotRequests_.size(); first += kSlotsPerThread) {
        threads_.emplace_back([this, source, first] { run(source, first); });
      }
    }
  }
  ~NonReadingCrowd() {
    stop_.store(true);
    for (auto& thread : threads_) thread.join();
  }

  /// Pipelining places (address × connection slot) that have given the
  /// server all it would take: the server stopped taking their requests at
  /// least once (the socket buffers between them are full), or every request
  /// went out — socket buffers the kernel has grown can hold them all, and
  /// such a place then holds its connection with answers unread just the same.
  std::size_t stalled() const { return stalled_.load(); }
  /// Connections the server closed and the crowd opened again.
  std::size_t reopened() const { return reopened_.load(); }

 private:
  struct Slot {
    const std::string* requests = nullptr;
    bool pipelines = false;
    std::unique_ptr<TlsConnection> connection;
    std::size_t sent = 0;
    bool stalledOnce = false;
    Clock::time_point retryAt{};
  };

  static constexpr std::size_t kSlotsPerThread = 8;

  void run(const std::string& source, std::size_t first) {
    std::vector<Slot> slots(std::min(kSlotsPerThread, slotRequests_.size() - first));
    for (std::size_t i = 0; i < slots.size(); ++i) {
      slots[i].requests = &slotRequests_[first + i];
      slots[i].pipelines = first + i < pipelining_;
    }
    while (!stop_.load()) {
      for (auto& slot : slots) {
        if (slot.connection || Clock::now() < slot.retryAt) continue;
        // Every slot's handshake at once, as a client that means harm does.
        auto connection = std::make_unique<TlsConnection>(client_.context, source, port_, true);
        if (!connection->open()) {
          slot.retryAt = Clock::now() + 20ms;  // refused: the server is full
          continue;
        }
        slot.connection = std::move(connection);
        slot.sent = 0;
      }
      std::vector<pollfd> polled;
      std::vector<Slot*> owners;
      for (auto& slot : slots) {
        if (!slot.connection) continue;
        short events = POLLRDHUP;
        if (!slot.connection->handshaken()) {
          events = slot.connection->handshake();
          if (!slot.connection->open()) {
            slot.connection.reset();
            slot.retryAt = Clock::now() + 20ms;  // refused: the server is full
            continue;
          }
          if (events == 0) events = POLLRDHUP | POLLOUT;
        } else if (slot.sent < slot.requests->size()) {
          events |= POLLOUT;
        }
        polled.push_back(pollfd{slot.connection->fd(), events, 0});
        owners.push_back(&slot);
      }
      ::poll(polled.data(), polled.size(), 20);
      for (std::size_t i = 0; i < polled.size(); ++i) {
        Slot& slot = *owners[i];
        if (!slot.connection->handshaken()) continue;  // driven on the next turn
        if ((polled[i].revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0) {
          slot.connection.reset();
          reopened_.fetch_add(1);
          continue;
        }
        if ((polled[i].revents & POLLOUT) != 0) send(slot);
      }
    }
  }

  void send(Slot& slot) {
    const std::string& requests = *slot.requests;
    for (;;) {
      if (slot.sent == requests.size()) {
        markStalled(slot);
        return;
      }
      // The same length again after a refusal, as a TLS write wants.
      int length = static_cast<int>(std::min<std::size_t>(16 * 1024, requests.size() - slot.sent));
      int n = SSL_write(slot.connection->ssl(), requests.data() + slot.sent, length);
      if (n > 0) {
        slot.sent += static_cast<std::size_t>(n);
        continue;
      }
      int error = SSL_get_error(slot.connection->ssl(), n);
      if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
        markStalled(slot);
      } else {
        slot.connection.reset();
        reopened_.fetch_add(1);
      }
      return;
    }
  }

  void markStalled(Slot& slot) {
    if (!slot.pipelines) return;
    if (!slot.stalledOnce) stalled_.fetch_add(1);
    slot.stalledOnce = true;
  }

  const std::uint16_t port_;
  const std::vector<std::string> slotRequests_;
  const std::size_t pipelining_;
  ClientContext client_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> stalled_{0};
  std::atomic<std::size_t> reopened_{0};
  std::vector<std::thread> threads_;
};

/// Threads that each complete TLS handshakes as fast as they can from one
/// address and hang up at once, without a request.
class HandshakeFlood {
 public:
  HandshakeFlood(std::uint16_t port, const std::vector<std::string>& sources, std::size_t perAddress) {
    for (const auto& source : sources) {
      for (std::size_t i = 0; i < perAddress; ++i) {
        threads_.emplace_back([this, source, port] {
          while (!stop_.load()) {
            TlsConnection connection(client_.context, source, port);
            if (connection.open()) {
              handshakes_.fetch_add(1);
            } else {
              std::this_thread::sleep_for(20ms);  // refused: the server is full
            }
          }
        });
      }
    }
  }
  ~HandshakeFlood() {
    stop_.store(true);
    for (auto& thread : threads_) thread.join();
  }
  std::size_t handshakes() const { return handshakes_.load(); }

 private:
  ClientContext client_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> handshakes_{0};
  std::vector<std::thread> threads_;
};

/// One request on a fresh HTTPS connection from `source`: whether it was
/// answered 200, and how long it took from the connect.
struct Probe {
  bool answered = false;
  bool reset = false;  // the server reset the connection instead of answering
  Clock::duration took{};
};

Probe probeOnce(SSL_CTX* context, const std::string& source, std::uint16_t port) {
  Probe probe;
  auto start = Clock::now();
  TlsConnection connection(context, source, port);
  if (!connection.open()) {
    probe.reset = connection.wasReset();
    return probe;
  }
  const std::string request = "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  errno = 0;
  if (SSL_write(connection.ssl(), request.data(), static_cast<int>(request.size())) <= 0) {
    probe.reset = errno == ECONNRESET || errno == EPIPE;
    return probe;
  }
  std::string received;
  char chunk[1024];
  while (received.find("\r\n\r\n") == std::string::npos) {
    errno = 0;
    int n = SSL_read(connection.ssl(), chunk, sizeof chunk);
    if (n <= 0) {
      probe.reset = errno == ECONNRESET;
      break;
    }
    received.append(chunk, static_cast<std::size_t>(n));
  }
  probe.took = Clock::now() - start;
  probe.answered = received.rfind("HTTP/1.1 200", 0) == 0;
  return probe;
}

/// A paired phone: one keep-alive connection that asks for its session's
/// state ten times a second, and its event socket. Counts the connections
/// the server closed under it once they had carried the session.
class PairedPhone {
 public:
  PairedPhone(std::uint16_t port, std::string source)
      : port_(port), source_(std::move(source)), thread_([this] { run(); }) {}
  ~PairedPhone() {
    stop_.store(true);
    thread_.join();
  }
  std::size_t lost() const { return lost_.load(); }
  bool connected() const { return connected_.load(); }

 private:
  void run() {
    std::unique_ptr<TlsConnection> keepAlive;
    std::unique_ptr<TlsConnection> events;
    while (!stop_.load()) {
      if (keepAlive && !ask(*keepAlive)) {
        lost_.fetch_add(1);
        keepAlive.reset();
      }
      if (!keepAlive) {
        keepAlive = std::make_unique<TlsConnection>(client_.context, source_, port_);
        if (!keepAlive->open() || !ask(*keepAlive)) keepAlive.reset();
      }
      if (events && eventSocketClosed(*events)) {
        lost_.fetch_add(1);
        events.reset();
      }
      if (!events) events = openEventSocket(client_.context, source_, port_);
      connected_.store(keepAlive && events);
      std::this_thread::sleep_for(100ms);
    }
  }

  bool ask(TlsConnection& connection) {
    const std::string request = std::string("GET /v1/session/state HTTP/1.1\r\nHost: x\r\nx-session-id: ") +
                                kPhoneSession + "\r\n\r\n";
    if (SSL_write(connection.ssl(), request.data(), static_cast<int>(request.size())) <= 0) return false;
    std::string answer;
    return readUntil(connection.ssl(), answer, "\r\n\r\n") && answer.rfind("HTTP/1.1 200", 0) == 0;
  }

  const std::uint16_t port_;
  const std::string source_;
  ClientContext client_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::atomic<std::size_t> lost_{0};
  std::thread thread_;
};

}  // namespace

std::string enterCrowdNamespace() {
  if (auto why = enterFreshNetworkNamespace(); !why.empty()) return why;
  if (!ip({"link", "set", "lo", "mtu", "1500", "up"})) {
    return "cannot set up lo in the private network namespace (ip)";
  }
  return {};
}

CrowdOutcome crowdAndProbe(int probes) {
  CrowdOutcome outcome;
  outcome.probes = probes;
  std::atomic<std::size_t> handled{0};
  Router router;
  router.get("/v1/health", [&handled](const Request&) {
    handled.fetch_add(1);
    return HttpStatus::ok;
  });
  HttpServerOptions options = deviceServerOptions();
  HttpServer server(options, std::move(router));
  server.start();

  std::string requests;
  for (int i = 0; i < 20000; ++i) requests += "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::string> sources;
  for (int i = 0; i < kCrowdAddresses; ++i) sources.push_back("127.0.0." + std::to_string(2 + i));
  // The crowd fills the server exactly.
  outcome.places = kCrowdAddresses * options.maxConnectionsPerAddress;
  if (outcome.places != options.maxConnections) return outcome;

  NonReadingCrowd crowd(server.port(), sources, options.maxConnectionsPerAddress, requests);
  // Every place taken and its answers piled up unread.
  const auto settleBy = Clock::now() + 180s;
  while (crowd.stalled() < outcome.places && Clock::now() < settleBy) {
    std::this_thread::sleep_for(20ms);
  }
  outcome.stalled = crowd.stalled();
  if (outcome.stalled < outcome.places) return outcome;

  ClientContext client;
  for (int i = 0; i < probes; ++i) {
    Probe probe = probeOnce(client.context, kProbeAddress, server.port());
    if (!probe.answered) continue;
    ++outcome.answered;
    outcome.took.push_back(probe.took);
  }
  std::sort(outcome.took.begin(), outcome.took.end());
  outcome.reopened = crowd.reopened();
  outcome.handled = handled.load();
  return outcome;
}

CrowdOutcome crowdScene(const CrowdScene& scene) {
  raiseOpenFileLimit();
  CrowdOutcome outcome;
  outcome.probes = scene.probes;
  outcome.fromScene = true;
  std::atomic<std::size_t> handled{0};
  HttpServerOptions options = deviceServerOptions();
  HttpServer server(options, sceneRoutes(handled));
  server.start();

  std::string pipelined;
  for (int i = 0; i < 20000; ++i) pipelined += "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::string> slots(scene.pipelining, pipelined);
  slots.resize(scene.pipelining + scene.webSockets, testing::upgradeRequest("/v1/qmz/events"));
  std::vector<std::string> sources;
  for (int i = 0; i < scene.addresses; ++i) {
    sources.push_back("127.0." + std::to_string(2 + i / 200) + "." + std::to_string(2 + i % 200));
  }
  outcome.places = options.maxConnections;

  std::unique_ptr<PairedPhone> phone;
  if (scene.phone) {
    phone = std::make_unique<PairedPhone>(server.port(), kPhoneAddress);
    const auto pairedBy = Clock::now() + 60s;
    while (!phone->connected() && Clock::now() < pairedBy) std::this_thread::sleep_for(20ms);
    if (!phone->connected()) return outcome;
  }
  NonReadingCrowd crowd(server.port(), sources, slots, scene.pipelining);
  HandshakeFlood flood(server.port(), sources, scene.flooders);
  // Until the pipelining connections have taken at least half the places
  // and piled their answers up unread.
  const std::size_t settled =
      std::min<std::size_t>(outcome.places, scene.addresses * scene.pipelining) / 2;
  const auto settleBy = Clock::now() + 180s;
  while (crowd.stalled() < settled && Clock::now() < settleBy) {
    std::this_thread::sleep_for(20ms);
  }
  outcome.stalled = crowd.stalled();
  outcome.settled = outcome.stalled >= settled;
  if (scene.webSockets > 0 || scene.flooders > 0) std::this_thread::sleep_for(2s);
  // And until the addresses have evened out their shares: a second in which
  // the server closed none of the crowd's connections (a minute at most).
  const auto evenBy = Clock::now() + 60s;
  for (std::size_t last = crowd.reopened(); Clock::now() < evenBy;) {
    std::this_thread::sleep_for(1s);
    const std::size_t now = crowd.reopened();
    if (now == last) break;
    last = now;
  }

  ClientContext client;
  const std::size_t reopenedBefore = crowd.reopened();
  for (int i = 0; i < scene.probes; ++i) {
    if (i > 0) std::this_thread::sleep_for(scene.probeGap);
    Probe probe = probeOnce(client.context, kHonestAddress, server.port());
    if (probe.reset) ++outcome.resets;
    if (!probe.answered) continue;
    ++outcome.answered;
    outcome.took.push_back(probe.took);
  }
  std::sort(outcome.took.begin(), outcome.took.end());
  outcome.reopened = crowd.reopened();
  outcome.reopenedWhileProbing = outcome.reopened - reopenedBefore;
  outcome.handshakes = flood.handshakes();
  outcome.handled = handled.load();
  if (phone) outcome.phoneLost = static_cast<int>(phone->lost());
  return outcome;
}

int CrowdOutcome::answeredWithin(Clock::duration limit) const {
  return static_cast<int>(std::upper_bound(took.begin(), took.end(), limit) - took.begin());
}

std::string CrowdOutcome::summary() const {
  auto ms = [](Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
  };
  std::string text = "crowd stalled on " + std::to_string(stalled) + " of " + std::to_string(places) +
                     " places; answered " + std::to_string(answered) + " of " + std::to_string(probes) +
                     " (" + std::to_string(answeredWithin(1s)) + " within 1 s";
  if (!took.empty()) {
    text += ", median " + ms(took[took.size() / 2]) + ", slowest " + ms(took.back());
  }
  text += "); " + std::to_string(resets) + " reset; crowd reopened " + std::to_string(reopened);
  if (fromScene) text += " (" + std::to_string(reopenedWhileProbing) + " while probing)";
  text += ", requests handled " + std::to_string(handled);
  if (handshakes > 0) text += ", flood handshakes " + std::to_string(handshakes);
  if (phoneLost >= 0) text += "; phone lost " + std::to_string(phoneLost) + " connections";
  return text;
}

}  // namespace qmz::testing
