// The real quillmere-host program on loopback ports with a private data
// folder: pairing and a session over the wire, a clean stop on SIGTERM, a
// second run that finds everything again, and a start that fails.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "HostProcess.hpp"
#include "HostTestSupport.hpp"
#include "host/HostProgram.hpp"
#include "support/TempFolder.hpp"

namespace qmz {
namespace {

using namespace testing;
using namespace std::chrono_literals;

/// A free loopback port: bound and released again (the program binds it a
/// moment later; a collision only makes that run fail to start).
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
  const std::string text = testing::readFile(path);
  return {text.begin(), text.end()};
}

class HostProgramTest : public ::testing::Test {
 protected:
  std::vector<std::string> arguments() {
    return {"--headless", "--lan-port", std::to_string(lanPort), "--ai-port", std::to_string(aiPort), "--data-dir",
            (folder.path() / "data").string()};
  }

  TempFolder folder;
  std::uint16_t lanPort = freePort();
  std::uint16_t aiPort = freePort();
};

TEST_F(HostProgramTest, PairsOpensASessionStopsCleanlyAndASecondRunFindsEverythingAgain) {
  const auto data = folder.path() / "data";
  Phone phone;
  std::string token;
  std::string pin;
  std::string localToken;
  {
    HostProcess host(folder.path(), arguments(), "first");
    ASSERT_TRUE(host.awaitOutput("[Host] running")) << host.output() << host.errors();
    EXPECT_NE(host.output().find("[AI API] local_token_file=" + (data / "ai_token").string() + "\n"),
              std::string::npos);

    // The host's window reads the pairing link from the assistant server.
    localToken = testing::readFile(data / "ai_token");
    WireClient http(aiPort);
    WireResponse link = http.request("GET", "/v1/qmz/pair/url", {{"x-qmz-local-token", localToken}});
    ASSERT_EQ(link.status, 200) << link.body;
    const std::string url = link.body;
    EXPECT_NE(url.find("&port=" + std::to_string(lanPort) + "&"), std::string::npos) << url;
    const auto codeAt = url.find("code=") + 5;
    const std::string code = url.substr(codeAt, 6);

    const auto root = readBytes(data / "tls" / "root-cert.der");
    WireClient https(lanPort, &root);
    token = pair(https, phone, "phone-1", code);
    Json opened = openSession(https, phone, "phone-1", token);
    ASSERT_TRUE(opened.is_object());
    pin = opened.at("tls_pin_sha256");
    WireClient events(lanPort, &root);
    ASSERT_TRUE(events.upgrade("/v1/qmz/events", {{"x-session-id", opened.at("session_id").get<std::string>()}}));
    EXPECT_EQ(events.readFrame().opcode, 1);

    host.signal(SIGTERM);
    EXPECT_EQ(host.awaitExit(), 0) << host.errors();
    EXPECT_NE(host.output().find("[Host] stopped"), std::string::npos);
    EXPECT_EQ(events.readFrame().closeCode(), std::optional<std::uint16_t>(1001)) << "sockets are closed on stop";
  }

  HostProcess again(folder.path(), arguments(), "second");
  ASSERT_TRUE(again.awaitOutput("[Host] running")) << again.errors();
  EXPECT_EQ(testing::readFile(data / "ai_token"), localToken);
  const auto root = readBytes(data / "tls" / "root-cert.der");
  WireClient https(lanPort, &root);
  Json reopened = openSession(https, phone, "phone-1", token);  // the device is still paired
  ASSERT_TRUE(reopened.is_object());
  EXPECT_EQ(reopened.at("tls_pin_sha256"), pin) << "the certificate is reused";
  again.signal(SIGINT);
  EXPECT_EQ(again.awaitExit(), 0);
}

/// The soft "Max open files" of a running process, 0 when unreadable.
std::uint64_t softFileLimitOf(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::uint64_t soft = 0;
    fields >> soft;
    return soft;
  }
  return 0;
}

// Each server caps its connections at a few hundred; the usual soft limit of
// 1024 descriptors is too close to both caps together. Both ways of running
// the program raise it toward the hard limit.
TEST_F(HostProgramTest, BothProgramModesRaiseTheDescriptorLimit) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 1024) {
    GTEST_SKIP() << "the hard descriptor limit is " << limit.rlim_max << ": there is nothing to raise";
  }
  const auto runtimeFolder = folder.path() / "run";
  std::filesystem::create_directories(runtimeFolder);
  std::filesystem::permissions(runtimeFolder, std::filesystem::perms::owner_all);
  for (const bool headless : {true, false}) {
    SCOPED_TRACE(headless ? "headless" : "with the tray (offscreen Qt)");
    auto args = arguments();
    if (!headless) args.erase(args.begin());  // no --headless
    HostProcess host(folder.path(), args, headless ? "headless" : "desktop",
                     {.environment = {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtimeFolder.string()},
                      .softFileLimit = 1024});
    ASSERT_TRUE(host.awaitOutput("[Pairing] routes=")) << host.errors();
    EXPECT_GT(softFileLimitOf(host.pid()), 1024u);
    host.signal(SIGTERM);
    host.awaitExit();
  }
}

// Each host rewrites the paired-device file whole from its own memory, so a
// second one on the same folder would make devices paired through the first
// vanish. It is refused at once in both modes; a second launch of the tray
// program still only brings the running one's window back.
TEST_F(HostProgramTest, OneHostPerDataFolder) {
  const auto data = folder.path() / "data";
  const auto runtimeFolder = folder.path() / "run";
  std::filesystem::create_directories(runtimeFolder);
  std::filesystem::permissions(runtimeFolder, std::filesystem::perms::owner_all);
  const std::vector<std::string> desktop = {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtimeFolder.string()};
  auto otherPorts = [&] {
    return std::vector<std::string>{"--lan-port", std::to_string(freePort()), "--ai-port",
                                    std::to_string(freePort()),  "--data-dir", data.string()};
  };
  {
    HostProcess first(folder.path(), arguments(), "first");
    ASSERT_TRUE(first.awaitOutput("[Host] running")) << first.errors();
    const std::string refusal =
        "ZiziZuv failed: the data folder " + data.string() + " is in use by another host (process " +
        std::to_string(first.pid()) + ")\n";
    for (const bool headless : {true, false}) {
      SCOPED_TRACE(headless ? "headless" : "with the tray (offscreen Qt)");
      auto args = otherPorts();
      if (headless) args.insert(args.begin(), "--headless");
      HostProcess second(folder.path(), args, headless ? "second-headless" : "second-desktop",
                         {.environment = headless ? std::vector<std::string>{} : desktop});
      EXPECT_EQ(second.awaitExit(), 1) << second.errors();
      EXPECT_NE(second.errors().find(refusal), std::string::npos) << second.errors();
      EXPECT_EQ(second.output().find("[Pairing] routes="), std::string::npos) << "it started nothing";
    }
    // The first host goes on undisturbed.
    WireClient http(aiPort);
    const std::string localToken = testing::readFile(data / "ai_token");
    EXPECT_EQ(http.request("GET", "/v1/qmz/pair/url", {{"x-qmz-local-token", localToken}}).status, 200);
    first.signal(SIGTERM);
    EXPECT_EQ(first.awaitExit(), 0) << first.errors();
  }

  auto args = arguments();
  args.erase(args.begin());  // no --headless
  HostProcess tray(folder.path(), args, "tray", {.environment = desktop});
  ASSERT_TRUE(tray.awaitOutput("[Pairing] routes=")) << tray.errors();
  HostProcess again(folder.path(), otherPorts(), "tray-again", {.environment = desktop});
  EXPECT_EQ(again.awaitExit(), 0) << again.errors();
  EXPECT_EQ(again.errors().find("in use by another host"), std::string::npos) << again.errors();
  EXPECT_FALSE(tray.exited());
  tray.signal(SIGTERM);
  EXPECT_EQ(tray.awaitExit(), 0) << tray.errors();
}

TEST_F(HostProgramTest, AStartThatFailsSaysWhyAndExitsNonZero) {
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::listen(blocker, 1);
  socklen_t length = sizeof address;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
  aiPort = ntohs(address.sin_port);

  HostProcess host(folder.path(), arguments(), "failing");
  EXPECT_EQ(host.awaitExit(), 1);
  EXPECT_TRUE(host.errors().starts_with("ZiziZuv failed: ") || host.errors().find("\nZiziZuv failed: ") != std::string::npos)
      << host.errors();
  ::close(blocker);
}

// A DISPLAY naming no reachable X server would end the toolkit at start;
// the program says so in one line and serves without the tray.
TEST_F(HostProgramTest, ADisplayThatCannotBeOpenedRunsTheHostHeadless) {
  auto args = arguments();
  args.erase(args.begin());  // no --headless
  HostProcess host(folder.path(), args, "no-display", {.environment = {"DISPLAY=:1999"}});
  ASSERT_TRUE(host.awaitOutput("[Host] running")) << host.output() << host.errors();
  EXPECT_NE(host.errors().find("[Host] cannot open the X display :1999; running headless\n"), std::string::npos)
      << host.errors();
  host.signal(SIGTERM);
  EXPECT_EQ(host.awaitExit(), 0) << host.errors();
}

TEST(HostProgramArguments, OptionsHelpVersionAndMistakes) {
  std::ostringstream out;
  std::ostringstream err;
  auto parsed = parseHostProgramArguments({"--lan-port", "5000", "--ai-port=5001", "--data-dir", "/tmp/x"}, out, err);
  ASSERT_TRUE(std::holds_alternative<HostProgramOptions>(parsed));
  const auto& options = std::get<HostProgramOptions>(parsed);
  const AppEnvironment env = options.environment();
  EXPECT_EQ(env.lanHost(), "0.0.0.0");
  EXPECT_EQ(env.lanPort(), 5000);
  EXPECT_EQ(env.aiHost(), "127.0.0.1");
  EXPECT_EQ(env.aiPort(), 5001);
  EXPECT_EQ(env.logDirectory(), std::filesystem::path("/tmp/x/logs"));

  auto defaults = std::get<HostProgramOptions>(parseHostProgramArguments({}, out, err));
  EXPECT_EQ(defaults.environment().lanPort(), 47910);
  EXPECT_EQ(defaults.environment().aiPort(), 47911);
  EXPECT_EQ(defaults.environment().logDirectory(), AppEnvironment::defaultLogDirectory());

  EXPECT_EQ(std::get<int>(parseHostProgramArguments({"--help"}, out, err)), 0);
  EXPECT_NE(out.str().find("--data-dir"), std::string::npos);
  for (const auto& wrong : std::vector<std::vector<std::string>>{
           {"--lan-port"}, {"--lan-port", "70000"}, {"--ai-port", "12a"}, {"--data-dir="}, {"--frobnicate"},
           // The device port goes into pairing links and the advertisement, so
           // it must be known before the server binds: 0 is refused.
           {"--lan-port", "0"}, {"--ai-port=0"}}) {
    EXPECT_EQ(std::get<int>(parseHostProgramArguments(wrong, out, err)), 2) << wrong[0];
  }
}

}  // namespace
}  // namespace qmz
