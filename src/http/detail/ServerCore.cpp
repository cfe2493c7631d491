#include "http/detail/ServerCore.hpp"

#include <algorithm>
#include <utility>

namespace qmz::detail {

std::int64_t ConnectionActivity::now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool ConnectionActivity::beginRequest() {
  asked_.store(true);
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
  asked_.store(true);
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

void ConnectionActivity::willClose() { closing_.store(true); }

bool ConnectionActivity::tryEvict() {
  int expected = idle;
  return state_.compare_exchange_strong(expected, evicted);
}

namespace {

/// How long an address that proved a session counts as a phone's once it
/// holds no trusted connection any more (its app went to the background),
/// and how many such addresses are remembered.
constexpr std::int64_t kProvenForNs = std::int64_t{10} * 60 * 1000 * 1000 * 1000;
constexpr std::size_t kMaxProven = 64;
/// How long a connection whose first request was not read yet keeps its
/// place on a loopback server: a local client sends it at once, but a busy
/// server may read it late; short, since a newcomer waits that long at most.
constexpr std::int64_t kAskingForNs = std::int64_t{500} * 1000 * 1000;

}  // namespace

std::optional<ConnectionRegistry::Admission> ConnectionRegistry::admit(
    std::weak_ptr<LiveConnection> connection, const std::string& address, bool* roomSoon) {
  if (roomSoon != nullptr) *roomSoon = false;
  std::shared_ptr<LiveConnection> victim;
  Admission admission{0, std::make_shared<ConnectionActivity>()};
  {
    std::lock_guard lock(mutex_);
    auto mine = places_.find(address);
    const std::size_t held = mine == places_.end() ? 0 : mine->second;
    // Tried again when a connection picked turns busy at the same moment.
    while (placesHeld_ >= maxConnections_) {
      // Full: other addresses may want places too, so the share binds, but
      // not a phone's. A place that a closing connection frees in a moment
      // goes to whoever asks then: one address alone is often that far
      // ahead of the closes its own requests caused.
      if (!sharedAddress_ && held >= maxPerAddress_ && provenLocked().count(address) == 0) {
        if (roomSoon != nullptr) *roomSoon = closingLocked();
        return std::nullopt;
      }
      Entry* chosen = victimLocked(address, held, roomSoon);
      if (chosen == nullptr) return std::nullopt;
      if (!chosen->activity->tryEvict()) continue;
      releasePlaceLocked(*chosen);
      victim = chosen->connection.lock();
    }
    admission.id = nextId_++;
    open_.emplace(admission.id, Entry{std::move(connection), address, admission.activity});
    ++places_[address];
    ++placesHeld_;
  }
  if (victim) victim->forceClose();
  return admission;
}

ConnectionRegistry::Entry* ConnectionRegistry::victimLocked(const std::string& address,
                                                             std::size_t held, bool* roomSoon) {
  const std::set<std::string> proven = sharedAddress_ ? std::set<std::string>{} : provenLocked();
  const bool phone = proven.count(address) != 0;
  Entry* best = nullptr;
  std::pair<std::size_t, std::int64_t> bestRank{};  // (places of its address, -idle since)
  // A connection that closes after its answer frees its place in a moment,
  // whoever holds it.
  if (roomSoon != nullptr && closingLocked()) *roomSoon = true;
  const std::int64_t now = ConnectionActivity::now();
  for (auto& [id, entry] : open_) {
    if (!entry.holdsPlace || entry.activity->trusted_.load()) continue;
    std::size_t theirs = 0;
    if (sharedAddress_ && !entry.activity->asked_.load() &&
        now - entry.activity->admittedAt_ < kAskingForNs) {
      // Its first request is likely on its way or waits to be read.
      if (roomSoon != nullptr) *roomSoon = true;
      continue;
    }
    if (!sharedAddress_) {
      if (entry.address == address || proven.count(entry.address) != 0) continue;
      theirs = places_[entry.address];
      // See the class comment; an address that holds nothing yet gets in
      // wherever another holds any.
      if (!phone && theirs < held + (held == 0 ? 1 : 2)) continue;
    }
    if (entry.activity->state_.load() != ConnectionActivity::idle) {
      // An untrusted WebSocket is idle; any other connection is done with
      // its handler soon.
      if (roomSoon != nullptr && !entry.activity->upgraded_.load()) *roomSoon = true;
      continue;
    }
    const std::pair<std::size_t, std::int64_t> rank{theirs, -entry.activity->idleSince_.load()};
    if (best == nullptr || rank > bestRank) {
      best = &entry;
      bestRank = rank;
    }
  }
  return best;
}

bool ConnectionRegistry::closingLocked() const {
  for (const auto& [id, entry] : open_) {
    if (entry.holdsPlace && entry.activity->closing_.load()) return true;
  }
  return false;
}

std::set<std::string> ConnectionRegistry::provenLocked() {
  std::set<std::string> proven;
  const std::int64_t now = ConnectionActivity::now();
  for (auto it = provenAt_.begin(); it != provenAt_.end();) {
    if (now - it->second > kProvenForNs) {
      it = provenAt_.erase(it);
      continue;
    }
    proven.insert(it->first);
    ++it;
  }
  for (auto& [id, entry] : open_) {
    if (entry.holdsPlace && entry.activity->trusted_.load()) proven.insert(entry.address);
  }
  return proven;
}

void ConnectionRegistry::vouch(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto found = open_.find(id);
  if (found == open_.end()) return;
  found->second.activity->trust();
  if (sharedAddress_) return;
  const std::string& address = found->second.address;
  if (provenAt_.size() >= kMaxProven && provenAt_.count(address) == 0) {
    auto oldest = std::min_element(provenAt_.begin(), provenAt_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    provenAt_.erase(oldest);
  }
  provenAt_[address] = ConnectionActivity::now();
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
    // The turns bind only while another address handshakes too.
    if (turns.running >= perAddress_ && byAddress_.size() > 1) {
      turns.waiting.push_back(std::move(start));
      return;
    }
    ++turns.running;
  }
  start();
}

void HandshakeTurns::leave(const std::string& address) {
  std::vector<std::function<void()>> next;
  {
    std::lock_guard lock(mutex_);
    auto found = byAddress_.find(address);
    if (found == byAddress_.end()) return;
    Turns& turns = found->second;
    if (!turns.waiting.empty()) {
      next.push_back(std::move(turns.waiting.front()));  // takes over the turn
      turns.waiting.pop_front();
    } else if (--turns.running == 0) {
      byAddress_.erase(found);
    }
    // An address left alone needs no turns: whatever it has waiting starts.
    if (byAddress_.size() == 1) {
      Turns& alone = byAddress_.begin()->second;
      for (auto& start : alone.waiting) next.push_back(std::move(start));
      alone.running += alone.waiting.size();
      alone.waiting.clear();
    }
  }
  for (auto& start : next) start();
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
