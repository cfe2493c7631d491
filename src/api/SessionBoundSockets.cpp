#include "api/SessionBoundSockets.hpp"

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace qmz {

/// Forwards to the socket while its session lasts; afterwards closes it.
class SessionBoundSockets::BoundSink final : public EventSink {
 public:
  BoundSink(std::shared_ptr<WebSocket> socket, const HostSession& session, const Clock& clock)
      : socket_(std::move(socket)), expiresAt_(session.expiresAt), clock_(clock) {}

  void sendText(std::string text) override {
    if (ended_.load() || clock_.now() >= expiresAt_) {
      end();
      return;
    }
    socket_->sendText(std::move(text));
  }
  void close(std::uint16_t code) override { socket_->close(code); }
  void setCloseHandler(std::function<void()> handler) override { socket_->setCloseHandler(std::move(handler)); }

  /// The session is over: nothing more goes out, the socket closes.
  void end() {
    ended_.store(true);
    socket_->close(closeCode::goingAway);
  }
  bool ended() const { return ended_.load(); }

 private:
  const std::shared_ptr<WebSocket> socket_;  // the device's event socket
  const Date expiresAt_;                     // the bound session's expiry
  const Clock& clock_;                       // judges that expiry
  std::atomic<bool> ended_{false};           // set once the session ended
};

std::shared_ptr<SessionBoundSockets> SessionBoundSockets::create(std::shared_ptr<HostState> hostState,
                                                                 const Clock& clock) {
  auto sockets = std::make_shared<SessionBoundSockets>(Passkey{}, std::move(hostState), clock);
  sockets->observerID_ = sockets->hostState_->addSessionEndObserver(
      [weak = std::weak_ptr<SessionBoundSockets>(sockets)](const Uuid& sessionID) {
        if (auto self = weak.lock()) self->sessionEnded(sessionID);
      });
  return sockets;
}

SessionBoundSockets::SessionBoundSockets(Passkey, std::shared_ptr<HostState> hostState, const Clock& clock)
    : hostState_(std::move(hostState)), clock_(clock) {}

SessionBoundSockets::~SessionBoundSockets() { hostState_->removeSessionEndObserver(observerID_); }

std::shared_ptr<EventSink> SessionBoundSockets::bind(std::shared_ptr<WebSocket> socket, const HostSession& session) {
  auto sink = std::make_shared<BoundSink>(std::move(socket), session, clock_);
  {
    std::lock_guard lock(mutex_);
    for (auto it = sinks_.begin(); it != sinks_.end();) {
      auto held = it->second.lock();
      it = (!held || held->ended()) ? sinks_.erase(it) : std::next(it);
    }
    sinks_.emplace(session.id, sink);
  }
  // The session may have ended between its check and the line above, unseen
  // by sessionEnded(); look once more now that the sink is listed.
  if (hostState_->currentSessionID() != session.id) sink->end();
  return sink;
}

std::size_t SessionBoundSockets::boundCount() {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [id, weak] : sinks_) {
    if (auto sink = weak.lock(); sink && !sink->ended()) ++count;
  }
  return count;
}

void SessionBoundSockets::sessionEnded(const Uuid& sessionID) {
  std::vector<std::shared_ptr<BoundSink>> ending;
  {
    std::lock_guard lock(mutex_);
    auto [first, last] = sinks_.equal_range(sessionID);
    for (auto it = first; it != last; ++it) {
      if (auto sink = it->second.lock()) ending.push_back(std::move(sink));
    }
    sinks_.erase(first, last);
  }
  for (const auto& sink : ending) sink->end();
}

}  // namespace qmz
