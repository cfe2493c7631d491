/*
 * Unit tests for BonjourAdvertiser that never reach a daemon: the text record, the port range
 * check, the fallback for the advertised name, and reading the pretty host name from a
 * machine-info file. fixedEnvironment replaces each system lookup with a fixed answer and supplies
 * a path monitor that never reports. The record therefore depends only on the constructor
 * arguments and those answers. MachineInfo writes each case into a fresh temporary folder, which
 * TearDown removes.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "network/BonjourAdvertiser.hpp"

namespace qmz {
namespace {

namespace fs = std::filesystem;

/// A monitor that never reports; these tests never publish anything.
class SilentMonitor final : public PathMonitor {
 public:
  void start(std::function<void()>) override {}
  void cancel() override {}
};

// Each lambda captures its optional by value, so the environment stays valid after the arguments
// are gone.
BonjourAdvertiser::Environment fixedEnvironment(std::optional<std::string> ip, std::optional<std::string> host) {
  BonjourAdvertiser::Environment environment;
  environment.primaryIPv4 = [ip] { return ip; };
  environment.localizedHostName = [host] { return host; };
  environment.userName = [] { return std::string("ada"); };
  environment.pathMonitorFactory = [] { return std::make_unique<SilentMonitor>(); };
  return environment;
}

const std::string pinA(64, 'a');

// The expected lists fix the order port, ip, pin_sha256, hostname, username, hardware_id. ip, pin
// and hardware_id drop out when absent, a missing host name becomes "unknown", and username
// appears in every case.
TEST(BonjourAdvertiserRecord, KeysAppearInOrderWhenTheirValuesExist) {
  struct Case {
    std::optional<std::string> ip;
    std::optional<std::string> pin;
    std::optional<std::string> host;
    std::optional<std::string> hardwareID;
    TextRecord expected;
  } cases[] = {
      {"192.168.1.20", pinA, "Ada's Desk", "HW-1",
       {{"port", "47910"}, {"ip", "192.168.1.20"}, {"pin_sha256", pinA}, {"hostname", "Ada's Desk"},
        {"username", "ada"}, {"hardware_id", "HW-1"}}},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       {{"port", "47910"}, {"hostname", "unknown"}, {"username", "ada"}}},
      {"100.70.1.2", std::nullopt, "desk", std::nullopt,
       {{"port", "47910"}, {"ip", "100.70.1.2"}, {"hostname", "desk"}, {"username", "ada"}}},
  };
  for (const auto& c : cases) {
    BonjourAdvertiser advertiser(47910, c.pin, c.hardwareID, "_qmzlink._tcp.", "Desk",
                                 fixedEnvironment(c.ip, c.host));
    EXPECT_EQ(advertiser.currentTextRecord(), c.expected);
  }
}

TEST(BonjourAdvertiserRecord, UpdatePinBeforeStartPreparesTheRecord) {
  BonjourAdvertiser advertiser(47910, std::nullopt, std::nullopt, "_qmzlink._tcp.", "Desk",
                               fixedEnvironment(std::nullopt, "desk"));
  advertiser.updatePin(pinA);
  // Index 1 holds the pin because no ip is given, so the pin entry comes right after port.
  EXPECT_EQ(advertiser.currentTextRecord()[1], (std::pair<std::string, std::string>("pin_sha256", pinA)));
  advertiser.stop();  // allowed in any state
}

TEST(BonjourAdvertiserRecord, RejectsAPortAdvertisementsCannotCarry) {
  // A temporary is built and destroyed at once; only whether the constructor throws matters. 65535
  // is the largest value that fits in 16 bits and is accepted, while 65536 and -1 are refused.
  auto make = [](int port) {
    BonjourAdvertiser(port, std::nullopt, std::nullopt, "_qmzlink._tcp.", "Desk", fixedEnvironment({}, {}));
  };
  EXPECT_THROW(make(65536), BonjourAdvertiserError);
  EXPECT_THROW(make(-1), BonjourAdvertiserError);
  EXPECT_NO_THROW(make(65535));
}

class MachineInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/qmz-machine-info-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const std::string& content) {
    auto path = (dir_ / "machine-info").string();
    std::ofstream(path) << content;
    return path;
  }
  // The buffer is zeroed and one byte is held back, so the name stays terminated even if
  // gethostname truncates it.
  static std::string hostName() {
    char host[HOST_NAME_MAX + 1] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
  }
  fs::path dir_;  // removed after each test
};

// The cases show double or single quotes removed, a backslash escape undone, and surrounding white
// space trimmed, including non-ASCII spaces. An empty, blank or missing PRETTY_HOSTNAME falls back
// to the host name.
TEST_F(MachineInfo, PrettyHostNameWinsOverTheHostName) {
  struct Case {
    const char* content;
    std::string expected;
  } cases[] = {
      {"PRETTY_HOSTNAME=\"Ada's Laptop\"\nICON_NAME=computer-laptop\n", "Ada's Laptop"},
      {"CHASSIS=laptop\nPRETTY_HOSTNAME='Büro \"Nord\"'\n", "Büro \"Nord\""},
      {"PRETTY_HOSTNAME=Plain\\ Name\n", "Plain Name"},
      {"PRETTY_HOSTNAME=\n", hostName()},
      {"PRETTY_HOSTNAME=\"  \"\n", hostName()},
      // The same white-space rule as every other trimmed name.
      {"PRETTY_HOSTNAME=\"\u3000Desk\u00a0\"\n", "Desk"},
      {"PRETTY_HOSTNAME=\"\u2029\"\n", hostName()},
      {"ICON_NAME=computer\n", hostName()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BonjourAdvertiser::localizedHostName(file(c.content)), c.expected) << c.content;
  }
  // A file that does not exist also falls back to the host name.
  EXPECT_EQ(BonjourAdvertiser::localizedHostName((dir_ / "absent").string()), hostName());
}

TEST(BonjourAdvertiserName, FallsBackToTheProductName) {
  EXPECT_EQ(BonjourAdvertiser::advertisedName(std::nullopt), "Quillmere Host");
  // An empty string counts as no name, just like nullopt.
  EXPECT_EQ(BonjourAdvertiser::advertisedName(std::string()), "Quillmere Host");
  EXPECT_EQ(BonjourAdvertiser::advertisedName(std::string("Desk")), "Desk");
}

}  // namespace
}  // namespace qmz
