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
  entry->second.lastStroke[place.level] = {};
  entry->second.ping[place.level] = {};
}

void SpareKeyPlaces::noteStroke(SparePlace place, SteadyClock::time_point at, ClientPing ping) {
  if (auto it = keys_.find(place.keycode); it != keys_.end()) {
    it->second.lastStroke[place.level] = at;
    it->second.ping[place.level] = ping;
  }
}

SpareKeyPlaces::Tier SpareKeyPlaces::tier(SparePlace place, SteadyClock::time_point now, PingAnswers* answers) const {
  const SpareKey* held = key(place.keycode);
  const int level = place.level;
  if (held == nullptr || held->keysyms[level] == 0 || held->lastStroke[level] == SteadyClock::time_point{}) {
    return Tier::now;
  }
  const ClientPing& ping = held->ping[level];
  if (ping.window != 0 && answers != nullptr) {
    if (answers->answered(ping)) return Tier::now;
    if (answers->answersPings(ping.window)) {
      return now < held->lastStroke[level] + waits_.answerWait ? Tier::answerPending : Tier::silent;
    }
  }
  return now >= held->lastStroke[level] + waits_.reuseAfter ? Tier::now : Tier::later;
}

SteadyClock::time_point SpareKeyPlaces::timeReady(SparePlace place) const {
  const SpareKey* held = key(place.keycode);
  return held == nullptr ? SteadyClock::time_point{} : held->lastStroke[place.level] + waits_.reuseAfter;
}

SpareKeyPlaces::Wait SpareKeyPlaces::awaitReusable(SparePlace place, PingAnswers* answers,
                                                   const std::stop_token& stop) const {
  const SpareKey* held = key(place.keycode);
  const int level = place.level;
  if (held == nullptr || held->keysyms[level] == 0 || held->lastStroke[level] == SteadyClock::time_point{}) {
    return Wait::ready;
  }
  const ClientPing& ping = held->ping[level];
  const SteadyClock::time_point stroke = held->lastStroke[level];
  if (ping.window == 0 || answers == nullptr) {
    return sleepUnlessStopped(stroke + waits_.reuseAfter, stop) ? Wait::ready : Wait::stopped;
  }
  // A client not known to answer yet may answer an earlier ping while we
  // wait: from then on it is waited for as one known to answer.
  bool known = answers->answersPings(ping.window);
  for (;;) {
    answers->await(ping, stroke + (known ? waits_.answerWait : waits_.reuseAfter), stop);
    if (stop.stop_requested()) return Wait::stopped;
    if (answers->answered(ping)) return Wait::ready;
    if (known) return Wait::silent;
    known = answers->answersPings(ping.window);
    if (!known) return Wait::ready;
  }
}

bool SpareKeyPlaces::answerAwaited(SteadyClock::time_point now, PingAnswers* answers) const {
  for (const auto& [keycode, held] : keys_) {
    for (int level = 0; level < 2; ++level) {
      if (tier({keycode, level}, now, answers) == Tier::answerPending) return true;
    }
  }
  return false;
}

std::optional<SparePlace> SpareKeyPlaces::placeFor(const std::vector<SparePlace>& candidates,
                                                   const std::set<SparePlace>& taken,
                                                   const std::function<std::size_t(unsigned long)>& neededAgainAt,
                                                   SteadyClock::time_point now, PingAnswers* answers) const {
  std::optional<SparePlace> best;
  std::tuple<Tier, SteadyClock::time_point, long long> bestRank{};
  for (const SparePlace& place : candidates) {
    if (taken.contains(place)) continue;
    const SpareKey* held = key(place.keycode);
    if (place.level == 1 && (held == nullptr || held->keysyms[0] == 0)) continue;
    const Tier soon = tier(place, now, answers);
    const unsigned long holding = holder(place);
    const SteadyClock::time_point ready = soon == Tier::later ? timeReady(place) : SteadyClock::time_point{};
    // A free place ranks before any taken one, however late that one's
    // character is needed again.
    const long long needed =
        holding == 0 ? std::numeric_limits<long long>::min() : -static_cast<long long>(neededAgainAt(holding));
    const auto rank = std::make_tuple(soon, ready, needed);
    if (!best || rank < bestRank) {
      best = place;
      bestRank = rank;
    }
    if (holding == 0) break;  // a free place: nothing better
  }
  return best;
}

std::optional<int> SpareKeyPlaces::keyFor(const std::vector<int>& keycodes, SteadyClock::time_point now,
                                          PingAnswers* answers) const {
  auto rank = [&](int keycode) {
    const SparePlace first{keycode, 0}, second{keycode, 1};
    return std::make_tuple(key(keycode) != nullptr, std::max(tier(first, now, answers), tier(second, now, answers)),
                           std::max(timeReady(first), timeReady(second)));
  };
  std::optional<int> best;
  for (int keycode : keycodes) {
    if (!best || rank(keycode) < rank(*best)) best = keycode;
  }
  return best;
}

}  // namespace qmz
