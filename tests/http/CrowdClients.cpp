/*
 * Client and server halves of the crowded-server scenes. connectFrom binds a TCP socket to a
 * chosen IPv4 source and connects it to loopback. openEventSocket takes a TLS connection through a
 * WebSocket upgrade that carries the phone's session header, reads the greeting frame, then leaves
 * the socket non-blocking so eventSocketClosed can poll it without waiting. SceneSession keeps the
 * one accepted session under a mutex and hands each accepted request a shared flag that a later
 * open() or end() sets. sceneRoutes checks both session routes against it.
 */
#include "CrowdClients.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <utility>

#include "ServerTestSupport.hpp"

namespace qmz::testing {

// Only the source address is bound. sin_port stays zero, so the kernel picks the local port and
// many connections can share one source.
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
  // Ten-second receive and send timeouts make a blocked read or write fail instead of hanging a
  // scene whose server stopped answering.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}


/// Reads from a blocking TLS connection until `text` holds `until`.
bool readUntil(SSL* ssl, std::string& text, std::string_view until) {
  char chunk[1024];
  // The whole of text is searched each round, so a match already present returns true without
  // reading. Bytes read past `until` stay in text for the caller.
  while (text.find(until) == std::string::npos) {
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

std::unique_ptr<TlsConnection> openEventSocket(SSL_CTX* context, const std::string& source,
                                             std::uint16_t port) {
  auto connection = std::make_unique<TlsConnection>(context, source, port);
  if (!connection->open()) return nullptr;
  std::string request = testing::upgradeRequest("/v1/qmz/events");
  // The header goes in before the last two bytes, the CRLF of the closing blank line, so it stays
  // inside the head.
  request.insert(request.size() - 2, std::string("x-session-id: ") + kPhoneSession + "\r\n");
  if (SSL_write(connection->ssl(), request.data(), static_cast<int>(request.size())) <= 0) return nullptr;
  std::string answer;
  // rfind at position 0 is a prefix test: only a status line starting "HTTP/1.1 101" counts as
  // upgraded.
  if (!readUntil(connection->ssl(), answer, "\r\n\r\n") || answer.rfind("HTTP/1.1 101", 0) != 0) {
    return nullptr;
  }
  // The "connected" frame: a short text frame the host sends first.
  answer.erase(0, answer.find("\r\n\r\n") + 4);
  // This waits for the two-byte frame header plus the 7-bit length in the second byte. For
  // {"type":"connected"}, 20 bytes, that is 22 bytes in all.
  while (answer.size() < 2 ||
         answer.size() < 2u + (static_cast<unsigned char>(answer[1]) & 0x7Fu)) {
    char chunk[256];
    int n = SSL_read(connection->ssl(), chunk, sizeof chunk);
    if (n <= 0) return nullptr;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  // 0x81 is a final text frame; any other first byte fails the open.
  if (static_cast<unsigned char>(answer[0]) != 0x81) return nullptr;
  connection->makeNonBlocking();
  return connection;
}

bool eventSocketClosed(TlsConnection& connection) {
  char chunk[256];
  int n = SSL_read(connection.ssl(), chunk, sizeof chunk);
  // Any data counts as closed, since only a close frame would come. WANT_READ or WANT_WRITE means
  // nothing has arrived yet. A zero return or any other error means the connection is gone.
  if (n > 0) return true;
  int error = SSL_get_error(connection.ssl(), n);
  return error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
}

void SceneSession::open(const std::string& id, const std::string& address) {
  std::shared_ptr<std::atomic<bool>> before;
  {
    std::lock_guard lock(mutex_);
    before = std::exchange(ended_, std::make_shared<std::atomic<bool>>(false));
    id_ = id;
    address_ = address;
    over_ = false;
  }
  // The old flag is set after the lock is released, so connections vouched for under the previous
  // session see it as ended.
  if (before) before->store(true);
}

void SceneSession::end() {
  std::shared_ptr<std::atomic<bool>> before;
  {
    std::lock_guard lock(mutex_);
    before = std::move(ended_);
    id_.reset();
    // With id_ empty and over_ set, check() refuses even the phone's fixed session from now on.
    // ended_ stays null until the next open().
    over_ = true;
  }
  if (before) before->store(true);
}

bool SceneSession::check(const Request& request, std::shared_ptr<const std::atomic<bool>>* ended) {
  // The header is read before the lock is taken.
  const auto presented = request.header("x-session-id");
  std::lock_guard lock(mutex_);
  if (!id_) {
    *ended = nullptr;
    // While no session is open, no flag is handed out, and only kPhoneSession passes, from any
    // address, until end().
    return !over_ && presented == std::optional<std::string>(kPhoneSession);
  }
  *ended = ended_;
  // Both the id and the peer address must match. The flag handed out is the one open() created, so
  // a later open() or end() sets it.
  return presented == id_ && request.peerAddress() == std::optional<std::string>(address_);
}

namespace {

/// What the device server's session check does for a request that passed.
void vouchForSession(const Request& request, std::shared_ptr<const std::atomic<bool>> ended) {
  request.vouchForConnection(std::move(ended));
}

}  // namespace

HttpServerOptions deviceServerOptions() {
  HttpServerOptions options;
  options.host = "0.0.0.0";
  options.tls = TestCertificates::shared().context();
  options.name = "device";
  return options;
}

// handled is captured by reference and must outlive the router. All handlers share one session, a
// fresh one holding the phone's fixed session when none is given.
Router sceneRoutes(std::atomic<std::size_t>& handled, std::shared_ptr<SceneSession> session) {
  if (!session) session = std::make_shared<SceneSession>();
  Router router;
  router.get("/v1/health", [&handled](const Request&) {
    handled.fetch_add(1);
    return HttpStatus::ok;
  });
  router.get("/v1/session/state", [session](const Request& request) {
    std::shared_ptr<const std::atomic<bool>> ended;
    if (!session->check(request, &ended)) return HttpStatus::unauthorized;
    vouchForSession(request, ended);
    return HttpStatus::ok;
  });
  router.webSocket("/v1/qmz/events", [session](const Request& request, const std::shared_ptr<WebSocket>& socket) {
    std::shared_ptr<const std::atomic<bool>> ended;
    if (!session->check(request, &ended)) {
      // A refused event socket is closed with goingAway instead of being greeted.
      socket->close(closeCode::goingAway);
      return;
    }
    vouchForSession(request, ended);
    socket->sendText("{\"type\":\"connected\"}");
  });
  return router;
}

}  // namespace qmz::testing
