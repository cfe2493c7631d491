#include "desktop/XServerProbe.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

namespace qmz {

namespace {

using Clock = std::chrono::steady_clock;

/// The socket, closed when it goes.
struct Socket {
  int fd = -1;
  Socket() = default;
  explicit Socket(int value) : fd(value) {}
  Socket(Socket&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

int millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

/// Connects without blocking past `deadline`. -1: refused or no answer.
Socket connectBy(int family, const sockaddr* address, socklen_t length, Clock::time_point deadline,
                 bool& timedOut) {
  Socket socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd < 0) return {};
  if (::connect(socket.fd, address, length) == 0) return socket;
  if (errno != EINPROGRESS && errno != EAGAIN) return {};
  pollfd wait{socket.fd, POLLOUT, 0};
  if (::poll(&wait, 1, millisecondsLeft(deadline)) <= 0) {
    timedOut = true;
    return {};
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return {};
  return socket;
}

Socket connectLocal(const std::string& path, bool abstract, Clock::time_point deadline, bool& timedOut) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() + 1 >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
  return connectBy(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), length, deadline, timedOut);
}

/// True when the process at the other end of local socket `fd` is stopped.
bool peerIsStopped(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(peer.pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos || line.size() <= close + 2) return false;
  const char state = line[close + 2];
  return state == 'T' || state == 't';
}

}  // namespace

XServerAnswer probeXServer(const std::string& displayName, std::chrono::milliseconds limit) {
  std::string name = displayName;
  if (name.empty()) {
    const char* value = std::getenv("DISPLAY");
    name = value != nullptr ? value : "";
  }
  // [protocol/][host]:display[.screen]
  if (const auto slash = name.find('/'); slash != std::string::npos && name.find(':') > slash && name[0] != '/') {
    name = name.substr(slash + 1);
  }
  const auto colon = name.rfind(':');
  if (colon == std::string::npos) return XServerAnswer::unreachable;
  const std::string host = name.substr(0, colon);
  const std::string number = name.substr(colon + 1, name.find('.', colon) - colon - 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 4) {
    return XServerAnswer::unreachable;
  }
  const auto deadline = Clock::now() + limit;
  bool timedOut = false;
  Socket socket;
  bool local = false;
  if (host.empty() || host == "unix") {
    local = true;
    const std::string path = "/tmp/.X11-unix/X" + number;
    socket = connectLocal(path, true, deadline, timedOut);
    if (socket.fd < 0 && !timedOut) socket = connectLocal(path, false, deadline, timedOut);
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(6000 + std::stoi(number));
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0) {
      for (addrinfo* at = found; at != nullptr && socket.fd < 0 && !timedOut; at = at->ai_next) {
        socket = connectBy(at->ai_family, at->ai_addr, at->ai_addrlen, deadline, timedOut);
      }
      ::freeaddrinfo(found);
    }
  }
  if (socket.fd < 0) return timedOut ? XServerAnswer::hung : XServerAnswer::unreachable;
  if (local && peerIsStopped(socket.fd)) return XServerAnswer::hung;

  // The connection setup, least significant byte first, without
  // authorisation: a refusal is an answer too.
  const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (::send(socket.fd, setup, sizeof setup, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof setup)) {
    return XServerAnswer::unreachable;
  }
  pollfd wait{socket.fd, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&wait, 1, millisecondsLeft(deadline));
    if (ready == 0) return XServerAnswer::hung;
    if (ready > 0) break;
    if (errno != EINTR) return XServerAnswer::unreachable;
  }
  unsigned char first = 0;
  return ::recv(socket.fd, &first, 1, MSG_DONTWAIT) == 1 ? XServerAnswer::answers : XServerAnswer::unreachable;
}

}  // namespace qmz
