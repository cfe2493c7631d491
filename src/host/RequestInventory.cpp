/*
 * Answers pairing inventories from live interfaces with cached reverse names: cachedName() returns
 * the stored name at once and queues at most one background refresh() per address when the answer
 * is missing or stale, and refresh() stores the result under the same mutex.
 */
#include "host/RequestInventory.hpp"

namespace qmz {

// Uses new because the constructor is private; shared ownership is what lets weak_from_this() in
// cachedName() work.
std::shared_ptr<RequestInventory> RequestInventory::make(Executor& background, NetworkInfo::InterfaceSource interfaces,
                                                         NetworkInfo::ReverseResolver resolver, const Clock& clock) {
  return std::shared_ptr<RequestInventory>(
      new RequestInventory(background, std::move(interfaces), std::move(resolver), clock));
}

RequestInventory::RequestInventory(Executor& background, NetworkInfo::InterfaceSource interfaces,
                                   NetworkInfo::ReverseResolver resolver, const Clock& clock)
    : background_(background), interfaces_(std::move(interfaces)), resolver_(std::move(resolver)), clock_(clock) {}

std::optional<NetworkInfo::PairingEndpointInventory> RequestInventory::current() {
  return NetworkInfo::pairingEndpointInventory(
      interfaces_, [this](const std::string& ipv4) { return cachedName(ipv4); });
}

std::optional<std::string> RequestInventory::cachedName(const std::string& ipv4) {
  bool schedule = false;
  std::optional<std::string> name;
  {
    std::lock_guard lock(mutex_);
    // Past 16 entries an unseen address empties the whole cache, bounding its size; the names it
    // held are looked up again.
    if (entries_.size() > 16 && !entries_.contains(ipv4)) entries_.clear();  // addresses come and go
    Entry& entry = entries_[ipv4];
    name = entry.name;
    const bool stale = !entry.answeredAt || clock_.now() - *entry.answeredAt >= refreshAfter;
    if (stale && !entry.refreshing) {
      entry.refreshing = true;
      schedule = true;
    }
  }
  if (schedule) {
    // The task holds only a weak pointer, so a queued lookup never keeps the inventory alive and
    // is skipped once it is gone.
    std::weak_ptr<RequestInventory> weak = weak_from_this();
    background_.post([weak, ipv4] {
      if (auto self = weak.lock()) self->refresh(ipv4);
    });
  }
  return name;
}

void RequestInventory::refresh(const std::string& ipv4) {
  auto name = NetworkInfo::reverseDNSLookup(ipv4, NetworkInfo::reverseLookupTimeout, resolver_);
  std::lock_guard lock(mutex_);
  Entry& entry = entries_[ipv4];
  entry.name = std::move(name);
  entry.answeredAt = clock_.now();
  entry.refreshing = false;
}

}  // namespace qmz
