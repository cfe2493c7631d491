#pragma once

// Event sockets of the device server, each bound to the session it was
// opened under.
//
// A device reads every event of the host on its event socket, instruction
// texts typed on the device included. Its right to do so ends with its
// session, so a bound socket is closed (1001, going away) as soon as the host
// state reports that session closed or replaced (a newer session, a device
// removed, a certificate rebuild), and is never handed an event once the
// session's expiry has passed.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/Clock.hpp"
#include "base/EventSink.hpp"
#include "http/WebSocket.hpp"
#include "runtime/HostState.hpp"

namespace qmz {

class SessionBoundSockets : public std::enable_shared_from_this<SessionBoundSockets> {
 public:
  /// Starts observing `hostState`; stops when the last reference goes.
  static std::shared_ptr<SessionBoundSockets> create(std::shared_ptr<HostState> hostState, const Clock& clock);
  ~SessionBoundSockets();

  SessionBoundSockets(const SessionBoundSockets&) = delete;
  SessionBoundSockets& operator=(const SessionBoundSockets&) = delete;

  /// The socket as an event sink that lives only as long as `session`;
  /// register the result with the event hub. Closed at once when the
  /// session has already ended.
  std::shared_ptr<EventSink> bind(std::shared_ptr<WebSocket> socket, const HostSession& session);

  /// Bound sockets not yet closed by a session end (for tests).
  std::size_t boundCount();

 private:
  class BoundSink;
  struct Passkey {};

 public:
  SessionBoundSockets(Passkey, std::shared_ptr<HostState> hostState, const Clock& clock);

 private:
  void sessionEnded(const Uuid& sessionID);

  const std::shared_ptr<HostState> hostState_;  // reports session ends
  const Clock& clock_;                          // judges expiry on every send
  std::uint64_t observerID_ = 0;                // our registration with hostState_
  std::mutex mutex_;                            // guards sinks_
  std::multimap<Uuid, std::weak_ptr<BoundSink>> sinks_;  // by the session they are bound to
};

}  // namespace qmz
