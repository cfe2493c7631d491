#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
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

/// What the keeper of spare-key places learns from the clients: whether
/// one has read the strokes sent before a ping, and a wait for that.
class PingAnswers {
 public:
  virtual ~PingAnswers() = default;
  /// The one question every reuse of a spare key asks: is there proof that
  /// the client `ping` went to has read every stroke sent to it before the
  /// ping? Proof is its answer to that ping or a later one (for a client
  /// that answers by waiting for input: its process seen waiting after the
  /// ping), or its window being gone. Without proof, it has not.
  virtual bool read(const ClientPing& ping) = 0;
  /// Waits until `ping` is read, or until `deadline` or a stop.
  virtual void await(const ClientPing& ping, std::chrono::steady_clock::time_point deadline,
                     const std::stop_token& stop) = 0;
  /// True while `window` is the top-level window that has the keyboard focus.
  virtual bool hasFocus(unsigned long window) = 0;
};

/// The clients that can say they have read their keys, and their pings. A
/// window that lists the window manager's ping protocol (_NET_WM_PING)
/// answers in the order of its events, as GTK and Qt applications do: once
/// it answers a ping sent after some key strokes, it has read those
/// strokes. It counts as one that answers from its first text on, before
/// any answer: a program stopped or busy at its first text has simply not
/// answered yet. Pings go out on a connection of their own, which also
/// takes the answers. The answers come back to the root window, and
/// toolkits address them differently: GTK to the clients that select
/// SubstructureNotify there (as the protocol has it), Qt to those that
/// select StructureNotify; the connection selects both. It also hears when
/// a window it was told of is destroyed: every ping to it then counts as
/// read. Ping numbers grow for the life of the process, across connections,
/// so a window number used again by a new window never inherits an answer.
/// Used by one thread at a time.
///
/// A client that lists no ping protocol but whose window names its process
/// on this machine (_NET_WM_PID, WM_CLIENT_MACHINE; xterm) answers another
/// way: its "ping" is a round trip that makes sure the strokes sent before
/// it have reached the client, and the answer is its process seen waiting
/// for input after that (`lookAtProcess`), twice with two round trips
/// between and no wake-up. Any other client cannot say: it never gets a
/// ping (window 0).
class ClientPings final : public PingAnswers {
 public:
  /// Opens the connection; throws `DesktopError` when it cannot.
  explicit ClientPings(const std::string& displayName);

  bool usable() const { return !connection_.isBroken(); }

  /// Pings the top-level window that has the keyboard focus, when it can
  /// answer; an empty ping otherwise.
  ClientPing pingFocusedClient();
  /// The top-level window that has the keyboard focus, when it can answer;
  /// 0 otherwise.
  unsigned long focusedClient() { return focusedAnswerer(); }
  /// Pings `window` (a top-level window that can answer); an empty ping for 0.
  ClientPing ping(unsigned long window) { return window != 0 ? send(window) : ClientPing{}; }

  bool read(const ClientPing& ping) override;
  void await(const ClientPing& ping, std::chrono::steady_clock::time_point deadline,
             const std::stop_token& stop) override;
  bool hasFocus(unsigned long window) override { return window != 0 && focusedAnswerer() == window; }

  /// True while a ping sent less than `within` ago awaits its answer.
  bool awaitingAnswer(std::chrono::milliseconds within);

 private:
  unsigned long focusedAnswerer();
  ClientPing send(unsigned long window);
  void takeAnswers();
  std::optional<long> watchableProcess(unsigned long window);
  bool track(unsigned long window);
  void forget(unsigned long window);

  struct Sent {
    std::uint32_t serial = 0;
    std::chrono::steady_clock::time_point at{};
  };

  XConnection connection_;
  unsigned long wmProtocols_ = 0, wmPing_ = 0, tag_ = 0;
  std::map<unsigned long, Sent> sent_;               // window → latest ping sent to it
  std::map<unsigned long, std::uint32_t> answered_;  // window → latest serial it read
  std::set<unsigned long> tracked_;                  // windows whose destruction this connection hears of
  std::map<unsigned long, unsigned long> answerers_; // focus window → its top-level that answers, or 0
  std::map<unsigned long, long> watched_;           // top-level that answers by waiting for input → its process
};

}  // namespace qmz
