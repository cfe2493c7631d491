/*
 * Keeps the server certificate matched to the machine's current endpoint hosts. The path monitor
 * and a self-renewing poll both call scheduleEvaluation, which debounces through a fresh cancel
 * token and a timer. When that timer fires, it posts performEvaluation to the executor; that call
 * takes a first reading and, after the stabilisation window, posts confirm for a second one. If
 * both readings agree, apply reissues the certificate only when the stored one does not cover the
 * hosts. Every start() and stop() bumps run_ under mutex_, so timer and monitor tasks from an
 * earlier run see a mismatch and do nothing.
 */
#include "tls/TLSCertificateRefresher.hpp"

#include <cstdio>
#include <exception>

#include "base/LogText.hpp"

namespace qmz {

namespace {

// Drops order and repeats, so {"b","a","b"} and {"a","b"} compare equal.
std::set<std::string> asSet(const std::vector<std::string>& hosts) { return {hosts.begin(), hosts.end()}; }

}  // namespace

std::shared_ptr<TLSCertificateRefresher> TLSCertificateRefresher::make(
    TLSManager tlsManager, std::shared_ptr<TLSPinHolder> pinHolder, const std::vector<std::string>& initialAppliedHosts,
    PinAdvertiser pinAdvertiser, InventoryProvider inventoryProvider, RegenerationHandler onRegenerate,
    Context context, Settings settings) {
  // Uses plain new because the constructor is private. The result must live in a shared_ptr for
  // the weak_from_this calls in start() and the schedulers to work.
  return std::shared_ptr<TLSCertificateRefresher>(new TLSCertificateRefresher(
      std::move(tlsManager), std::move(pinHolder), initialAppliedHosts, std::move(pinAdvertiser),
      std::move(inventoryProvider), std::move(onRegenerate), std::move(context), settings));
}

TLSCertificateRefresher::TLSCertificateRefresher(TLSManager tlsManager, std::shared_ptr<TLSPinHolder> pinHolder,
                                                 const std::vector<std::string>& initialAppliedHosts,
                                                 PinAdvertiser pinAdvertiser, InventoryProvider inventoryProvider,
                                                 RegenerationHandler onRegenerate, Context context, Settings settings)
    : tlsManager_(std::move(tlsManager)),
      pinHolder_(std::move(pinHolder)),
      pinAdvertiser_(std::move(pinAdvertiser)),
      inventoryProvider_(inventoryProvider ? std::move(inventoryProvider) : InventoryProvider(defaultInventory)),
      onRegenerate_(std::move(onRegenerate)),
      context_(std::move(context)),
      settings_(settings),
      lastAppliedHosts_(asSet(normalize(initialAppliedHosts))) {}

// Cancels the timers; tasks already queued hold only weak pointers and fail to lock once this
// object is gone.
TLSCertificateRefresher::~TLSCertificateRefresher() { stop(); }

// ---- lifecycle -------------------------------------------------------------

void TLSCertificateRefresher::start() {
  std::uint64_t run;
  {
    std::lock_guard lock(mutex_);
    if (isStarted_) return;
    isStarted_ = true;
    // Each later timer and monitor task carries this value and compares it with run_.
    run = ++run_;
  }

  auto monitor = context_.pathMonitorFactory();
  std::weak_ptr<TLSCertificateRefresher> weak = weak_from_this();
  // Started outside the lock; the callback holds the refresher weakly.
  monitor->start([weak] {
    if (auto self = weak.lock()) self->scheduleEvaluation();
  });
  {
    std::lock_guard lock(mutex_);
    // On success the move empties monitor. If stop() or a restart ran meanwhile, run_ no longer
    // matches and monitor stays set.
    if (isStarted_ && run_ == run) pathMonitor_ = std::move(monitor);
  }
  if (monitor) monitor->cancel();  // stopped while we were starting

  // scheduleEvaluation returns at once if stop() has already run.
  schedulePoll(run);
  scheduleEvaluation();
}

void TLSCertificateRefresher::stop() {
  std::unique_ptr<PathMonitor> monitor;
  TimerHandle poll;
  TimerHandle pending;
  {
    std::lock_guard lock(mutex_);
    // Everything is taken out under the lock but cancelled after it is released, so no monitor or
    // timer call runs while mutex_ is held.
    isStarted_ = false;
    ++run_;
    monitor = std::move(pathMonitor_);
    poll = std::exchange(pollingTask_, {});
    pending = std::exchange(pendingEvaluation_, {});
    // Makes any debounce task that is already posted to the executor return without evaluating.
    if (pendingToken_) *pendingToken_ = true;
    pendingToken_.reset();
  }
  if (monitor) monitor->cancel();
  poll.cancel();
  pending.cancel();
}

void TLSCertificateRefresher::evaluateNow() {
  TimerHandle pending;
  std::uint64_t run;
  {
    std::lock_guard lock(mutex_);
    pending = std::exchange(pendingEvaluation_, {});
    if (pendingToken_) *pendingToken_ = true;
    pendingToken_.reset();
    run = run_;
  }
  pending.cancel();
  // The skip path never checks isStarted_ or run_, so this also runs before start() or after
  // stop().
  performEvaluation(/*skipStabilization=*/true, run);
}

// ---- triggers --------------------------------------------------------------

void TLSCertificateRefresher::scheduleEvaluation() {
  // Each call gets its own token; marking the previous one true supersedes that trigger even if
  // its timer has fired.
  auto token = std::make_shared<bool>(false);
  TimerHandle previous;
  std::uint64_t run;
  {
    std::lock_guard lock(mutex_);
    if (!isStarted_) return;
    if (pendingToken_) *pendingToken_ = true;
    pendingToken_ = token;
    previous = std::exchange(pendingEvaluation_, {});
    run = run_;
  }
  // Cancelling never waits for a task, so this is safe even when called from
  // the very evaluation that the previous timer started.
  previous.cancel();

  std::weak_ptr<TLSCertificateRefresher> weak = weak_from_this();
  // Fires on the scheduler's thread, and only hands the evaluation on to the executor.
  auto handle = context_.scheduler.schedule(settings_.debounceInterval, [weak, token, run] {
    auto self = weak.lock();
    if (!self) return;
    // Checked and posted under the lock that stop() takes, so no timer task
    // posts once stop() has returned: the owner may then destroy the executor.
    std::lock_guard lock(self->mutex_);
    if (*token) return;
    self->context_.executor.post([weak, token, run] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mutex_);
        if (*token) return;  // cancelled by a newer trigger, evaluateNow() or stop()
      }
      self->performEvaluation(/*skipStabilization=*/false, run);
    });
  });

  std::lock_guard lock(mutex_);
  // Another trigger may have installed a newer token between the two locked sections; only the
  // current one keeps its handle.
  if (pendingToken_ == token) {
    pendingEvaluation_ = handle;
  } else {
    handle.cancel();  // already replaced
  }
}

// Reschedules itself on every tick while run still matches. With the default settings (5 s
// debounce, 60 s poll), evaluations begin at about 5 s and then 65 s after start().
void TLSCertificateRefresher::schedulePoll(std::uint64_t run) {
  std::weak_ptr<TLSCertificateRefresher> weak = weak_from_this();
  auto handle = context_.scheduler.schedule(settings_.pollFallbackInterval, [weak, run] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      if (!self->isStarted_ || self->run_ != run) return;
    }
    self->scheduleEvaluation();
    self->schedulePoll(run);
  });

  std::lock_guard lock(mutex_);
  if (isStarted_ && run_ == run) {
    pollingTask_ = handle;
  } else {
    handle.cancel();
  }
}

// ---- evaluation ------------------------------------------------------------

void TLSCertificateRefresher::performEvaluation(bool skipStabilization, std::uint64_t run) {
  // While open, not even the inventory is read.
  if (circuitBreakerOpen()) return;
  auto inventory = inventoryProvider_();
  if (!inventory) return;
  auto hosts = tlsSubjectAlternativeHosts(inventory);
  if (skipStabilization) {
    apply(hosts);
    return;
  }

  std::weak_ptr<TLSCertificateRefresher> weak = weak_from_this();
  // The handle is not kept; stop() disarms this timer only through the run_ check inside it.
  context_.scheduler.schedule(settings_.stabilizationWindow, [weak, hosts, run] {
    auto self = weak.lock();
    if (!self) return;
    // As for the debounce timer: nothing is posted once stop() has returned.
    std::lock_guard lock(self->mutex_);
    if (!self->isStarted_ || self->run_ != run) return;
    self->context_.executor.post([weak, hosts, run] {
      if (auto self = weak.lock()) self->confirm(hosts, run);
    });
  });
}

void TLSCertificateRefresher::confirm(const std::vector<std::string>& firstHosts, std::uint64_t run) {
  {
    std::lock_guard lock(mutex_);
    if (!isStarted_ || run_ != run) return;  // stopped during the window
  }
  auto inventory = inventoryProvider_();
  if (!inventory) return;
  auto hosts = tlsSubjectAlternativeHosts(inventory);
  // Compares raw, unnormalised hosts as sets, so a reordering alone is not treated as a change.
  if (asSet(hosts) != asSet(firstHosts)) {
    // Still moving: look again once it has settled.
    scheduleEvaluation();
    return;
  }
  apply(hosts);
}

void TLSCertificateRefresher::apply(const std::vector<std::string>& hosts) {
  const auto wanted = asSet(normalize(hosts));
  {
    std::lock_guard lock(mutex_);
    // An empty set never short-circuits, so without initial hosts every evaluation reaches the
    // coverage check.
    if (!lastAppliedHosts_.empty() && lastAppliedHosts_ == wanted) return;
  }

  try {
    // Covered hosts are recorded without reissuing and add no breaker entry.
    if (tlsManager_.persistedLeafMissingSANLabels(hosts).empty()) {
      // The stored certificate already names every host.
      std::lock_guard lock(mutex_);
      lastAppliedHosts_ = wanted;
      return;
    }
  } catch (const std::exception&) {
    // Unreadable or missing: treated as not covering; issue below.
  }

  TLSMaterial material;
  try {
    material = tlsManager_.loadOrCreate(hosts);
  } catch (const std::exception& error) {
    context_.logLine(true, "[TLS] regenerate failed: " + escapeForLog(error.what()));
    return;
  }

  const std::string pin = material.pinSHA256Hex;
  // Order: pin holder, advertiser, rebuild, and only then the recorded hosts and breaker entry.
  pinHolder_->update(pin);
  if (pinAdvertiser_) pinAdvertiser_(pin);
  if (onRegenerate_) onRegenerate_(material, hosts);
  {
    std::lock_guard lock(mutex_);
    lastAppliedHosts_ = wanted;
  }
  recordRegeneration();
  context_.logLine(false, "[TLS] regenerated certificate. new pin=" + pin + ". SAN=" + listForLog(hosts));
}

// ---- circuit breaker -------------------------------------------------------

bool TLSCertificateRefresher::circuitBreakerOpen() {
  const Date now = context_.clock.now();
  // Example with a 300 s window and threshold 3: after reissues at 0, 100 and 200 s, the breaker
  // is open at 250 s. At 301 s the entry at 0 is older than the limit of 1 s and is erased, so it
  // closes.
  const Date limit = now - std::chrono::duration_cast<Date::duration>(settings_.circuitBreakerWindow);
  std::lock_guard lock(mutex_);
  std::erase_if(recentRegenerations_, [&](Date time) { return time < limit; });
  // A threshold of zero or less keeps the breaker open permanently.
  return static_cast<int>(recentRegenerations_.size()) >= settings_.circuitBreakerThreshold;
}

void TLSCertificateRefresher::recordRegeneration() {
  const Date now = context_.clock.now();
  const Date limit = now - std::chrono::duration_cast<Date::duration>(settings_.circuitBreakerWindow);
  std::lock_guard lock(mutex_);
  std::erase_if(recentRegenerations_, [&](Date time) { return time < limit; });
  recentRegenerations_.push_back(now);
}

// ---- helpers ---------------------------------------------------------------

std::optional<TLSCertificateRefresher::Inventory> TLSCertificateRefresher::defaultInventory() {
  return NetworkInfo::pairingEndpointInventory();
}

std::vector<std::string> TLSCertificateRefresher::tlsSubjectAlternativeHosts(const std::optional<Inventory>& inventory) {
  std::vector<std::string> hosts;
  if (!inventory) return hosts;
  // The primary host is pushed unconditionally; only the three optional hosts are skipped when
  // absent.
  hosts.push_back(inventory->primaryHost);
  for (const auto* host : {&inventory->lanHost, &inventory->tailscaleHost, &inventory->tailscaleHostname}) {
    if (*host) hosts.push_back(**host);
  }
  return hosts;
}

std::vector<std::string> TLSCertificateRefresher::normalize(const std::vector<std::string>& hosts) {
  std::vector<std::string> normalized;
  for (const auto& host : hosts) {
    // Hosts whose normalisation yields no value are dropped.
    if (auto value = TLSManager::normalizedHost(host)) normalized.push_back(std::move(*value));
  }
  return normalized;
}

void TLSCertificateRefresher::writeLogLine(bool toStandardError, const std::string& line) {
  std::FILE* stream = toStandardError ? stderr : stdout;
  // Flushed per line so output appears at once even when the stream is buffered.
  std::fprintf(stream, "%s\n", line.c_str());
  std::fflush(stream);
}

}  // namespace qmz
