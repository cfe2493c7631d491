#include "http/detail/PeerState.hpp"

// The kernel's own tcp_info: the C library's copy lacks the byte counts.
#include <cstddef>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace qmz::detail {
namespace {

// The kernel's TCP states (its tcp_states.h is not a user header).
constexpr unsigned kTcpClose = 7;      // reset (or never connected)
constexpr unsigned kTcpCloseWait = 8;  // the peer sent its FIN

}  // namespace

PeerReport askPeer(int socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return {};
  if (info.tcpi_state == kTcpClose) return {};
  // A kernel too old to count the bytes tells nothing more: as if it spoke.
  if (size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return {PeerState::spoke};
  }
  // The peer's FIN counts as one byte received. A client may send its
  // request and then close its side: it still wants the answer. One that
  // closed having sent nothing wants nothing.
  const bool closed = info.tcpi_state == kTcpCloseWait;
  if (info.tcpi_bytes_received > (closed ? 1u : 0u)) return {PeerState::spoke};
  if (closed) return {};
  // With nothing received, the last receipt of data is the connection's
  // making.
  return {PeerState::silent, std::chrono::milliseconds(info.tcpi_last_data_recv)};
}

bool unreadBytes(int socket) {
  int unread = 0;
  return ::ioctl(socket, FIONREAD, &unread) == 0 && unread > 0;
}

}  // namespace qmz::detail
