#include "http/detail/ClientWait.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>

namespace qmz::detail {
namespace {

std::int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void ClientWait::begin() { readStarted(); }

void ClientWait::readStarted() {
  // Bytes already there: the server owes the next step, not the client.
  if (waitingSince_.load() == 0 && !messageUnread()) waitingSince_.store(steadyNow());
}

void ClientWait::readEnded(std::size_t bytes) {
  const std::int64_t since = waitingSince_.load();
  if (since == 0 || bytes == 0) return;
  // Ended first, then added: a reader in between sees the wait a moment
  // short, never counted twice.
  waitingSince_.store(0);
  total_.fetch_add(steadyNow() - since);
}

void ClientWait::closing() { socket_.store(-1); }

std::int64_t ClientWait::waited(std::int64_t now) const {
  const std::int64_t since = waitingSince_.load();
  const std::int64_t total = total_.load();
  return since == 0 || now < since ? total : total + (now - since);
}

bool ClientWait::messageUnread() const {
  const int socket = socket_.load();
  if (socket < 0) return false;
  // The number may have gone to another socket since it was read; the
  // answer then only misplaces this connection in the order of who gives
  // way, nothing more.
  int unread = 0;
  if (::ioctl(socket, FIONREAD, &unread) != 0 || unread <= 0) return false;
  if (framing_ == Framing::bytes) return true;
  // A record's header: type, version, and the length of what follows.
  unsigned char header[5];
  if (::recv(socket, header, sizeof header, MSG_PEEK | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof header)) {
    return false;
  }
  const int length = (header[3] << 8) | header[4];
  return unread >= static_cast<int>(sizeof header) + length;
}

}  // namespace qmz::detail
