#include "host/HostRuntime.hpp"

#include <cstdio>

#include "capture/CaptureEngine.hpp"
#include "capture/DisplayManager.hpp"
#include "capture/PermissionManager.hpp"
#include "commands/AIEventHub.hpp"
#include "commands/CommandExecutor.hpp"
#include "commands/CommandQueue.hpp"
#include "desktop/AppCatalogue.hpp"
#include "desktop/WindowBoundsLookup.hpp"
#include "desktop/WindowManager.hpp"
#include "http/HttpServer.hpp"
#include "http/TlsServerContext.hpp"
#include "pairing/AITokenManager.hpp"
#include "pairing/HardwareID.hpp"
#include "pairing/PairedDeviceStore.hpp"
#include "pairing/PairingManager.hpp"
#include "streaming/RtcSessionManager.hpp"
#include "tls/TLSPinHolder.hpp"

namespace qmz {

namespace {

template <typename T>
std::shared_ptr<T> make(const std::function<std::shared_ptr<T>()>& factory) {
  return factory ? factory() : nullptr;
}

HostRuntime::InventoryProvider inventoryProviderOrDefault(HostRuntime::InventoryProvider provider) {
  if (provider) return provider;
  return [] { return NetworkInfo::pairingEndpointInventory(); };
}

}  // namespace

HostRuntime::HostRuntime(AppEnvironment env, Options options)
    : env_(std::move(env)),
      logLine_(options.logLine ? std::move(options.logLine) : LogLine(standardLogLine)),
      progress_(std::move(options.progress)),
      makeLanApp_(options.makeLanApp ? std::move(options.makeLanApp)
                                     : [](const AppEnvironment& env, const HostServices& services,
                                          std::shared_ptr<TlsServerContext> tls, const ApiProbes& probes) {
                                         return ApiServers::makeLanApp(env, services, std::move(tls), probes);
                                       }),
      inventory_(inventoryProviderOrDefault(std::move(options.inventory))),
      ownScheduler_(options.scheduler ? nullptr : std::make_unique<TimerScheduler>("qmz.timer")),
      scheduler_(options.scheduler ? *options.scheduler : *ownScheduler_),
      backgroundExecutor_("qmz.inventory"),
      refresherExecutor_(std::make_unique<SerialExecutor>("qmz.tlsrefresh")),
      deviceServerRetry_(std::make_unique<RetryBackoff>(scheduler_, *refresherExecutor_)),
      tlsManager_(options.dataDirectory / "tls", *options.clock),
      platform_(std::move(options.platform)) {
  const Clock& clock = *options.clock;

  // One reading of the interfaces feeds both the certificate check and the
  // refresher's starting point, so a first evaluation sees no change unless
  // the interfaces moved since.
  step("the network interfaces");
  const auto inventory = inventory_();
  const auto hosts = tlsSubjectAlternativeHosts(inventory);
  step("the TLS certificates");
  TLSMaterial material = tlsManager_.loadOrCreate(hosts);

  step("the assistant token");
  AITokenMaterial token = AITokenManager(options.dataDirectory / "ai_token").loadOrCreate();

  currentTLSMaterial_ = material;
  tlsConfiguration_ = makeServerTLSConfiguration(material);
  auto pinHolder = std::make_shared<TLSPinHolder>(material.pinSHA256Hex);
  localAIToken_ = token.token;
  localAITokenFileURL_ = token.fileURL;

  // The services, in the order their dependencies need.
  step("the desktop services (X display)");
  auto eventHub = std::make_shared<AIEventHub>();
  auditLogger_ = std::make_shared<AuditLogger>(env_.logDirectory(), AuditLogger::defaultRetentionDays, clock);
  auto queue = CommandQueue::create(auditLogger_, eventHub, scheduler_, clock);
  inputInjector_ = make(platform_.makeInputInjector);
  const auto hardwareID = options.hardwareID ? options.hardwareID() : HardwareID::platformUUID();
  auto displayManager = make(platform_.makeDisplayManager);
  step("the paired devices (paired-devices.json)");
  auto pairing = std::make_shared<PairingManager>(options.dataDirectory / "paired-devices.json", clock);
  step("the desktop services (X display)");
  auto rtc = platform_.makeSessionManager ? platform_.makeSessionManager(queue, inputInjector_, displayManager)
                                          : nullptr;
  auto capture = platform_.makeCaptureEngine ? platform_.makeCaptureEngine(displayManager) : nullptr;
  // Sessions are also closed by a timer at their expiry, so what they grant
  // (event sockets, the stream) ends then even when no request comes.
  auto hostState = std::make_shared<HostState>(clock, &scheduler_);
  auto windowManager = make(platform_.makeWindowManager);
  permissions_ = make(platform_.makePermissionManager);
  auto apps = make(platform_.makeAppCatalogue);

  services_ = HostServices{pairing,  rtc,           capture,        queue,      hostState, eventHub,
                           windowManager, displayManager, pinHolder, hardwareID, localAIToken_, apps};
  services_.stopping = stopping_.get_token();

  // What a session granted lives only as long as the session: replaced by
  // another device's session, its device removed, expired, or closed by a
  // certificate rebuild. Its commands first (typing stops at the next
  // character), then its stream.
  commandSessionObserver_ = hostState->addSessionEndObserver(
      [weak = std::weak_ptr<CommandQueue>(queue)](const Uuid& endedSessionID) {
        if (auto commands = weak.lock()) commands->endSession(endedSessionID);
      });
  if (rtc) {
    streamSessionObserver_ = hostState->addSessionEndObserver(
        [weak = std::weak_ptr<RtcSessionManager>(rtc)](const Uuid& endedSessionID) {
          if (auto stream = weak.lock()) stream->endSession(endedSessionID);
        });
  }

  step("the network services");
  // Request handlers read the inventory without waiting for reverse lookups.
  requestInventory_ = RequestInventory::make(backgroundExecutor_, options.requestInterfaces,
                                             options.reverseResolver, clock);
  probes_ = ApiProbes::system();
  probes_.endpointInventory = [weak = std::weak_ptr<RequestInventory>(requestInventory_)] {
    auto inventory = weak.lock();
    return inventory ? inventory->current() : std::nullopt;
  };
  probes_.computerName = options.advertiserEnvironment.localizedHostName;
  probes_.windowBounds = make(platform_.makeWindowBoundsLookup);
  probes_.clock = &clock;

  const auto computerName =
      options.advertiserEnvironment.localizedHostName ? options.advertiserEnvironment.localizedHostName() : std::nullopt;
  bonjour_ = std::make_unique<BonjourAdvertiser>(static_cast<int>(env_.lanPort()), material.pinSHA256Hex, hardwareID,
                                                 options.advertisedType,
                                                 BonjourAdvertiser::advertisedName(computerName),
                                                 std::move(options.advertiserEnvironment));

  // The refresher's callbacks: the advertiser and the runtime outlive the
  // refresher (it is stopped and released first), so plain references do.
  BonjourAdvertiser* advertiser = bonjour_.get();
  auto pinAdvertiser = [advertiser](const std::string& pin) { advertiser->updatePin(pin); };
  auto onRegenerate = [this](const TLSMaterial& next, const std::vector<std::string>& nextHosts) {
    requestCertificateRebuild(next, nextHosts);
  };
  refresher_ = TLSCertificateRefresher::make(
      TLSManager(tlsManager_), pinHolder, hosts, std::move(pinAdvertiser), inventory_, std::move(onRegenerate),
      TLSCertificateRefresher::Context{scheduler_, *refresherExecutor_, clock,
                                       std::move(options.refresherPathMonitors), logLine_},
      options.refresherSettings);
}

HostRuntime::~HostRuntime() {
  closing_.store(true);
  stop();
  services_.hostState->removeSessionEndObserver(commandSessionObserver_);
  if (streamSessionObserver_) services_.hostState->removeSessionEndObserver(streamSessionObserver_);
  // An evaluation may still be running on the refresher's thread; let it end
  // (its rebuild request now returns at once) before anything it uses goes.
  refresher_.reset();
  deviceServerRetry_.reset();
  refresherExecutor_.reset();
}

// ---- facade -----------------------------------------------------------------

HostStatusSnapshot HostRuntime::statusSnapshot() {
  HostStatusSnapshot snapshot = services_.hostState->statusSnapshot();
  std::lock_guard lock(mutex_);
  snapshot.deviceServerFailure = deviceServerFailure_;
  return snapshot;
}

std::vector<PairedDevice> HostRuntime::listPairedDevices() { return services_.pairing->listPairedDevices(); }

void HostRuntime::removePairedDevice(const std::string& deviceID) {
  bool removed = false;
  try {
    removed = services_.pairing->removePairedDevice(deviceID);
  } catch (const PairedDeviceStoreError&) {
    // The device is gone from memory, so its session must not outlive it,
    // even though the file still lists it.
    services_.hostState->closeSession();
    throw;
  }
  if (removed) services_.hostState->closeSession();
}

std::pair<std::string, Date> HostRuntime::currentPairingCode() { return services_.pairing->oneTimeCodeStatus(); }

std::string HostRuntime::pairingRouteSummary() { return pairingRouteSummary(inventoryNow(), env_.lanPort()); }

std::string HostRuntime::pairingRouteSummary(const std::optional<Inventory>& inventory, std::int64_t port) {
  if (!inventory) return "No non-loopback IPv4 address";
  const std::string portText = std::to_string(port);
  std::vector<std::string> parts;
  if (inventory->lanHost) parts.push_back("LAN " + *inventory->lanHost + ":" + portText);
  if (inventory->tailscaleHost) {
    parts.push_back("Tailnet " + *inventory->tailscaleHost + ":" + portText);
  } else if (parts.empty()) {
    parts.push_back("Primary " + inventory->primaryHost + ":" + portText);
  }
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += " \u00B7 ";
    text += part;
  }
  return text;
}

std::uint16_t HostRuntime::boundLanPort() const {
  std::lock_guard lock(mutex_);
  return lanApp_ ? lanApp_->port() : 0;
}

std::uint16_t HostRuntime::boundAiPort() const {
  std::lock_guard lock(mutex_);
  return aiApp_ ? aiApp_->port() : 0;
}

TLSMaterial HostRuntime::currentTLSMaterial() const {
  std::lock_guard lock(mutex_);
  return currentTLSMaterial_;
}

std::optional<HostRuntime::Inventory> HostRuntime::inventoryNow() const { return inventory_(); }

void HostRuntime::standardLogLine(bool toStandardError, const std::string& line) {
  std::FILE* stream = toStandardError ? stderr : stdout;
  std::fputs((line + "\n").c_str(), stream);
  std::fflush(stream);
}

}  // namespace qmz
