#include "http/detail/ServerCore.hpp"

#include <tuple>

namespace qmz::detail {

std::int64_t ConnectionActivity::now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool ConnectionActivity::beginRequest() {
  int expected = idle;
  if (state_.compare_exchange_strong(expected, active)) return true;
  return expected == active;
}

void ConnectionActivity::endRequest() {
  idleSince_.store(now());
  int expected = active;
  state_.compare_exchange_strong(expected, idle);
}

void ConnectionActivity::upgrade() {
  // The upgrade request made it active; from here endRequest() is never
  // called, so only trust() pins it.
  upgraded_.store(true);
  if (trusted_.load()) return;
  idleSince_.store(now());
  int expected = active;
  state_.compare_exchange_strong(expected, idle);
  // A trust() that came meanwhile found it active and left it so; pin now.
  if (trusted_.load()) {
    expected = idle;
    state_.compare_exchange_strong(expected, active);
  }
}

void ConnectionActivity::trust() {
  trusted_.store(true);
  if (!upgraded_.load()) return;
  int expected = idle;
  state_.compare_exchange_strong(expected, active);
}

bool ConnectionActivity::tryEvict() {
  int expected = idle;
  return state_.compare_exchange_strong(expected, evicted);
}

std::optional<ConnectionRegistry::Admission> ConnectionRegistry::admit(
    std::weak_ptr<LiveConnection> connection, const std::string& address, bool* roomSoon) {
  if (roomSoon != nullptr) *roomSoon = false;
  std::shared_ptr<LiveConnection> victim;
  Admission admission{0, std::make_shared<ConnectionActivity>()};
  {
    std::lock_guard lock(mutex_);
    auto mine = places_.find(address);
    const std::size_t held = mine == places_.end() ? 0 : mine->second;
    if (held >= maxPerAddress_) return std::nullopt;
    // Tried again when a connection picked turns busy at the same moment.
    while (placesHeld_ >= maxConnections_) {
      Entry* best = nullptr;
      // (untrusted, places of its address, -idle since)
      std::tuple<bool, std::size_t, std::int64_t> bestRank{};
      bool untrustedBusy = false;  // one that could make room once its handler is done
      for (auto& [id, entry] : open_) {
        if (!entry.holdsPlace || entry.address == address) continue;
        const std::size_t theirs = places_[entry.address];
        // Room is made only where it leaves the other address no fewer
        // than the newcomer's (see the class comment); an address that
        // holds nothing yet gets in wherever another holds any.
        if (theirs < held + (held == 0 ? 1 : 2)) continue;
        const bool trusted = entry.activity->trusted_.load();
        if (entry.activity->state_.load() != ConnectionActivity::idle) {
          // A WebSocket stays active; any other is done with its handler soon.
          if (!entry.activity->upgraded_.load()) {
            untrustedBusy = untrustedBusy || !trusted;
            if (roomSoon != nullptr) *roomSoon = true;
          }
          continue;
        }
        std::tuple<bool, std::size_t, std::int64_t> rank{!trusted, theirs,
                                                         -entry.activity->idleSince_.load()};
        if (best == nullptr || rank > bestRank) {
          best = &entry;
          bestRank = rank;
        }
      }
      // A phone's connection is never cut while the crowd's are only busy
      // for a moment: the newcomer is refused and tries again.
      if (best == nullptr || (std::get<0>(bestRank) == false && untrustedBusy)) return std::nullopt;
      if (!best->activity->tryEvict()) continue;
      releasePlaceLocked(*best);
      victim = best->connection.lock();
    }
    admission.id = nextId_++;
    open_.emplace(admission.id, Entry{std::move(connection), address, admission.activity});
    ++places_[address];
    ++placesHeld_;
  }
  if (victim) victim->forceClose();
  return admission;
}

void ConnectionRegistry::handOver(std::uint64_t id, std::weak_ptr<LiveConnection> connection) {
  std::lock_guard lock(mutex_);
  auto found = open_.find(id);
  if (found == open_.end()) return;
  found->second.connection = std::move(connection);
  found->second.activity->upgrade();
}

void ConnectionRegistry::releasePlaceLocked(Entry& entry) {
  if (!entry.holdsPlace) return;
  entry.holdsPlace = false;
  auto held = places_.find(entry.address);
  if (held != places_.end() && --held->second == 0) places_.erase(held);
  --placesHeld_;
}

void ConnectionRegistry::remove(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    auto found = open_.find(id);
    if (found == open_.end()) return;
    releasePlaceLocked(found->second);
    open_.erase(found);
  }
  changed_.notify_all();
}

std::vector<std::shared_ptr<LiveConnection>> ConnectionRegistry::live() {
  std::vector<std::shared_ptr<LiveConnection>> result;
  std::lock_guard lock(mutex_);
  for (auto& [id, entry] : open_) {
    if (auto connection = entry.connection.lock()) result.push_back(std::move(connection));
  }
  return result;
}

std::size_t ConnectionRegistry::size() {
  std::lock_guard lock(mutex_);
  return placesHeld_;
}

std::size_t ConnectionRegistry::sizeFor(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto found = places_.find(address);
  return found == places_.end() ? 0 : found->second;
}

bool ConnectionRegistry::waitUntilEmpty(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] {
    for (auto& [id, entry] : open_) {
      if (!entry.connection.expired()) return false;
    }
    return true;
  });
}

void HandshakeTurns::enter(const std::string& address, std::function<void()> start) {
  {
    std::lock_guard lock(mutex_);
    Turns& turns = byAddress_[address];
    if (turns.running >= perAddress_) {
      turns.waiting.push_back(std::move(start));
      return;
    }
    ++turns.running;
  }
  start();
}

void HandshakeTurns::leave(const std::string& address) {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    auto found = byAddress_.find(address);
    if (found == byAddress_.end()) return;
    Turns& turns = found->second;
    if (!turns.waiting.empty()) {
      next = std::move(turns.waiting.front());  // takes over the turn
      turns.waiting.pop_front();
    } else if (--turns.running == 0) {
      byAddress_.erase(found);
    }
  }
  if (next) next();
}

void HandshakeTurns::clear() {
  std::map<std::string, Turns> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(byAddress_);
  }
  // Destroyed outside the lock: a start holds its connection.
}

}  // namespace qmz::detail
