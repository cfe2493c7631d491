// The advertisement against a real Avahi daemon. Each test enters a fresh
// network namespace whose only interface is loopback and starts a private
// D-Bus and Avahi daemon there (scripts/mdns-sandbox), so nothing is ever
// announced on a real network. Skipped where namespaces are not permitted.

#include <gtest/gtest.h>

#include <dbus/dbus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "base/ProcessRunner.hpp"
#include "network/BonjourAdvertiser.hpp"
#include "network/NetworkNamespace.hpp"

namespace qmz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// One resolved service as avahi-browse reports it.
struct BrowsedService {
  std::string name;
  int port = 0;
  std::map<std::string, std::string> text;
};

/// Undoes avahi-browse's escapes in names ("\032" for a blank) and text
/// strings ("\"" and "\\").
std::string unescape(const std::string& text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() + 0 && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
        i + 3 < text.size()) {
      result += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
      i += 3;
    } else if (text[i] == '\\' && i + 1 < text.size()) {
      result += text[++i];
    } else {
      result += text[i];
    }
  }
  return result;
}

/// Parses the quoted strings of a text record: "k=v" "k2=v2".
std::map<std::string, std::string> parseText(const std::string& field) {
  std::map<std::string, std::string> text;
  std::size_t i = 0;
  while ((i = field.find('"', i)) != std::string::npos) {
    std::string item;
    for (++i; i < field.size() && field[i] != '"'; ++i) {
      if (field[i] == '\\' && i + 1 < field.size()) ++i;
      item += field[i];
    }
    ++i;
    auto equals = item.find('=');
    if (equals != std::string::npos) text[item.substr(0, equals)] = item.substr(equals + 1);
  }
  return text;
}

class LiveAdvertisement : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::enterFreshNetworkNamespace(); !why.empty()) GTEST_SKIP() << why;
    if (!ProcessRunner::isExecutableFile("/usr/bin/avahi-browse")) GTEST_SKIP() << "avahi-utils is not installed";
    const char* source = std::getenv("QMZ_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "QMZ_SOURCE_DIR is not set";
    script_ = std::string(source) + "/scripts/mdns-sandbox";

    char name[] = "/tmp/qmz-mdns-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    auto started = ProcessRunner::run(script_, {"start", dir_.string(), std::to_string(::getpid())},
                                      {.timeout = 60s});
    if (started.outcome == ProcessRun::Outcome::exited && started.exitCode == 77) {
      GTEST_SKIP() << started.standardOutput;
    }
    ASSERT_TRUE(started.succeeded()) << "mdns-sandbox start failed: " << started.standardOutput;
    sandboxStarted_ = true;
    auto line = started.standardOutput.substr(0, started.standardOutput.find('\n'));
    auto equals = line.find('=');
    ASSERT_NE(equals, std::string::npos) << line;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", line.substr(equals + 1).c_str(), 1);
  }

  void TearDown() override {
    if (sandboxStarted_) {
      auto stopped = ProcessRunner::run(script_, {"stop", dir_.string()}, {.timeout = 60s});
      EXPECT_TRUE(stopped.succeeded()) << stopped.standardOutput;
    }
    if (!dir_.empty()) fs::remove_all(dir_);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // libdbus reads the system bus address once per process; with every
    // advertiser (and so every connection) gone, let the next test's
    // sandbox bus be read afresh.
    dbus_shutdown();
  }

  /// Runs one sandbox command ("stop-avahi", "start-avahi") on our sandbox.
  void sandbox(const std::string& command) {
    auto run = ProcessRunner::run(script_, {command, dir_.string()}, {.timeout = 60s});
    ASSERT_TRUE(run.succeeded()) << "mdns-sandbox " << command << ": " << run.standardOutput;
  }

  /// Everything of our type the private daemon can resolve now.
  std::vector<BrowsedService> browse() {
    auto run = ProcessRunner::run("/usr/bin/avahi-browse", {"-rpt", "_qmzlink._tcp"}, {.timeout = 20s});
    std::vector<BrowsedService> services;
    std::istringstream lines(run.standardOutput);
    std::string line;
    while (std::getline(lines, line)) {
      // =;lo;IPv4;name;_qmzlink._tcp;local;host;address;port;"k=v" ...
      if (line.rfind("=;", 0) != 0) continue;
      std::vector<std::string> fields;
      std::size_t start = 0;
      for (int i = 0; i < 9; ++i) {
        auto semicolon = line.find(';', start);
        fields.push_back(line.substr(start, semicolon - start));
        start = semicolon + 1;
      }
      services.push_back({unescape(fields[3]), std::stoi(fields[8]), parseText(line.substr(start))});
    }
    return services;
  }

  /// Browses until `accept` holds for the list, at most `limit`; returns the
  /// last list seen.
  template <class Accept>
  std::vector<BrowsedService> browseUntil(Accept accept, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<BrowsedService> services;
    do {
      services = browse();
      if (accept(services)) return services;
    } while (std::chrono::steady_clock::now() < deadline);
    return services;
  }

  static const BrowsedService* find(const std::vector<BrowsedService>& services, const std::string& name) {
    for (const auto& service : services) {
      if (service.name == name) return &service;
    }
    return nullptr;
  }

  /// The machine's own address and path monitor (in the test's namespace),
  /// with fixed names.
  BonjourAdvertiser::Environment environment() {
    BonjourAdvertiser::Environment environment = BonjourAdvertiser::Environment::system();
    environment.localizedHostName = [] { return std::optional<std::string>("Live Desk"); };
    environment.userName = [] { return std::string("ada"); };
    environment.pathMonitorFactory = NetworkPathMonitor::factory({.quietPeriod = 100ms, .maxDelay = 1000ms});
    return environment;
  }

  std::string script_;          // the sandbox script
  fs::path dir_;                // the sandbox's folder
  bool sandboxStarted_ = false;  // whether TearDown must stop it
};

const std::string pinA(64, 'a');
const std::string pinB(64, 'b');

TEST_F(LiveAdvertisement, PublishesTheRecordThenReplacesItInPlace) {
  BonjourAdvertiser advertiser(47910, pinA, "HW-LIVE-1", "_qmzlink._tcp.", "qmz-live", environment());
  advertiser.start();

  auto services = browseUntil([](auto& list) { return find(list, "qmz-live") != nullptr; });
  const auto* service = find(services, "qmz-live");
  ASSERT_NE(service, nullptr) << "the service was never seen";
  EXPECT_EQ(service->port, 47910);
  EXPECT_EQ(service->text, (std::map<std::string, std::string>{{"port", "47910"},
                                                                {"pin_sha256", pinA},
                                                                {"hostname", "Live Desk"},
                                                                {"username", "ada"},
                                                                {"hardware_id", "HW-LIVE-1"}}));

  advertiser.updatePin(pinB);
  services = browseUntil([](auto& list) {
    auto* s = find(list, "qmz-live");
    return s && s->text.count("pin_sha256") && s->text.at("pin_sha256") == pinB;
  });
  ASSERT_NE(find(services, "qmz-live"), nullptr);
  EXPECT_EQ(find(services, "qmz-live")->text.at("pin_sha256"), pinB) << "the new pin was never published";

  // An address appears: the path monitor's report rebuilds the record.
  ASSERT_TRUE(testing::ip({"addr", "add", "10.77.0.5/32", "dev", "lo"}));
  services = browseUntil([](auto& list) {
    auto* s = find(list, "qmz-live");
    return s && s->text.count("ip");
  });
  ASSERT_NE(find(services, "qmz-live"), nullptr);
  EXPECT_EQ(find(services, "qmz-live")->text.count("ip") ? find(services, "qmz-live")->text.at("ip") : "",
            "10.77.0.5");
  EXPECT_EQ(find(services, "qmz-live")->text.at("pin_sha256"), pinB);

  advertiser.stop();
  services = browseUntil([](auto& list) { return find(list, "qmz-live") == nullptr; });
  EXPECT_EQ(find(services, "qmz-live"), nullptr) << "still announced after stop()";
}

TEST_F(LiveAdvertisement, ANameInUseIsReplacedByAnAlternative) {
  BonjourAdvertiser first(47910, pinA, std::nullopt, "_qmzlink._tcp.", "qmz-twin", environment());
  BonjourAdvertiser second(47911, pinB, std::nullopt, "_qmzlink._tcp.", "qmz-twin", environment());
  first.start();
  ASSERT_NE(find(browseUntil([](auto& list) { return find(list, "qmz-twin") != nullptr; }), "qmz-twin"), nullptr);
  second.start();

  auto services = browseUntil([](auto& list) { return find(list, "qmz-twin #2") != nullptr; });
  ASSERT_NE(find(services, "qmz-twin"), nullptr);
  ASSERT_NE(find(services, "qmz-twin #2"), nullptr) << "the second service did not take another name";
  EXPECT_EQ(find(services, "qmz-twin")->port, 47910);
  EXPECT_EQ(find(services, "qmz-twin #2")->port, 47911);
  EXPECT_EQ(find(services, "qmz-twin #2")->text.at("pin_sha256"), pinB);

  // Its record is still replaced in place under the new name.
  second.updatePin(pinA);
  services = browseUntil([](auto& list) {
    auto* s = find(list, "qmz-twin #2");
    return s && s->text.at("pin_sha256") == pinA;
  });
  ASSERT_NE(find(services, "qmz-twin #2"), nullptr);
  EXPECT_EQ(find(services, "qmz-twin #2")->text.at("pin_sha256"), pinA);
}

TEST_F(LiveAdvertisement, PublishesOnceTheSystemBusAppearsAfterStart) {
  sandbox("stop");  // no bus and no daemon: the advertiser cannot even connect
  BonjourAdvertiser advertiser(47910, pinA, std::nullopt, "_qmzlink._tcp.", "qmz-late-bus", environment());
  advertiser.start();
  auto restarted = ProcessRunner::run(script_, {"start", dir_.string(), std::to_string(::getpid())}, {.timeout = 60s});
  ASSERT_TRUE(restarted.succeeded()) << restarted.standardOutput;

  auto services = browseUntil([](auto& list) { return find(list, "qmz-late-bus") != nullptr; }, 30s);
  const auto* service = find(services, "qmz-late-bus");
  ASSERT_NE(service, nullptr) << "never published once the bus was there";
  EXPECT_EQ(service->text.at("pin_sha256"), pinA);
}

TEST_F(LiveAdvertisement, SurvivesTheDaemonGoingAwayAndComingBack) {
  BonjourAdvertiser advertiser(47910, pinA, std::nullopt, "_qmzlink._tcp.", "qmz-phoenix", environment());
  advertiser.start();
  ASSERT_NE(find(browseUntil([](auto& list) { return find(list, "qmz-phoenix") != nullptr; }), "qmz-phoenix"),
            nullptr);

  sandbox("stop-avahi");
  advertiser.updatePin(pinB);  // while no daemon is there: kept for the next publication
  sandbox("start-avahi");

  auto services = browseUntil([](auto& list) { return find(list, "qmz-phoenix") != nullptr; });
  const auto* service = find(services, "qmz-phoenix");
  ASSERT_NE(service, nullptr) << "not published again after the daemon came back";
  EXPECT_EQ(service->text.at("pin_sha256"), pinB);
}

}  // namespace
}  // namespace qmz
