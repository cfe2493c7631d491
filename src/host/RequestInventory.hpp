#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Clock.hpp"
#include "base/Executor.hpp"
#include "network/NetworkInfo.hpp"

namespace qmz {

/// The endpoint inventory as request handlers read it: the addresses are
/// read from the interfaces on every call (cheap), but the reverse name of
/// the mesh-VPN address, a lookup of up to 3 seconds, is answered from the
/// last lookup and refreshed in the background. A worker thread of a server
/// therefore never waits for the resolver; the first request after a new VPN
/// address appears answers without its name.
class RequestInventory : public std::enable_shared_from_this<RequestInventory> {
 public:
  /// A name older than this is looked up again (the answer stays in use
  /// until the new one arrives).
  static constexpr std::chrono::seconds refreshAfter{60};

  /// Lookups run on `background` (a serial executor of the caller's);
  /// `resolver` answers one address and may block (it is given at most the
  /// inventory's 3-second limit).
  static std::shared_ptr<RequestInventory> make(Executor& background,
                                                NetworkInfo::InterfaceSource interfaces = NetworkInfo::systemInterfaces,
                                                NetworkInfo::ReverseResolver resolver = NetworkInfo::systemReverseLookup,
                                                const Clock& clock = SystemClock::shared());

  /// The inventory now, with the last known name of the VPN address.
  std::optional<NetworkInfo::PairingEndpointInventory> current();

  /// Looks the name of `ipv4` up now and stores it (what the background
  /// refresh does).
  void refresh(const std::string& ipv4);

 private:
  RequestInventory(Executor& background, NetworkInfo::InterfaceSource interfaces,
                   NetworkInfo::ReverseResolver resolver, const Clock& clock);

  /// The stored name of `ipv4`; schedules a refresh when it is missing or old.
  std::optional<std::string> cachedName(const std::string& ipv4);

  struct Entry {
    std::optional<std::string> name;  // the last answer
    std::optional<Date> answeredAt;   // none until the first answer
    bool refreshing = false;          // a lookup is queued or running
  };

  Executor& background_;                          // runs the lookups
  const NetworkInfo::InterfaceSource interfaces_;  // the interface list
  const NetworkInfo::ReverseResolver resolver_;   // the slow lookup
  const Clock& clock_;                            // ages the answers
  std::mutex mutex_;                              // guards entries_
  std::map<std::string, Entry> entries_;          // by address
};

}  // namespace qmz
