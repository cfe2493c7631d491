#pragma once

// A runtime on loopback with ephemeral ports, a private data folder, a
// scripted inventory, no desktop services and no real advertisement daemon.

#include <net/if.h>

#include <memory>
#include <mutex>
#include <optional>

#include "HostTestSupport.hpp"
#include "base/ManualScheduler.hpp"
#include "support/TempFolder.hpp"

namespace qmz::testing {

/// A path monitor that never reports.
class SilentMonitor final : public PathMonitor {
 public:
  void start(std::function<void()>) override {}
  void cancel() override {}
};

class RuntimeFixture : public ::testing::Test {
 protected:
  using Inventory = NetworkInfo::PairingEndpointInventory;

  // The constructor body runs after every member is built, so the temp folder already exists when
  // it is handed over here.
  RuntimeFixture() { detachFromSystemBus(folder.path()); }

  static Inventory lanInventory(const std::string& address) {
    return {address, address, std::nullopt, std::nullopt, PreferredRoute::lan};
  }

  void setInventory(std::optional<Inventory> next) {
    std::lock_guard lock(mutex);
    inventory = std::move(next);
  }

  HostRuntime::Options options() {
    HostRuntime::Options o;
    o.dataDirectory = folder.path() / "data";
    o.platform = {};
    // Reads the inventory under the mutex on each call and returns a copy, so a setInventory
    // during a test changes what the runtime's next call sees.
    o.inventory = [this] {
      std::lock_guard lock(mutex);
      return inventory;
    };
    o.requestInterfaces = [] {
      NetworkInfo::InterfaceAddress eth;
      eth.name = "eth0";
      eth.flags = IFF_UP | IFF_RUNNING;
      eth.ipv4 = std::array<std::uint8_t, 4>{192, 168, 1, 20};
      return std::vector<NetworkInfo::InterfaceAddress>{eth};
    };
    o.reverseResolver = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    o.advertiserEnvironment.primaryIPv4 = [] { return std::optional<std::string>("192.168.1.20"); };
    o.advertiserEnvironment.localizedHostName = [] { return std::optional<std::string>("Test Desk"); };
    o.advertiserEnvironment.userName = [] { return std::string("tester"); };
    o.advertiserEnvironment.pathMonitorFactory = [] { return std::make_unique<SilentMonitor>(); };
    o.refresherPathMonitors = [] { return std::make_unique<SilentMonitor>(); };
    o.scheduler = &scheduler;
    o.hardwareID = [] { return std::optional<std::string>("HW-TEST-1"); };
    o.logLine = log.sink();
    return o;
  }

  // Port 0 is passed straight through; tests read the actual ports back with boundLanPort and
  // boundAiPort.
  AppEnvironment environment(std::int64_t lanPort = 0, std::int64_t aiPort = 0) {
    return AppEnvironment("127.0.0.1", lanPort, "127.0.0.1", aiPort, folder.path() / "logs");
  }

  std::unique_ptr<HostRuntime> makeRuntime(std::optional<HostRuntime::Options> given = std::nullopt) {
    return std::make_unique<HostRuntime>(environment(), given ? std::move(*given) : options());
  }

  std::unique_ptr<WireClient> device(HostRuntime& runtime) {
    // Kept in a fixture member because the client is given a pointer to it. Each call overwrites
    // it with the runtime's current root.
    root = runtime.currentTLSMaterial().rootCertificateDER;
    return std::make_unique<WireClient>(runtime.boundLanPort(), &root);
  }
  std::unique_ptr<WireClient> assistant(HostRuntime& runtime) {
    return std::make_unique<WireClient>(runtime.boundAiPort());
  }

  /// Pairs a phone over the wire and opens a session; returns the session id.
  std::string pairAndOpen(HostRuntime& runtime, const Phone& phone, const std::string& deviceID) {
    auto https = device(runtime);
    const std::string token = pair(*https, phone, deviceID, runtime.currentPairingCode().first);
    Json opened = openSession(*https, phone, deviceID, token);
    // Gives an empty string when the open did not return a JSON object, so callers check for
    // emptiness.
    return opened.is_object() ? opened.at("session_id").get<std::string>() : std::string();
  }

  TempFolder folder;
  ManualClock manualClock;
  ManualScheduler scheduler{manualClock};
  LogRecorder log;
  std::mutex mutex;  // guards inventory
  // Starts at the same address that requestInterfaces and primaryIPv4 report.
  std::optional<Inventory> inventory = lanInventory("192.168.1.20");
  std::vector<std::uint8_t> root;  // the root the device client trusts
};

}  // namespace qmz::testing
