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
  /// How long the connection has been made (its handshake's last packet
  /// came); kept only for a silent one.
  std::chrono::milliseconds connectedFor{0};
};

/// Asks the kernel about `socket` (an accepted TCP socket); one call, never
/// waits. Reading it leaves the socket as it was, so any thread may ask.
PeerReport askPeer(int socket);
inline PeerState peerStateOf(int socket) { return askPeer(socket).state; }

/// How long a client may stay silent once connected before it counts as
/// one that says nothing. A client that means to be served sends its first
/// bytes (a TLS hello, a request) the moment its connect returns, so no
/// round trip lies between the two; this leaves it a loaded machine's
/// pause, while a crowd that connects and waits is seen within it.
inline constexpr std::chrono::milliseconds kSilentAfter{200};

}  // namespace qmz::detail
