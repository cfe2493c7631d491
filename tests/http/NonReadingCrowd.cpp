#include "NonReadingCrowd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServerTestSupport.hpp"
#include "http/HttpServer.hpp"
#include "network/NetworkNamespace.hpp"

namespace qmz::testing {
namespace {

using namespace std::chrono_literals;
using Clock = CrowdOutcome::Clock;

constexpr int kCrowdAddresses = 8;
const char* const kProbeAddress = "127.0.0.10";

/// A blocking TCP connection to 127.0.0.1:`port` from `source`; -1 when
/// refused. Every wait on it ends after 10 s.
int connectFrom(const std::string& source, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

/// A TLS client connection that has completed its handshake, or is closed
/// (open() false). The certificate is not checked: room is what is tested.
class TlsConnection {
 public:
  TlsConnection(SSL_CTX* context, const std::string& source, std::uint16_t port)
      : fd_(connectFrom(source, port)) {
    if (fd_ < 0) return;
    ssl_ = SSL_new(context);
    SSL_set_fd(ssl_, fd_);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_connect(ssl_) != 1) close();
  }
  ~TlsConnection() { close(); }
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  bool open() const { return ssl_ != nullptr; }
  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }
  void makeNonBlocking() { ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK); }

 private:
  void close() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

struct ClientContext {
  ClientContext() : context(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  }
  ~ClientContext() { SSL_CTX_free(context); }
  SSL_CTX* context;
};

/// Peer addresses that each open their whole share of a server's connections
/// and on every one pipeline `requests` without ever reading; a connection
/// the server closes is opened again. One thread per address.
class NonReadingCrowd {
 public:
  NonReadingCrowd(std::uint16_t port, const std::vector<std::string>& sources,
                  std::size_t perAddress, std::string requests)
      : port_(port), perAddress_(perAddress), requests_(std::move(requests)) {
    for (const auto& source : sources) threads_.emplace_back([this, source] { run(source); });
  }
  ~NonReadingCrowd() {
    stop_.store(true);
    for (auto& thread : threads_) thread.join();
  }

  /// Places (address × connection slot) that have given the server all it
  /// would take: the server stopped taking their requests at least once (the
  /// socket buffers between them are full), or every request went out —
  /// socket buffers the kernel has grown can hold them all, and such a
  /// place then holds its connection with answers unread just the same.
  std::size_t stalled() const { return stalled_.load(); }
  /// Connections the server closed and the crowd opened again.
  std::size_t reopened() const { return reopened_.load(); }

 private:
  struct Slot {
    std::unique_ptr<TlsConnection> connection;
    std::size_t sent = 0;
    bool stalledOnce = false;
    Clock::time_point retryAt{};
  };

  void run(const std::string& source) {
    std::vector<Slot> slots(perAddress_);
    while (!stop_.load()) {
      for (auto& slot : slots) {
        if (slot.connection || Clock::now() < slot.retryAt) continue;
        auto connection = std::make_unique<TlsConnection>(client_.context, source, port_);
        if (!connection->open()) {
          slot.retryAt = Clock::now() + 20ms;  // refused: the server is full
          continue;
        }
        connection->makeNonBlocking();
        slot.connection = std::move(connection);
        slot.sent = 0;
      }
      std::vector<pollfd> polled;
      std::vector<Slot*> owners;
      for (auto& slot : slots) {
        if (!slot.connection) continue;
        short events = POLLRDHUP;
        if (slot.sent < requests_.size()) events |= POLLOUT;
        polled.push_back(pollfd{slot.connection->fd(), events, 0});
        owners.push_back(&slot);
      }
      ::poll(polled.data(), polled.size(), 20);
      for (std::size_t i = 0; i < polled.size(); ++i) {
        Slot& slot = *owners[i];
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
    for (;;) {
      if (slot.sent == requests_.size()) {
        markStalled(slot);
        return;
      }
      // The same length again after a refusal, as a TLS write wants.
      int length = static_cast<int>(std::min<std::size_t>(16 * 1024, requests_.size() - slot.sent));
      int n = SSL_write(slot.connection->ssl(), requests_.data() + slot.sent, length);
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
    if (!slot.stalledOnce) stalled_.fetch_add(1);
    slot.stalledOnce = true;
  }

  const std::uint16_t port_;
  const std::size_t perAddress_;
  const std::string requests_;
  ClientContext client_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> stalled_{0};
  std::atomic<std::size_t> reopened_{0};
  std::vector<std::thread> threads_;
};

/// One request on a fresh HTTPS connection from `source`: whether it was
/// answered 200, and how long it took from the connect.
struct Probe {
  bool answered = false;
  Clock::duration took{};
};

Probe probeOnce(SSL_CTX* context, const std::string& source, std::uint16_t port) {
  Probe probe;
  auto start = Clock::now();
  TlsConnection connection(context, source, port);
  if (!connection.open()) return probe;
  const std::string request = "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (SSL_write(connection.ssl(), request.data(), static_cast<int>(request.size())) <= 0) return probe;
  std::string received;
  char chunk[1024];
  while (received.find("\r\n\r\n") == std::string::npos) {
    int n = SSL_read(connection.ssl(), chunk, sizeof chunk);
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  probe.took = Clock::now() - start;
  probe.answered = received.rfind("HTTP/1.1 200", 0) == 0;
  return probe;
}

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
  // The device server's settings: every limit at its default.
  HttpServerOptions options;
  options.host = "0.0.0.0";
  options.tls = TestCertificates::shared().context();
  options.name = "device";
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
  text += "); crowd reopened " + std::to_string(reopened) + ", requests handled " +
          std::to_string(handled);
  return text;
}

}  // namespace qmz::testing
