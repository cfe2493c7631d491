#pragma once

// The composition root of the host: builds every service once, starts and
// stops the device server (HTTPS, LAN) and the assistant server (HTTP,
// loopback), rebuilds the device server when its certificate changes, and
// offers the shell a small facade.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "api/ApiServers.hpp"
#include "base/PrivateFiles.hpp"
#include "base/Clock.hpp"
#include "base/Scheduler.hpp"
#include "base/SerialExecutor.hpp"
#include "base/TimerScheduler.hpp"
#include "host/HostPlatform.hpp"
#include "host/RebuildSerializer.hpp"
#include "host/RetryBackoff.hpp"
#include "host/RequestInventory.hpp"
#include "network/BonjourAdvertiser.hpp"
#include "network/NetworkInfo.hpp"
#include "pairing/PairedDevice.hpp"
#include "runtime/AppEnvironment.hpp"
#include "runtime/AuditLogger.hpp"
#include "runtime/HostServices.hpp"
#include "runtime/HostState.hpp"
#include "tls/TLSCertificateRefresher.hpp"
#include "tls/TLSManager.hpp"
#include "tls/TLSMaterial.hpp"

namespace qmz {

class CommandExecutor;
class HttpServer;
class PermissionManager;
class TlsServerContext;

class HostRuntime {
 public:
  using Inventory = NetworkInfo::PairingEndpointInventory;
  using InventoryProvider = std::function<std::optional<Inventory>()>;
  /// Writes one diagnostic line (without its line feed) to standard output
  /// or standard error.
  using LogLine = std::function<void(bool toStandardError, const std::string& line)>;

  /// Where the runtime's files, machine facts and timers come from. The
  /// defaults are the real machine; tests replace single entries.
  struct Options {
    /// Holds "tls/", "ai_token" and "paired-devices.json".
    std::filesystem::path dataDirectory = appDataDirectory();
    /// The desktop-facing services; none unless given (the program passes
    /// HostPlatform::system()).
    HostPlatform platform;
    /// The inventory of the interfaces now, with its reverse lookup; used by
    /// construction, start, the rollback and the certificate refresher.
    InventoryProvider inventory;
    /// Interfaces and resolver behind the inventory the request handlers
    /// read (never waiting for the resolver).
    NetworkInfo::InterfaceSource requestInterfaces = NetworkInfo::systemInterfaces;
    NetworkInfo::ReverseResolver reverseResolver = NetworkInfo::systemReverseLookup;
    /// Machine facts and path monitor of the advertisement.
    BonjourAdvertiser::Environment advertiserEnvironment = BonjourAdvertiser::Environment::system();
    /// The advertised service type.
    std::string advertisedType = "_qmzlink._tcp.";
    /// Path monitor that triggers the certificate refresher.
    PathMonitorFactory refresherPathMonitors = NetworkPathMonitor::factory();
    TLSCertificateRefresherSettings refresherSettings;
    std::function<std::optional<std::string>()> hardwareID;
    /// The refresher's and the command queue's timers; the runtime's own
    /// "qmz.timer" thread when null.
    Scheduler* scheduler = nullptr;
    const Clock* clock = &SystemClock::shared();
    LogLine logLine = standardLogLine;
    /// Builds a device server (not started); ApiServers::makeLanApp when
    /// empty. Tests make single builds fail.
    std::function<std::unique_ptr<HttpServer>(const AppEnvironment&, const HostServices&,
                                              std::shared_ptr<TlsServerContext>, const ApiProbes&)>
        makeLanApp;
    /// Told what the construction and the start go on to do next ("the
    /// paired devices", "the device server"), so a program that gives up on
    /// a start can say what it was waiting on.
    std::function<void(const std::string& step)> progress;
  };

  /// Builds every service; starts nothing. Throws the error of the step that
  /// failed (TLSError, AITokenManagerError, TlsContextError, ...).
  explicit HostRuntime(AppEnvironment env, Options options);
  explicit HostRuntime(AppEnvironment env) : HostRuntime(std::move(env), Options{}) {}
  ~HostRuntime();  // stops whatever still runs
  HostRuntime(const HostRuntime&) = delete;
  HostRuntime& operator=(const HostRuntime&) = delete;

  /// Prints the start-up diagnostics, binds the command executor and the
  /// stream's handlers, starts the device server and then the assistant
  /// server, publishes the advertisement, starts the certificate refresher
  /// and warms up capture. Throws the error of the server that failed to
  /// start (HttpServerError); what ran before stays running.
  void start();
  /// Ends input first (`endInputAtOnce`), then stops the refresher and the
  /// advertisement, the device server and the assistant server (each with a
  /// short grace for open requests), ends the screen stream and its capture,
  /// and waits for the command under way to end, so that the input injector
  /// and its keymap changes can go with the runtime. Bounded; never throws.
  void stop();
  /// The stop's first step, also for a stop signal the moment it comes:
  /// the command under way is asked to stop (typing before its next
  /// character), the waiting ones and every later one end unrun, and every
  /// button and key the host holds down goes up, nothing being injected
  /// after. Returns at once.
  void endInputAtOnce();

  // ---- facade for the shell ------------------------------------------------

  /// Whether a session is active, its transport state, and why the device
  /// server is down when a rebuild left it down.
  HostStatusSnapshot statusSnapshot();
  /// Newest pairing first.
  std::vector<PairedDevice> listPairedDevices();
  /// Removes the device and closes the active session (whichever device
  /// opened it), so its event sockets and its stream close too. An unknown identifier
  /// changes nothing. When the store cannot be written the device is gone
  /// from memory and the session is closed all the same, and the
  /// PairedDeviceStoreError is thrown: the removal was not saved.
  void removePairedDevice(const std::string& deviceID);
  /// The assistant token loaded or created at construction.
  std::string localAPIToken() const { return localAIToken_; }
  const std::filesystem::path& localAPITokenFile() const { return localAITokenFileURL_; }
  /// The environment's device port (also advertised and in pairing links).
  std::int64_t lanPort() const { return env_.lanPort(); }
  /// The current one-time code and when it stops being accepted.
  std::pair<std::string, Date> currentPairingCode();
  /// The route summary of the current inventory on the device port.
  std::string pairingRouteSummary();
  /// "LAN host:port", "Tailnet host:port" joined by " · ", "Primary
  /// host:port" only when neither exists; without an inventory "No
  /// non-loopback IPv4 address".
  static std::string pairingRouteSummary(const std::optional<Inventory>& inventory, std::int64_t port);

  // ---- certificates ----------------------------------------------------------

  /// Server certificate then root, the key, TLS 1.2 at least. Throws
  /// TlsContextError when a certificate or the key cannot be parsed.
  static std::shared_ptr<TlsServerContext> makeServerTLSConfiguration(const TLSMaterial& material);
  /// Primary host, LAN host, VPN host and VPN name, each when present.
  static std::vector<std::string> tlsSubjectAlternativeHosts(const std::optional<Inventory>& inventory);
  /// What the certificate refresher calls after a re-issue: waits for every
  /// earlier start, stop or rebuild, then rebuilds the device server with
  /// `material`, rolling back to the stored material when that fails.
  /// Never throws.
  void requestCertificateRebuild(const TLSMaterial& material, const std::vector<std::string>& hosts);

  // ---- for the program and tests ---------------------------------------------

  const HostServices& services() const { return services_; }
  const AppEnvironment& environment() const { return env_; }
  /// The ports the servers are bound to now (0 when not running).
  std::uint16_t boundLanPort() const;
  std::uint16_t boundAiPort() const;
  /// The material the device server presents.
  TLSMaterial currentTLSMaterial() const;
  /// The certificate refresher (started by start()).
  TLSCertificateRefresher& refresher() { return *refresher_; }
  BonjourAdvertiser& advertiser() { return *bonjour_; }
  /// The probes handed to both server builders.
  const ApiProbes& probes() const { return probes_; }

  /// Standard output or standard error, one line each, flushed.
  static void standardLogLine(bool toStandardError, const std::string& line);

 private:
  /// The rebuild itself; runs with the serialiser's turn.
  void handleCertificateRegeneration(const TLSMaterial& material, const std::vector<std::string>& hosts);
  /// start() and stop() with the serialiser's turn.
  void startServing();
  void stopServing();
  /// Builds and starts a device server with `configuration`; throws.
  std::unique_ptr<HttpServer> startLanApp(std::shared_ptr<TlsServerContext> configuration);
  /// Starts a device server from the stored material for the addresses of
  /// now, puts it in place and publishes its pin; returns that material.
  /// Throws when the server cannot start.
  TLSMaterial startFromStoredMaterial();
  /// A rebuild left no device server: try again later, then later still.
  void scheduleDeviceServerRetry(const std::string& failure);
  /// One such attempt, on the refresher's thread with the serialiser's turn.
  void retryDeviceServer();
  /// Puts a started device server in place with what it serves, clearing an
  /// earlier failure and any retry.
  void adoptDeviceServer(std::unique_ptr<HttpServer> server, std::shared_ptr<TlsServerContext> configuration,
                         const TLSMaterial& material);
  /// Starts a server's stop (HttpServer::beginStop), so that several close
  /// their connections together; a failure is logged, never thrown.
  void beginShutdown(HttpServer* server);
  /// Stops a server; a failure is logged, never thrown.
  void shutdown(std::unique_ptr<HttpServer> server);
  void printStartDiagnostics();
  std::optional<Inventory> inventoryNow() const;
  void log(bool toStandardError, const std::string& line) const { logLine_(toStandardError, line); }
  void step(const std::string& next) const {
    if (progress_) progress_(next);
  }

  const AppEnvironment env_;
  const LogLine logLine_;                  // every diagnostic line
  const decltype(Options::progress) progress_;  // what the start does next; may be empty
  const decltype(Options::makeLanApp) makeLanApp_;  // builds device servers
  const InventoryProvider inventory_;      // the blocking inventory
  std::unique_ptr<TimerScheduler> ownScheduler_;  // when none was given; outlives every service
  Scheduler& scheduler_;                   // the refresher's and the queue's timers
  SerialExecutor backgroundExecutor_;      // reverse lookups for request handlers
  std::unique_ptr<SerialExecutor> refresherExecutor_;  // the refresher's evaluations; joined first on destruction
  std::unique_ptr<RetryBackoff> deviceServerRetry_;    // brings a device server a rebuild left down back
  std::atomic<bool> closing_{false};       // set by the destructor: rebuild requests return at once
  std::stop_source stopping_;              // requested by stop(): ends the routes' waits on outside programs
  RebuildSerializer rebuildSerializer_;    // orders start, stop and rebuilds

  TLSManager tlsManager_;                  // the TLS folder
  std::string localAIToken_;               // guards the assistant server
  std::filesystem::path localAITokenFileURL_;  // where that token is kept
  std::shared_ptr<AuditLogger> auditLogger_;   // the daily audit files
  std::shared_ptr<CommandExecutor> inputInjector_;  // inner executor and fast path; may be null
  std::shared_ptr<PermissionManager> permissions_;  // may be null: nothing granted
  HostPlatform platform_;                  // makes the window-aware executor at start
  HostServices services_;                  // handed to both servers
  std::shared_ptr<RequestInventory> requestInventory_;  // the handlers' inventory
  ApiProbes probes_;                       // machine facts for the routes
  std::unique_ptr<BonjourAdvertiser> bonjour_;  // the local-network advertisement
  std::shared_ptr<TLSCertificateRefresher> refresher_;  // re-issues on address change
  std::uint64_t commandSessionObserver_ = 0;  // ends a session's commands with it
  std::uint64_t streamSessionObserver_ = 0;  // ends the stream with its session; 0 without a stream

  mutable std::mutex mutex_;               // guards the fields below (held only for reads and swaps)
  std::shared_ptr<TlsServerContext> tlsConfiguration_;  // what the device server presents
  TLSMaterial currentTLSMaterial_;         // what tlsConfiguration_ was built from
  std::unique_ptr<HttpServer> lanApp_;     // the device server, while it runs
  std::unique_ptr<HttpServer> aiApp_;      // the assistant server, while it runs
  std::optional<std::string> deviceServerFailure_;  // set when a rebuild left no device server
  bool serving_ = false;                   // between start() and stop(): a rebuild may start a server
};

}  // namespace qmz
