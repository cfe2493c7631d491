#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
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
  /// True once `window` has answered any ping: it is known to answer them.
  virtual bool answersPings(unsigned long window) = 0;
  /// Waits until `ping` is answered, or until `deadline` or a stop.
  virtual void await(const ClientPing& ping, std::chrono::steady_clock::time_point deadline,
                     const std::stop_token& stop) = 0;
  /// True while `window` is the top-level window that has the keyboard focus.
  virtual bool hasFocus(unsigned long window) = 0;
};

/// The windows known to answer pings, each with its owner's process
/// (_NET_WM_PID; 0 when it names none): a window number is used again once
/// its window is gone, by another client.
using PingAnswerers = std::map<unsigned long, long>;

/// The client that had the keyboard answers the window manager's ping
/// protocol (_NET_WM_PING) in the order of its events, as GTK and Qt
/// applications do: once it answers a ping sent after some key strokes, it
/// has read those strokes, and their keys can be given other characters.
/// Pings go out on a connection of their own, which also takes the answers.
/// The answers come back to the root window, and toolkits address them
/// differently: GTK to the clients that select SubstructureNotify there (as
/// the protocol has it), Qt to those that select StructureNotify; the
/// connection selects both. It also hears when a pinged window is
/// destroyed, and forgets it. Used by one thread at a time.
///
/// A client that answers no pings but whose window names its process on
/// this machine (_NET_WM_PID, WM_CLIENT_MACHINE) answers another way: its
/// "ping" is a round trip that makes sure the strokes sent before it have
/// reached the client, and the answer is its process seen waiting for input
/// after that (`processActivity`): it has then handled every event it was
/// sent, however late under load. Such a client counts as one known to
/// answer from the moment it has the focus.
class ClientPings final : public PingAnswers {
 public:
  /// Opens the connection; throws `DesktopError` when it cannot.
  /// `remembered`: the windows an earlier connection knew to answer pings;
  /// one counts again once it is pinged and still has the same owner.
  explicit ClientPings(const std::string& displayName, PingAnswerers remembered = {});

  bool usable() const { return !connection_.isBroken(); }

  /// Pings the top-level window that has the keyboard focus, when it
  /// answers pings; an empty ping otherwise.
  ClientPing pingFocusedClient();
  /// The top-level window that has the keyboard focus, when it lists the
  /// ping protocol; 0 otherwise.
  unsigned long focusedClient() { return focusedAnswerer(); }
  /// Pings `window` (a top-level window that lists the protocol); an empty
  /// ping for 0.
  ClientPing ping(unsigned long window) { return window != 0 ? send(window) : ClientPing{}; }

  bool answered(const ClientPing& ping) override;
  bool answersPings(unsigned long window) override;
  void await(const ClientPing& ping, std::chrono::steady_clock::time_point deadline,
             const std::stop_token& stop) override;
  bool hasFocus(unsigned long window) override { return window != 0 && focusedAnswerer() == window; }

  /// True while a ping sent less than `within` ago awaits its answer.
  bool awaitingAnswer(std::chrono::milliseconds within);
  /// The windows known to answer pings, to remember once this connection closes.
  PingAnswerers answerers();

 private:
  unsigned long focusedAnswerer();
  ClientPing send(unsigned long window);
  void takeAnswers();
  long watchableProcess(unsigned long window);
  void forget(unsigned long window);

  struct Sent {
    std::uint32_t serial = 0;
    std::chrono::steady_clock::time_point at{};
  };

  XConnection connection_;
  unsigned long wmProtocols_ = 0, wmPing_ = 0, tag_ = 0;
  std::uint32_t serial_ = 0;
  std::map<unsigned long, Sent> sent_;               // window → latest ping sent to it
  std::map<unsigned long, std::uint32_t> answered_;  // window → latest serial it answered
  std::map<unsigned long, long> owners_;             // pinged window → its _NET_WM_PID (0: none)
  PingAnswerers known_;                              // windows that answered a ping here
  PingAnswerers remembered_;                         // known before, not pinged here yet
  std::map<unsigned long, unsigned long> answerers_; // focus window → its top-level that answers, or 0
  std::map<unsigned long, long> watched_;           // top-level that answers by waiting for input → its process
};

}  // namespace qmz
