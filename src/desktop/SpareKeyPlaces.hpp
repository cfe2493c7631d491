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

/// The last stroke one client was sent on a place, and the ping sent to it
/// after that stroke. Window 0 stands for the clients that cannot say when
/// they have read (they list no ping protocol and their process cannot be
/// watched, or no pings can be sent): they cannot be told apart either.
struct ClientStroke {
  ClientPing ping;
  std::chrono::steady_clock::time_point at{};
};

/// A spare key while it holds characters of ours: a character on each level
/// (the second typed with Shift), the clients each level's character was
/// typed to (one entry per client: its last stroke there and the ping
/// after it), and how the key was described before (no symbols), to put
/// back.
struct SpareKey {
  unsigned long keysyms[2] = {0, 0};  // X keysyms; 0 (NoSymbol): that level is free
  std::vector<ClientStroke> strokes[2];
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
/// which clients were sent strokes of it, and when a place may be given
/// another character. A client reads a key with the map it finds when it
/// gets to the key, so one rule holds for every place: it keeps its
/// character until there is proof that every client sent a stroke of it
/// has read that stroke (`PingAnswers::read`: the client's answer to a ping
/// sent after it, or its window gone). The kinds of client differ only in
/// what counts as proof; a client that cannot give any is never proven to
/// have read, and its places come back only once typing has been idle.
///
/// Places are held per client. Typing asks for places on behalf of the
/// client that has the focus (the text's client):
/// - a place its own client has not read yet waits for that client's
///   proof, be it far behind; silent `answerWait` after its last stroke
///   there, that client has stopped reading (`silent`), and typing ends
///   rather than type a wrong character;
/// - a place another client has not read, or a client that cannot say, is
///   `held`: never given another character for this text, however long
///   that client is silent, until it reads or its window goes.
/// One client never holds every place: a text's client takes new places
/// only while it holds fewer unread ones than its share, so a stopped
/// client leaves some for the others (`reserved`).
///
/// Knows nothing of X: the keycodes and keysyms are numbers to it.
class SpareKeyPlaces {
 public:
  using SteadyClock = std::chrono::steady_clock;

  struct Waits {
    std::chrono::milliseconds answerWait{20000};
    /// How often a wait for a client's answer looks whether that client
    /// still has the keyboard focus.
    std::chrono::milliseconds focusCheck{250};
  };

  SpareKeyPlaces() = default;
  explicit SpareKeyPlaces(Waits waits) : waits_(waits) {}

  // What the places hold.

  const std::map<int, SpareKey>& keys() const { return keys_; }
  bool empty() const { return keys_.empty(); }
  void clear() { keys_.clear(); }
  /// The spare key `keycode` as ours, or null when it holds none of our characters.
  const SpareKey* key(int keycode) const;
  /// Forgets the keys for which `holdsOurs` is false (a new layout was
  /// loaded, or the key was put back).
  void keepOnly(const std::function<bool(int keycode, const SpareKey&)>& holdsOurs);
  /// The place holding `keysym` among the first `levels` levels, if one does.
  std::optional<SparePlace> placeOf(unsigned long keysym, int levels) const;
  /// The keysym `place` holds; 0 when free.
  unsigned long holder(SparePlace place) const;
  /// Gives `place` `keysym`; not typed since. `before` describes a key new to us.
  void give(SparePlace place, unsigned long keysym, const SpareKey& before);
  /// A stroke of `place` was sent, at `at`, to the client `ping` went to
  /// after it (window 0: one that answers no pings).
  void noteStroke(SparePlace place, SteadyClock::time_point at, ClientPing ping);

  // When a place may be reused. `answers` is null when no pings can be
  // sent; `client` is the window of the client a text goes to (0: one that
  // answers no pings).

  /// How soon a place is free to take another character for `client`:
  /// now (free, or read); once `client` has read it; never for this text,
  /// `client` having stopped answering; or not before another client (or
  /// one that cannot say) has read it.
  enum class Tier { now, answerPending, silent, held };
  Tier tier(SparePlace place, unsigned long client, SteadyClock::time_point now, PingAnswers* answers) const;

  enum class Wait {
    ready,    // the place may take another character
    stopped,  // `stop` was requested
    silent,   // the text's client was silent `answerWait`
    left,     // the text's client lost the keyboard focus before it answered
    held,     // another client, or one that cannot say, has not read the place
  };
  /// Waits until `place` may take another character for `client`. Another
  /// client's unread strokes are not waited for (`held`).
  Wait awaitReusable(SparePlace place, unsigned long client, PingAnswers* answers,
                     const std::stop_token& stop = {}) const;
  /// Waits until the client `ping` went to has read the strokes sent before
  /// it, the last at `lastStroke`: `ready` once it has, and at once for a
  /// client that cannot say (window 0).
  Wait awaitRead(ClientPing ping, SteadyClock::time_point lastStroke, PingAnswers* answers,
                 const std::stop_token& stop = {}) const;

  /// The places holding strokes that `client` (0: the clients that cannot
  /// say) has not read yet.
  std::set<SparePlace> unreadBy(unsigned long client, SteadyClock::time_point now, PingAnswers* answers) const;
  /// The keys whose every stroke has been read, as far as the clients can
  /// say: those that may be put back once typing has been idle. A key a
  /// client that can say has not read stays, however long it is silent,
  /// until it reads or its window goes.
  std::vector<int> settledKeys(SteadyClock::time_point now, PingAnswers* answers) const;
  /// A ping whose answer a key still waits for before it is settled; none
  /// once every key is.
  std::optional<ClientPing> awaitedPing(SteadyClock::time_point now, PingAnswers* answers) const;

  /// Of `places` places, how many no one client may hold unread: kept for
  /// the others when one stops reading.
  static std::size_t reserved(std::size_t places);

  /// The place to give a new character typed to `client`, among
  /// `candidates` less `taken` (the places the text's run types with): a
  /// free one, else the one free soonest and, among those, whose character
  /// is needed again last (`neededAgainAt` of its keysym). Never a place
  /// `held` by another client; a place `client` has not read itself once
  /// it holds its share of unread ones (with `taken`); a second level only
  /// beside a first one. Nothing when no place may be given.
  std::optional<SparePlace> placeFor(const std::vector<SparePlace>& candidates, const std::set<SparePlace>& taken,
                                     const std::function<std::size_t(unsigned long keysym)>& neededAgainAt,
                                     unsigned long client, SteadyClock::time_point now, PingAnswers* answers) const;
  /// Waits until a place `held` by another client among `candidates` may
  /// be read (an answer came), at most until `deadline`, for a text that
  /// found no place.
  void awaitHeld(const std::vector<SparePlace>& candidates, unsigned long client, SteadyClock::time_point deadline,
                 PingAnswers* answers, const std::stop_token& stop) const;
  /// The key of `keycodes` to give a shortcut's symbol on both levels: a
  /// free one, else the one whose characters are free soonest; never one
  /// another client has not read.
  std::optional<int> keyFor(const std::vector<int>& keycodes, unsigned long client, SteadyClock::time_point now,
                            PingAnswers* answers) const;

 private:
  Tier strokeTier(const ClientStroke& stroke, unsigned long client, SteadyClock::time_point now,
                  PingAnswers* answers) const;
  Wait awaitAnswer(const ClientStroke& stroke, unsigned long client, PingAnswers* answers,
                   const std::stop_token& stop) const;
  /// Whether `stroke` keeps its key from being settled: a client that can
  /// say has not read it.
  bool keepsUnsettled(const ClientStroke& stroke, SteadyClock::time_point now, PingAnswers* answers) const;

  Waits waits_;
  std::map<int, SpareKey> keys_;  // spare keycode → what it holds now
};

}  // namespace qmz
