#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qmz::detail {

/// How long the server has waited for one connection's client: the time its
/// reads of the client's bytes were outstanding, added up. Written by the
/// connection's transport on its strand, read by the registry on any thread.
///
/// Time the server owes the client (a handshake or request it has not got
/// through, a reply on its way) does not count, so a connection that a busy
/// server is slow to serve does not look idle; a client that trickles its
/// bytes waits as long between them as one that sends nothing.
class ClientWait {
 public:
  explicit ClientWait(int socket) : socket_(socket) {}

  /// The connection was admitted: the server waits for the client's first
  /// bytes from now on, asked for them or not, unless they are there.
  void begin();
  /// A read of the client's bytes is outstanding: the server waits from now
  /// on, unless bytes are there already.
  void readStarted();
  /// That read ended (`bytes` read; 0 when it failed).
  void readEnded(std::size_t bytes);
  /// The socket is about to close: its number may be another's soon.
  void closing();

  /// The time waited so far, in nanoseconds of the steady clock's `now`.
  std::int64_t waited(std::int64_t now) const;
  /// Bytes of the client wait in the kernel for the server to read them:
  /// it is the server's turn, whatever waited() says.
  bool bytesUnread() const;

 private:
  std::atomic<std::int64_t> total_{0};         // ended waits, nanoseconds
  std::atomic<std::int64_t> waitingSince_{0};  // steady nanoseconds; 0: no wait under way
  std::atomic<int> socket_;                    // -1 once closing
};

}  // namespace qmz::detail
