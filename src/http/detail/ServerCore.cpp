#include "http/detail/ServerCore.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <tuple>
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
  // called: the socket waits on its client like any idle connection.
  upgraded_.store(true);
  asked_.store(true);
  idleSince_.store(now());
  int expected = active;
  state_.compare_exchange_strong(expected, idle);
}

void ConnectionActivity::willClose() { closing_.store(true); }

bool ConnectionActivity::tryEvict() {
  int expected = idle;
  return state_.compare_exchange_strong(expected, evicted);
}

namespace {

/// How long a connection whose first request was not read yet keeps its
/// place: its TLS handshake, or a request on its way or waiting to be read
/// on a busy server. Short, since a newcomer waits that long at most.
constexpr std::int64_t kFreshForNs = std::int64_t{500} * 1000 * 1000;

/// Evicted connections whose close has not run yet, beyond which no more
/// are evicted for the moment.
constexpr std::size_t kClosesUnderWay = 64;

}  // namespace

std::optional<ConnectionRegistry::Admission> ConnectionRegistry::admit(
    std::weak_ptr<LiveConnection> connection, const std::string& address, bool* roomSoon,
    std::shared_ptr<ClientWait> wait) {
  if (roomSoon != nullptr) *roomSoon = false;
  std::shared_ptr<LiveConnection> victim;
  Admission admission{0, std::make_shared<ConnectionActivity>()};
  // Whose turn a connection waits for is asked of the kernel outside the
  // lock; the one picked so gives its place only if it still may, else the
  // order is made again.
  std::optional<std::uint64_t> picked;
  for (;;) {
    std::vector<Candidate> order;
    {
      std::lock_guard lock(mutex_);
      if (placesHeld_ < maxConnections_ || (picked && evictLocked(*picked, victim))) {
        admission.id = nextId_++;
        Entry entry;
        entry.connection = std::move(connection);
        entry.address = address;
        entry.activity = admission.activity;
        entry.wait = wait;
        open_.emplace(admission.id, std::move(entry));
        ++places_[address];
        ++placesHeld_;
        break;
      }
      // An evicted connection lets go of its descriptor only once its strand
      // has run: with many such closes under way the newcomer waits for
      // them rather than adding one more.
      if (open_.size() - placesHeld_ >= kClosesUnderWay) {
        if (roomSoon != nullptr) *roomSoon = true;
        return std::nullopt;
      }
      auto mine = places_.find(address);
      order = victimOrderLocked(address, mine == places_.end() ? 0 : mine->second, roomSoon);
    }
    if (order.empty()) return std::nullopt;
    picked = pickVictim(order, roomSoon != nullptr && *roomSoon);
    if (!picked) return std::nullopt;
  }
  if (wait) wait->begin();
  if (victim) victim->forceClose();
  return admission;
}

bool ConnectionRegistry::evictLocked(std::uint64_t id, std::shared_ptr<LiveConnection>& victim) {
  auto found = open_.find(id);
  if (found == open_.end() || !found->second.holdsPlace || !found->second.activity->tryEvict()) return false;
  releasePlaceLocked(found->second);
  victim = found->second.connection.lock();
  return true;
}

std::optional<std::uint64_t> ConnectionRegistry::pickVictim(const std::vector<Candidate>& order, bool canWait) {
  // Down the order, as far as the first whose client has sent nothing the
  // server has not read: most often the first.
  const Candidate* owed = nullptr;  // the one to go when the server owes every one a step
  for (const Candidate& candidate : order) {
    if (!candidate.serverTurn && (!candidate.wait || !candidate.wait->messageUnread())) return candidate.id;
    if (owed == nullptr || std::tie(candidate.tier, candidate.age) > std::tie(owed->tier, owed->age)) {
      owed = &candidate;
    }
  }
  // The server is busy with each one only for a moment, like a running
  // handler: a newcomer that can wait for a place waits.
  if (canWait) return std::nullopt;
  return owed->id;
}

std::set<const ConnectionRegistry::Entry*> ConnectionRegistry::keptLocked() const {
  // By what vouched for them: a session's end flag (none: the token).
  std::map<const std::atomic<bool>*, std::vector<const Entry*>> byVouch;
  for (const auto& [id, entry] : open_) {
    if (entry.holdsPlace && entry.vouched && (!entry.vouchEnded || !entry.vouchEnded->load())) {
      byVouch[entry.vouchEnded.get()].push_back(&entry);
    }
  }
  std::set<const Entry*> kept;
  for (auto& [vouch, entries] : byVouch) {
    // Those it uses stay: the running ones and its sockets (an event
    // socket is in use while it is open), then the latest idle.
    const auto lastUsed = [](const Entry* entry) {
      const bool inUse =
          entry->activity->state_.load() == ConnectionActivity::active || entry->activity->upgraded_.load();
      return std::pair(inUse, entry->activity->idleSince_.load());
    };
    if (entries.size() > maxPerAddress_) {
      std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(maxPerAddress_),
                       entries.end(), [&](const Entry* a, const Entry* b) { return lastUsed(a) > lastUsed(b); });
      entries.resize(maxPerAddress_);
    }
    kept.insert(entries.begin(), entries.end());
  }
  return kept;
}

std::vector<ConnectionRegistry::Candidate> ConnectionRegistry::victimOrderLocked(const std::string& address,
                                                                                std::size_t held, bool* roomSoon) {
  // Full, so others want places too: an address at its share makes room
  // from its own connections only.
  const bool atShare = !sharedAddress_ && held >= maxPerAddress_;
  // (past its grace, closes after its answer, places of its address): the
  // greatest goes first. One that closes is gone in a moment anyway, while
  // one never asked may be a handshake that a busy server has not finished
  // within the grace. Before all these, one that waits on its client goes
  // before one that waits on the server; then, alike in these, the one that
  // waited on its client the longest (see ClientWait), or of those that
  // wait on the server the longest-admitted.
  std::vector<Candidate> candidates;
  // A connection that closes after its answer frees its place in a moment,
  // whoever holds it.
  if (roomSoon != nullptr && closingLocked()) *roomSoon = true;
  const std::int64_t now = ConnectionActivity::now();
  const std::set<const Entry*> kept = keptLocked();
  // Between addresses only the places that may change hands count: a kept
  // one is never taken back.
  std::map<std::string_view, std::size_t> loose;
  if (!atShare && !sharedAddress_) {
    for (const auto& [id, entry] : open_) {
      if (entry.holdsPlace && kept.count(&entry) == 0) ++loose[entry.address];
    }
  }
  const std::size_t mine = loose.count(address) != 0 ? loose[address] : 0;
  for (auto& [id, entry] : open_) {
    if (!entry.holdsPlace || kept.count(&entry) != 0) continue;
    std::size_t theirs = 0;
    const bool own = sharedAddress_ || entry.address == address;
    if (atShare) {
      if (!own) continue;
    } else if (!sharedAddress_) {
      theirs = loose[entry.address];
      // See the class comment; an address that holds nothing loose gets in
      // wherever another holds any.
      if (theirs < mine + (mine == 0 ? 1 : 2)) continue;
    }
    if (entry.activity->state_.load() != ConnectionActivity::idle) {
      // Its handler is done soon.
      if (roomSoon != nullptr) *roomSoon = true;
      continue;
    }
    const bool fresh = !entry.activity->asked_.load() && now - entry.activity->admittedAt_ < kFreshForNs;
    if (fresh && !own && places_.find(entry.address)->second <= maxPerAddress_) {
      // Its handshake or its first request is likely under way.
      if (roomSoon != nullptr) *roomSoon = true;
      continue;
    }
    // One that was asked is ranked by how long it is idle since its last
    // answer, whatever its client sent since (the rest of a request, or its
    // close once answered).
    const std::int64_t idle = now - entry.activity->idleSince_.load();
    Candidate candidate{id, nullptr, {!fresh, entry.activity->closing_.load(), theirs}, false, idle, idle};
    if (!entry.activity->asked_.load()) {
      candidate.wait = entry.wait;
      // Between its reads the server is busy with what it read: a handshake
      // step, or a request it has not got through.
      candidate.serverTurn = entry.wait && !entry.wait->waiting();
      candidate.waited = entry.wait ? entry.wait->waited(now) : now - entry.activity->admittedAt_;
      candidate.age = now - entry.activity->admittedAt_;
    }
    candidates.push_back(candidate);
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.serverTurn != b.serverTurn) return !a.serverTurn;
    if (a.tier != b.tier) return a.tier > b.tier;
    return a.serverTurn ? a.age > b.age : a.waited > b.waited;
  });
  return candidates;
}

bool ConnectionRegistry::closingLocked() const {
  for (const auto& [id, entry] : open_) {
    if (entry.holdsPlace && entry.activity->closing_.load()) return true;
  }
  return false;
}

void ConnectionRegistry::vouch(std::uint64_t id, std::shared_ptr<const std::atomic<bool>> ended) {
  std::lock_guard lock(mutex_);
  auto found = open_.find(id);
  if (found == open_.end()) return;
  // The latest request's proof counts: a later session's, or none.
  found->second.vouched = true;
  found->second.vouchEnded = std::move(ended);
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
