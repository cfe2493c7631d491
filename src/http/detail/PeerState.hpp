#pragma once

#include <chrono>

namespace qmz::detail {

/// What the kernel knows of an accepted TCP connection's peer, whatever
/// the server has read of it yet.
enum class PeerState {
  silent,  // connected, has sent nothing so far
  spoke,   // has sent bytes (a handshake, a request), read or not
  gone,    // reset it, or closed it having sent nothing (or the socket is closed)
};

struct PeerReport {
  PeerState state = PeerState::gone;
  /// How long the connection has been made (the last packet of its TCP
  /// handshake came); known only for a silent one.
  std::chrono::milliseconds connectedFor{0};
};

/// Asks the kernel about `socket` (an accepted TCP socket); one call, never
/// waits. Reading it leaves the socket as it was, so any thread may ask.
PeerReport askPeer(int socket);
inline PeerState peerStateOf(int socket) { return askPeer(socket).state; }

/// Whether bytes the peer sent wait in the kernel, not read yet.
bool unreadBytes(int socket);

}  // namespace qmz::detail
