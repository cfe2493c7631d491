#include "desktop/SpareKeyPlaces.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <tuple>

namespace qmz {

namespace {

using SteadyClock = std::chrono::steady_clock;

/// Sleeps until `until` or until `stop` is requested; false when stopped.
bool sleepUnlessStopped(SteadyClock::time_point until, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_until(lock, stop, until, [] { return false; });
  return !stop.stop_requested();
}

/// How long a text without a place waits at a time for another client's
/// answer before it looks at the places again.
constexpr std::chrono::milliseconds kHeldCheck{100};

}  // namespace

const SpareKey* SpareKeyPlaces::key(int keycode) const {
  auto it = keys_.find(keycode);
  return it == keys_.end() ? nullptr : &it->second;
}

void SpareKeyPlaces::keepOnly(const std::function<bool(int, const SpareKey&)>& holdsOurs) {
  std::erase_if(keys_, [&](const auto& entry) { return !holdsOurs(entry.first, entry.second); });
}

std::optional<SparePlace> SpareKeyPlaces::placeOf(unsigned long keysym, int levels) const {
  for (const auto& [keycode, key] : keys_) {
    for (int level = 0; level < levels; ++level) {
      if (key.keysyms[level] == keysym) return SparePlace{keycode, level};
    }
  }
  return std::nullopt;
}

unsigned long SpareKeyPlaces::holder(SparePlace place) const {
  const SpareKey* held = key(place.keycode);
  return held == nullptr ? 0 : held->keysyms[place.level];
}

void SpareKeyPlaces::give(SparePlace place, unsigned long keysym, const SpareKey& before) {
  auto entry = keys_.find(place.keycode);
  if (entry == keys_.end()) {
    SpareKey fresh;
    fresh.typeIndex = before.typeIndex;
    fresh.groupInfo = before.groupInfo;
    fresh.width = before.width;
    entry = keys_.emplace(place.keycode, fresh).first;
  }
  entry->second.keysyms[place.level] = keysym;
  entry->second.strokes[place.level].clear();
}

void SpareKeyPlaces::noteStroke(SparePlace place, SteadyClock::time_point at, ClientPing ping) {
  auto it = keys_.find(place.keycode);
  if (it == keys_.end()) return;
  auto& strokes = it->second.strokes[place.level];
  auto same = std::find_if(strokes.begin(), strokes.end(),
                           [&](const ClientStroke& stroke) { return stroke.ping.window == ping.window; });
  if (same == strokes.end()) {
    strokes.push_back({ping, at});
  } else {
    *same = {ping, at};
  }
}

SpareKeyPlaces::Tier SpareKeyPlaces::strokeTier(const ClientStroke& stroke, unsigned long client,
                                                SteadyClock::time_point now, PingAnswers* answers) const {
  if (stroke.at == SteadyClock::time_point{} || (answers != nullptr && answers->read(stroke.ping))) return Tier::now;
  // Unread: the text's own client is waited for; another's strokes, and
  // those of a client that cannot say, are not to be given another character.
  if (answers == nullptr || stroke.ping.window == 0 || stroke.ping.window != client) return Tier::held;
  return now < stroke.at + waits_.answerWait ? Tier::answerPending : Tier::silent;
}

SpareKeyPlaces::Tier SpareKeyPlaces::tier(SparePlace place, unsigned long client, SteadyClock::time_point now,
                                          PingAnswers* answers) const {
  const SpareKey* held = key(place.keycode);
  Tier worst = Tier::now;
  if (held == nullptr || held->keysyms[place.level] == 0) return worst;
  for (const ClientStroke& stroke : held->strokes[place.level]) {
    worst = std::max(worst, strokeTier(stroke, client, now, answers));
  }
  return worst;
}

SpareKeyPlaces::Wait SpareKeyPlaces::awaitAnswer(const ClientStroke& stroke, unsigned long client,
                                                 PingAnswers* answers, const std::stop_token& stop) const {
  const Tier soon = strokeTier(stroke, client, SteadyClock::now(), answers);
  if (soon == Tier::now) return Wait::ready;
  if (soon == Tier::held) return Wait::held;
  // The text's own client is waited for while it keeps the focus: one that
  // lost it (the user went on to another window) gets no more keys.
  const auto deadline = stroke.at + waits_.answerWait;
  for (;;) {
    answers->await(stroke.ping, std::min(deadline, SteadyClock::now() + waits_.focusCheck), stop);
    if (stop.stop_requested()) return Wait::stopped;
    if (answers->read(stroke.ping)) return Wait::ready;
    if (SteadyClock::now() >= deadline) return Wait::silent;
    if (!answers->hasFocus(stroke.ping.window)) return Wait::left;
  }
}

SpareKeyPlaces::Wait SpareKeyPlaces::awaitReusable(SparePlace place, unsigned long client, PingAnswers* answers,
                                                   const std::stop_token& stop) const {
  const SpareKey* held = key(place.keycode);
  if (held == nullptr || held->keysyms[place.level] == 0) return Wait::ready;
  const std::vector<ClientStroke> strokes = held->strokes[place.level];
  for (const ClientStroke& stroke : strokes) {
    if (const Wait waited = awaitAnswer(stroke, client, answers, stop); waited != Wait::ready) return waited;
  }
  return Wait::ready;
}

SpareKeyPlaces::Wait SpareKeyPlaces::awaitRead(ClientPing ping, SteadyClock::time_point lastStroke,
                                               PingAnswers* answers, const std::stop_token& stop) const {
  // A client that cannot say has had its keys sent: the text counts as typed.
  if (ping.window == 0 || answers == nullptr) return Wait::ready;
  return awaitAnswer({ping, lastStroke}, ping.window, answers, stop);
}

std::set<SparePlace> SpareKeyPlaces::unreadBy(unsigned long client, SteadyClock::time_point now,
                                              PingAnswers* answers) const {
  std::set<SparePlace> unread;
  for (const auto& [keycode, held] : keys_) {
    for (int level = 0; level < 2; ++level) {
      for (const ClientStroke& stroke : held.strokes[level]) {
        if (stroke.ping.window == client && strokeTier(stroke, client, now, answers) != Tier::now) {
          unread.insert({keycode, level});
        }
      }
    }
  }
  return unread;
}

bool SpareKeyPlaces::keepsUnsettled(const ClientStroke& stroke, SteadyClock::time_point now,
                                    PingAnswers* answers) const {
  // A client that can say is waited for however long it is silent; one that
  // cannot is taken to have read once typing has been idle.
  return stroke.ping.window != 0 && strokeTier(stroke, stroke.ping.window, now, answers) != Tier::now;
}

std::vector<int> SpareKeyPlaces::settledKeys(SteadyClock::time_point now, PingAnswers* answers) const {
  std::vector<int> settled;
  for (const auto& [keycode, held] : keys_) {
    bool read = true;
    for (int level = 0; level < 2 && read; ++level) {
      for (const ClientStroke& stroke : held.strokes[level]) read = read && !keepsUnsettled(stroke, now, answers);
    }
    if (read) settled.push_back(keycode);
  }
  return settled;
}

std::optional<ClientPing> SpareKeyPlaces::awaitedPing(SteadyClock::time_point now, PingAnswers* answers) const {
  for (const auto& [keycode, held] : keys_) {
    for (const auto& strokes : held.strokes) {
      for (const ClientStroke& stroke : strokes) {
        if (keepsUnsettled(stroke, now, answers)) return stroke.ping;
      }
    }
  }
  return std::nullopt;
}

std::size_t SpareKeyPlaces::reserved(std::size_t places) {
  if (places < 8) return 0;
  return std::max<std::size_t>(2, places / 16);
}

std::optional<SparePlace> SpareKeyPlaces::placeFor(const std::vector<SparePlace>& candidates,
                                                   const std::set<SparePlace>& taken,
                                                   const std::function<std::size_t(unsigned long)>& neededAgainAt,
                                                   unsigned long client, SteadyClock::time_point now,
                                                   PingAnswers* answers) const {
  // The client's share: the places it has not read, with those the run
  // types with, stay below it, or it reuses its own.
  const std::set<SparePlace> unread = unreadBy(client, now, answers);
  std::size_t held = unread.size();
  for (const SparePlace& place : taken) held += unread.contains(place) ? 0 : 1;
  const bool mayGrow = held < candidates.size() - reserved(candidates.size());

  std::optional<SparePlace> best;
  std::tuple<Tier, long long> bestRank{};
  for (const SparePlace& place : candidates) {
    if (taken.contains(place)) continue;
    const SpareKey* ours = key(place.keycode);
    if (place.level == 1 && (ours == nullptr || ours->keysyms[0] == 0)) continue;
    if (!mayGrow && !unread.contains(place)) continue;
    const Tier soon = tier(place, client, now, answers);
    if (soon == Tier::held) continue;
    const unsigned long holding = holder(place);
    // A free place ranks before any taken one, however late that one's
    // character is needed again.
    const long long needed =
        holding == 0 ? std::numeric_limits<long long>::min() : -static_cast<long long>(neededAgainAt(holding));
    const auto rank = std::make_tuple(soon, needed);
    if (!best || rank < bestRank) {
      best = place;
      bestRank = rank;
    }
    if (holding == 0) break;  // a free place: nothing better
  }
  return best;
}

void SpareKeyPlaces::awaitHeld(const std::vector<SparePlace>& candidates, unsigned long client,
                               SteadyClock::time_point deadline, PingAnswers* answers,
                               const std::stop_token& stop) const {
  const auto until = std::min(deadline, SteadyClock::now() + kHeldCheck);
  if (answers != nullptr) {
    for (const SparePlace& place : candidates) {
      const SpareKey* held = key(place.keycode);
      if (held == nullptr) continue;
      for (const ClientStroke& stroke : held->strokes[place.level]) {
        if (stroke.ping.window == 0 || strokeTier(stroke, client, SteadyClock::now(), answers) != Tier::held) continue;
        answers->await(stroke.ping, until, stop);
        return;
      }
    }
  }
  sleepUnlessStopped(until, stop);
}

std::optional<int> SpareKeyPlaces::keyFor(const std::vector<int>& keycodes, unsigned long client,
                                          SteadyClock::time_point now, PingAnswers* answers) const {
  auto rank = [&](int keycode) {
    const SparePlace first{keycode, 0}, second{keycode, 1};
    return std::make_tuple(key(keycode) != nullptr,
                           std::max(tier(first, client, now, answers), tier(second, client, now, answers)));
  };
  std::optional<int> best;
  for (int keycode : keycodes) {
    if (std::get<1>(rank(keycode)) == Tier::held) continue;
    if (!best || rank(keycode) < rank(*best)) best = keycode;
  }
  return best;
}

}  // namespace qmz
