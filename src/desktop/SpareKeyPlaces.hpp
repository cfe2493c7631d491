#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>
#include <vector>

#include "desktop/ClientPings.hpp"

namespace qmz {

/// One level of a spare key: where a character of ours can sit.
struct SparePlace {
  int keycode = 0;
  int level = 0;  // 0, or 1 (typed with Shift)
  friend auto operator<=>(const SparePlace&, const SparePlace&) = default;
};

/// A spare key while it holds characters of ours: a character on each level
/// (the second typed with Shift), when each was last typed and the ping sent
/// after that stroke, and how the key was described before (no symbols), to
/// put back.
struct SpareKey {
  unsigned long keysyms[2] = {0, 0};  // X keysyms; 0 (NoSymbol): that level is free
  std::chrono::steady_clock::time_point lastStroke[2]{};
  ClientPing ping[2]{};
  // The key's description before it was ours: its XKB types per group, group
  // info and width.
  std::array<unsigned char, 4> typeIndex{};
  unsigned char groupInfo = 0;
  unsigned char width = 0;

  /// The two symbols the key gives: a lone character on both levels, so
  /// that clients reading the core keyboard map see it as it is (a lone
  /// upper-case symbol would read as its lower case there).
  std::pair<unsigned long, unsigned long> symbols() const {
    return {keysyms[0], keysyms[1] != 0 ? keysyms[1] : keysyms[0]};
  }
};

/// The keeper of the spare-key places: which character each place holds,
/// and when a place may be given another one. The typing asks it for a
/// place for a character and tells it when strokes were sent (with the ping
/// sent after them); it decides when a place may be reused: once the client
/// has read the strokes of the place's character, which it has when it
/// answered the ping sent after the last one.
///
/// A client known to answer pings (it has answered one) is waited for, be
/// it far behind: a place is never reused before its answer. If it stays
/// silent `answerWait` after the last stroke, it has stopped reading keys,
/// and the place is `silent`: the typing ends there rather than type a
/// wrong character. A client that answers no pings, or has not answered one
/// yet (it may list the protocol and never answer), is given `reuseAfter`
/// after the last stroke, or less when it answers sooner: it is never waited
/// on longer than one that cannot answer.
///
/// Knows nothing of X: the keycodes and keysyms are numbers to it.
class SpareKeyPlaces {
 public:
  using SteadyClock = std::chrono::steady_clock;

  struct Waits {
    std::chrono::milliseconds reuseAfter{1000};
    std::chrono::milliseconds answerWait{20000};
  };

  SpareKeyPlaces() = default;
  explicit SpareKeyPlaces(Waits waits) : waits_(waits) {}

  // What the places hold.

  const std::map<int, SpareKey>& keys() const { return keys_; }
  bool empty() const { return keys_.empty(); }
  void clear() { keys_.clear(); }
  /// The spare key `keycode` as ours, or null when it holds none of our characters.
  const SpareKey* key(int keycode) const;
  /// Forgets the keys for which `holdsOurs` is false (a new layout was loaded).
  void keepOnly(const std::function<bool(int keycode, const SpareKey&)>& holdsOurs);
  /// The place holding `keysym` among the first `levels` levels, if one does.
  std::optional<SparePlace> placeOf(unsigned long keysym, int levels) const;
  /// The keysym `place` holds; 0 when free.
  unsigned long holder(SparePlace place) const;
  /// Gives `place` `keysym`; not typed since. `before` describes a key new to us.
  void give(SparePlace place, unsigned long keysym, const SpareKey& before);
  /// Strokes of `place` were sent, up to `at`; `ping` went out after them.
  void noteStroke(SparePlace place, SteadyClock::time_point at, ClientPing ping);

  // When a place may be reused. `answers` is null when no pings can be sent.

  /// How soon a place is free to take another character: now; once its
  /// client answers; at its `timeReady`; or never, its client having
  /// stopped answering.
  enum class Tier { now, answerPending, later, silent };
  Tier tier(SparePlace place, SteadyClock::time_point now, PingAnswers* answers) const;
  /// When `place` is free at the latest for a client not known to answer pings.
  SteadyClock::time_point timeReady(SparePlace place) const;

  enum class Wait { ready, stopped, silent };
  /// Waits until `place` may take another character (`ready`), until `stop`
  /// is requested (`stopped`), or until its client, known to answer pings,
  /// has been silent `answerWait` (`silent`).
  Wait awaitReusable(SparePlace place, PingAnswers* answers, const std::stop_token& stop = {}) const;
  /// True while a client known to answer pings has not answered the ping
  /// after a place's last stroke, and is not yet `silent` at `now`: it has
  /// strokes to read, which the places' characters must stay for.
  bool answerAwaited(SteadyClock::time_point now, PingAnswers* answers) const;

  /// The place to give a new character, among `candidates` less `taken`: a
  /// free one, else the one free soonest and, among those, whose character
  /// is needed again last (`neededAgainAt` of its keysym). A second level
  /// only beside a first one.
  std::optional<SparePlace> placeFor(const std::vector<SparePlace>& candidates, const std::set<SparePlace>& taken,
                                     const std::function<std::size_t(unsigned long keysym)>& neededAgainAt,
                                     SteadyClock::time_point now, PingAnswers* answers) const;
  /// The key of `keycodes` to give a shortcut's symbol on both levels: a
  /// free one, else the one whose characters are free soonest.
  std::optional<int> keyFor(const std::vector<int>& keycodes, SteadyClock::time_point now,
                            PingAnswers* answers) const;

 private:
  Waits waits_;
  std::map<int, SpareKey> keys_;  // spare keycode → what it holds now
};

}  // namespace qmz
