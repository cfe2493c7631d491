#pragma once

// Re-issues the server certificate when the host's endpoint addresses change.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.hpp"
#include "base/Executor.hpp"
#include "base/Scheduler.hpp"
#include "network/NetworkInfo.hpp"
#include "network/NetworkPathMonitor.hpp"
#include "tls/TLSManager.hpp"
#include "tls/TLSMaterial.hpp"
#include "tls/TLSPinHolder.hpp"

namespace qmz {

/// The refresher's timings and circuit breaker; the host uses these values.
struct TLSCertificateRefresherSettings {
  Scheduler::Duration debounceInterval = std::chrono::seconds(5);      // after the last trigger
  Scheduler::Duration stabilizationWindow = std::chrono::seconds(2);   // between the two readings
  Scheduler::Duration pollFallbackInterval = std::chrono::seconds(60);  // a trigger without a path change
  std::chrono::duration<double> circuitBreakerWindow{300.0};           // sliding window of the breaker
  int circuitBreakerThreshold = 3;                                     // re-issues allowed in that window
};

/// Watches the endpoint hosts (primary, LAN, VPN address, VPN name) and, when
/// the stored server certificate no longer covers them, obtains new material,
/// puts its pin into the pin holder and the advertisement, and then asks for
/// the device server to be rebuilt with it.
///
/// Triggers are network path reports and a poll; each is debounced, the host
/// list is confirmed by a second reading after a stabilisation window, and a
/// circuit breaker allows only so many re-issues in a sliding window.
///
/// Waiting work (inventory readings, issuing, the rebuild) runs on the given
/// executor, never on the scheduler's thread; one mutex guards the state and
/// is never held across those calls. Timer and path-monitor tasks hold the
/// refresher weakly, so create it with `make` and keep the shared pointer.
class TLSCertificateRefresher : public std::enable_shared_from_this<TLSCertificateRefresher> {
 public:
  using Inventory = NetworkInfo::PairingEndpointInventory;
  /// Reads the endpoint inventory now; may block (reverse lookups).
  using InventoryProvider = std::function<std::optional<Inventory>()>;
  /// Receives each new pin; callable from any thread.
  using PinAdvertiser = std::function<void(const std::string& pin)>;
  /// Rebuilds the device server with new material for the listed hosts and
  /// returns when that rebuild has finished. Must not throw.
  using RegenerationHandler = std::function<void(const TLSMaterial&, const std::vector<std::string>& hosts)>;
  /// Writes one log line (without its line feed) to standard output or error.
  using LogLine = std::function<void(bool toStandardError, const std::string& line)>;

  using Settings = TLSCertificateRefresherSettings;

  /// Where the refresher's time, timers, work and triggers come from.
  struct Context {
    Scheduler& scheduler;  // debounce, stabilisation and poll timers
    Executor& executor;    // evaluations; the host gives the refresher a serial executor of its own.
                           // Once stop() has returned no timer posts here; post must not run inline.
    const Clock& clock;    // wall-clock times of the circuit breaker
    PathMonitorFactory pathMonitorFactory = NetworkPathMonitor::factory();
    LogLine logLine = writeLogLine;
  };

  /// Stores everything; starts nothing. `initialAppliedHosts` are the hosts
  /// the current material was made for (normalised here).
  static std::shared_ptr<TLSCertificateRefresher> make(TLSManager tlsManager, std::shared_ptr<TLSPinHolder> pinHolder,
                                                       const std::vector<std::string>& initialAppliedHosts,
                                                       PinAdvertiser pinAdvertiser,
                                                       InventoryProvider inventoryProvider,
                                                       RegenerationHandler onRegenerate, Context context,
                                                       Settings settings = {});

  ~TLSCertificateRefresher();
  TLSCertificateRefresher(const TLSCertificateRefresher&) = delete;
  TLSCertificateRefresher& operator=(const TLSCertificateRefresher&) = delete;

  /// Starts the path monitor and the poll and schedules a first evaluation
  /// (one debounce interval from now). Does nothing when already started.
  void start();
  /// Stops the monitor, the poll and any evaluation not yet past its
  /// stabilisation window. May be called in any state; start() may follow.
  void stop();
  /// Runs one evaluation now on the calling thread, without debounce or
  /// stabilisation window (the breaker and every other step apply), after
  /// cancelling a pending one.
  void evaluateNow();

  /// The inventory of the machine's interfaces now.
  static std::optional<Inventory> defaultInventory();
  /// Primary host, LAN host, VPN host and VPN name, each when present, in
  /// this order, as they are (not normalised, not merged).
  static std::vector<std::string> tlsSubjectAlternativeHosts(const std::optional<Inventory>& inventory);
  /// Each host normalised; empty results dropped, order and repeats kept.
  static std::vector<std::string> normalize(const std::vector<std::string>& hosts);
  /// Standard output or standard error, one line each.
  static void writeLogLine(bool toStandardError, const std::string& line);

 private:
  TLSCertificateRefresher(TLSManager tlsManager, std::shared_ptr<TLSPinHolder> pinHolder,
                          const std::vector<std::string>& initialAppliedHosts, PinAdvertiser pinAdvertiser,
                          InventoryProvider inventoryProvider, RegenerationHandler onRegenerate, Context context,
                          Settings settings);

  /// Replaces the pending evaluation by one a debounce interval from now.
  void scheduleEvaluation();
  void schedulePoll(std::uint64_t run);
  /// The first reading; with stabilisation, waits and continues in confirm().
  void performEvaluation(bool skipStabilization, std::uint64_t run);
  void confirm(const std::vector<std::string>& firstHosts, std::uint64_t run);
  /// From the set comparison on: covered hosts, re-issue, pin, rebuild.
  void apply(const std::vector<std::string>& hosts);
  void recordRegeneration();
  bool circuitBreakerOpen();

  const TLSManager tlsManager_;                // obtains and checks material
  const std::shared_ptr<TLSPinHolder> pinHolder_;  // receives each new pin first
  const PinAdvertiser pinAdvertiser_;          // then the advertisement
  const InventoryProvider inventoryProvider_;  // reads the endpoint hosts
  const RegenerationHandler onRegenerate_;     // the rebuild, may be empty
  const Context context_;                      // scheduler, executor, clock, monitor factory, log
  const Settings settings_;                    // the timings and the breaker

  std::mutex mutex_;                            // guards every field below
  std::set<std::string> lastAppliedHosts_;      // normalised hosts the current material was made or checked for
  std::shared_ptr<bool> pendingToken_;          // *token is set when the pending evaluation is cancelled
  TimerHandle pendingEvaluation_;               // the debounce timer, releasing its task on cancel
  TimerHandle pollingTask_;                     // the next poll
  std::unique_ptr<PathMonitor> pathMonitor_;    // present while started
  bool isStarted_ = false;                      // between start() and stop()
  std::uint64_t run_ = 0;                       // counts start() and stop(); stale timer tasks check it
  std::vector<Date> recentRegenerations_;       // wall-clock times of recent re-issues, oldest first
};

}  // namespace qmz
