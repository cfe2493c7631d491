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
  /// What the client sends in: a TLS client's bytes make sense to the
  /// server only a whole record at a time.
  enum class Framing { bytes, tlsRecords };

  explicit ClientWait(int socket, Framing framing = Framing::bytes) : framing_(framing), socket_(socket) {}

  /// The connection was admitted: the server waits for the client's first
  /// bytes from now on, asked for them or not, unless they are there.
  void begin();
  /// A read of the client's bytes is outstanding: the server waits from now
  /// on, unless what it needs is there already.
  void readStarted();
  /// That read ended (`bytes` read; 0 when it failed).
  void readEnded(std::size_t bytes);
  /// The socket is about to close: its number may be another's soon.
  void closing();

  /// The time waited so far, in nanoseconds of the steady clock's `now`.
  std::int64_t waited(std::int64_t now) const;
  /// The server waits for the client now (a read is outstanding, or nothing
  /// was read since admission); otherwise it is busy with what it read.
  bool waiting() const { return waitingSince_.load() != 0; }
  /// What the client sent waits in the kernel for the server to read it
  /// (a byte; with TLS, a whole record): it is the server's turn, whatever
  /// waiting() says. A record begun and not finished is the client's.
  bool messageUnread() const;

 private:
  const Framing framing_;
  std::atomic<std::int64_t> total_{0};         // ended waits, nanoseconds
  std::atomic<std::int64_t> waitingSince_{0};  // steady nanoseconds; 0: no wait under way
  std::atomic<int> socket_;                    // -1 once closing
};

}  // namespace qmz::detail
