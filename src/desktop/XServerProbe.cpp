#include "desktop/XServerProbe.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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

/// How often a wait looks again whether the server's process has stopped
/// and whether the watch is to end.
constexpr std::chrono::milliseconds kLookAgain{50};

int millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

/// The next slice of a wait until `deadline`, in milliseconds.
int nextSlice(Clock::time_point deadline) {
  return std::min(millisecondsLeft(deadline), static_cast<int>(kLookAgain.count()));
}

/// Connects without blocking past `deadline`. -1: refused or no answer.
Socket connectBy(int family, const sockaddr* address, socklen_t length, Clock::time_point deadline,
                 const std::stop_token& stop, bool& timedOut) {
  for (;;) {
    Socket socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.fd < 0) return {};
    if (::connect(socket.fd, address, length) == 0) return socket;
    if (family == AF_UNIX && errno == EAGAIN) {
      // A local server's queue of new clients is full: it takes none now,
      // which is no answer yet.
      if (Clock::now() >= deadline || stop.stop_requested()) {
        timedOut = true;
        return {};
      }
      ::poll(nullptr, 0, nextSlice(deadline));
      continue;
    }
    if (errno != EINPROGRESS && errno != EAGAIN) return {};
    pollfd wait{socket.fd, POLLOUT, 0};
    int ready = 0;
    while ((ready = ::poll(&wait, 1, nextSlice(deadline))) == 0 || (ready < 0 && errno == EINTR)) {
      if (Clock::now() >= deadline || stop.stop_requested()) {
        timedOut = true;
        return {};
      }
    }
    if (ready < 0) return {};
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return {};
    return socket;
  }
}

Socket connectLocal(const std::string& path, bool abstract, Clock::time_point deadline, const std::stop_token& stop,
                    bool& timedOut) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() + 1 >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
  return connectBy(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), length, deadline, stop, timedOut);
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

/// The probe, until `deadline`; `answers` too when `stop` ended it.
XServerAnswer probeUntil(const std::string& displayName, Clock::time_point deadline, const std::stop_token& stop) {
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
  bool timedOut = false;
  Socket socket;
  bool local = false;
  if (host.empty() || host == "unix") {
    local = true;
    const std::string path = "/tmp/.X11-unix/X" + number;
    socket = connectLocal(path, true, deadline, stop, timedOut);
    if (socket.fd < 0 && !timedOut) socket = connectLocal(path, false, deadline, stop, timedOut);
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(6000 + std::stoi(number));
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0) {
      for (addrinfo* at = found; at != nullptr && socket.fd < 0 && !timedOut; at = at->ai_next) {
        socket = connectBy(at->ai_family, at->ai_addr, at->ai_addrlen, deadline, stop, timedOut);
      }
      ::freeaddrinfo(found);
    }
  }
  if (socket.fd < 0) {
    if (stop.stop_requested()) return XServerAnswer::answers;
    return timedOut ? XServerAnswer::hung : XServerAnswer::unreachable;
  }
  if (local && peerIsStopped(socket.fd)) return XServerAnswer::stopped;

  // The connection setup, least significant byte first, without
  // authorisation: a refusal is an answer too.
  const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (::send(socket.fd, setup, sizeof setup, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof setup)) {
    return XServerAnswer::unreachable;
  }
  // In slices: a server that stops while it is waited for is told at once.
  pollfd wait{socket.fd, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&wait, 1, nextSlice(deadline));
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return XServerAnswer::unreachable;
    if (local && peerIsStopped(socket.fd)) return XServerAnswer::stopped;
    if (stop.stop_requested()) return XServerAnswer::answers;
    if (Clock::now() >= deadline) return XServerAnswer::hung;
  }
  unsigned char first = 0;
  return ::recv(socket.fd, &first, 1, MSG_DONTWAIT) == 1 ? XServerAnswer::answers : XServerAnswer::unreachable;
}

}  // namespace

XServerAnswer probeXServer(const std::string& displayName, std::chrono::milliseconds limit) {
  return probeUntil(displayName, Clock::now() + limit, std::stop_token{});
}

XServerAnswer watchXServer(const std::string& displayName, Clock::time_point giveUpAt,
                           std::chrono::milliseconds patience, std::stop_token stop) {
  // Between two answers the server is left alone for a moment: a busy one
  // is not to be kept busier by the watch.
  constexpr std::chrono::milliseconds kBetweenProbes{200};
  while (!stop.stop_requested()) {
    const auto deadline = std::max(giveUpAt, Clock::now() + patience);
    const XServerAnswer answer = probeUntil(displayName, deadline, stop);
    if (stop.stop_requested()) break;
    if (answer != XServerAnswer::answers) return answer;
    const auto next = Clock::now() + kBetweenProbes;
    while (!stop.stop_requested() && Clock::now() < next) ::poll(nullptr, 0, nextSlice(next));
  }
  return XServerAnswer::answers;
}

}  // namespace qmz
