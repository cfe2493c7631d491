#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>

#include "desktop/XConnection.hpp"

namespace qmz {

/// A ping sent to a client after strokes it is to read.
struct ClientPing {
  unsigned long window = 0;  // 0: none (no client there answers pings)
  std::uint32_t serial = 0;
};

/// What the keeper of spare-key places learns from the pings: whether a
/// client has answered one, and a wait for that answer.
class PingAnswers {
 public:
  virtual ~PingAnswers() = default;
  /// True once `ping` was answered.
  virtual bool answered(const ClientPing& ping) = 0;
  /// Waits until `ping` is answered, or until `deadline` or a stop.
  virtual void await(const ClientPing& ping, std::chrono::steady_clock::time_point deadline,
                     const std::stop_token& stop) = 0;
};

/// The client that had the keyboard answers the window manager's ping
/// protocol (_NET_WM_PING) in the order of its events, as GTK and Qt
/// applications do: once it answers a ping sent after some key strokes, it
/// has read those strokes, and their keys can be given other characters.
/// Pings go out on a connection of their own, which also takes the answers
/// (they come back to the root window). Used by one thread at a time.
class ClientPings final : public PingAnswers {
 public:
  /// Opens the connection; throws `DesktopError` when it cannot.
  explicit ClientPings(const std::string& displayName);

  bool usable() const { return !connection_.isBroken(); }

  /// Pings the top-level window that has the keyboard focus, when it
  /// answers pings; an empty ping otherwise.
  ClientPing pingFocusedClient();

  bool answered(const ClientPing& ping) override;
  void await(const ClientPing& ping, std::chrono::steady_clock::time_point deadline,
             const std::stop_token& stop) override;

 private:
  unsigned long focusedAnswerer();
  ClientPing send(unsigned long window);
  void takeAnswers();

  XConnection connection_;
  unsigned long wmProtocols_ = 0, wmPing_ = 0, tag_ = 0;
  std::uint32_t serial_ = 0;
  std::map<unsigned long, std::uint32_t> answered_;  // window → latest serial it answered
  std::map<unsigned long, unsigned long> answerers_; // focus window → its top-level that answers, or 0
};

}  // namespace qmz
