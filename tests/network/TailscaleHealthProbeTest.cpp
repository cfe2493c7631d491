#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "network/TailscaleHealthProbe.hpp"

namespace qmz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An IPv4 entry in Self.TailscaleIPs wins over an earlier IPv6 one, and an IPv6 entry counts only
// when it is alone. A missing or mistyped list, or any non-string entry, leaves the address empty
// while the state stays running. States match case-sensitively, so "running" is unknown, as is
// anything that is not an object with a string BackendState.
TEST(TailscaleStatusJson, MapsTheBackendState) {
  struct Case {
    const char* json;
    TailscaleStatus expected;
  } cases[] = {
      {R"({"BackendState":"Running","Self":{"TailscaleIPs":["fd7a:115c:a1e0::1","100.70.1.2"]}})",
       TailscaleStatus::running("100.70.1.2")},
      {R"({"BackendState":"Running","Self":{"TailscaleIPs":["fd7a:115c:a1e0::1"]}})",
       TailscaleStatus::running("fd7a:115c:a1e0::1")},
      {R"({"BackendState":"Running","Self":{"TailscaleIPs":["100.64.0.9","100.70.1.2"]}})",
       TailscaleStatus::running("100.64.0.9")},
      {R"({"BackendState":"Running"})", TailscaleStatus::running(std::nullopt)},
      {R"({"BackendState":"Running","Self":[]})", TailscaleStatus::running(std::nullopt)},
      {R"({"BackendState":"Running","Self":{}})", TailscaleStatus::running(std::nullopt)},
      {R"({"BackendState":"Running","Self":{"TailscaleIPs":[]}})", TailscaleStatus::running(std::nullopt)},
      {R"({"BackendState":"Running","Self":{"TailscaleIPs":["100.70.1.2",7]}})",
       TailscaleStatus::running(std::nullopt)},
      {R"({"BackendState":"NeedsLogin"})", TailscaleStatus::needsAuth()},
      {R"({"BackendState":"NoState"})", TailscaleStatus::needsAuth()},
      {R"({"BackendState":"Stopped"})", TailscaleStatus::stopped()},
      {R"({"BackendState":"Starting"})", TailscaleStatus::unknown()},
      {R"({"BackendState":"running"})", TailscaleStatus::unknown()},
      {R"({"BackendState":3})", TailscaleStatus::unknown()},
      {R"({"Self":{}})", TailscaleStatus::unknown()},
      {R"(["Running"])", TailscaleStatus::unknown()},
      {R"("Running")", TailscaleStatus::unknown()},
      {"not json", TailscaleStatus::unknown()},
      {"", TailscaleStatus::unknown()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TailscaleHealthProbe::parseStatusJSON(c.json), c.expected) << c.json;
  }
}

TEST(TailscaleStatusJson, RecognisesTheVpnAddressRange) {
  for (const char* yes : {"100.64.0.0", "100.127.255.255", "100.101.102.103", "100..64.1.1", "+100.64.1.1"}) {
    EXPECT_TRUE(TailscaleHealthProbe::isTailscaleCGNAT(yes)) << yes;
  }
  for (const char* no : {"100.63.255.255", "100.128.0.1", "10.64.0.1", "100.64.1", "100.64.1.1.1", "", "fd7a::1",
                         "100.x.1.1", "-100.64.1.1", "+-100.64.1.1"}) {
    EXPECT_FALSE(TailscaleHealthProbe::isTailscaleCGNAT(no)) << no;
  }
  // A piece that is not a number is dropped before counting.
  EXPECT_TRUE(TailscaleHealthProbe::isTailscaleCGNAT("100.x.64.1.1.")) << "pieces: 100 64 1 1";
}

// Health depends on the state alone, though the address still takes part in equality.
TEST(TailscaleStatusJson, RunningIsHealthyWithOrWithoutAnAddress) {
  EXPECT_TRUE(TailscaleStatus::running(std::nullopt).isHealthy());
  EXPECT_TRUE(TailscaleStatus::running("100.64.0.1").isHealthy());
  EXPECT_FALSE(TailscaleStatus::stopped().isHealthy());
  EXPECT_FALSE(TailscaleStatus::needsAuth().isHealthy());
  EXPECT_FALSE(TailscaleStatus::unknown().isHealthy());
  EXPECT_NE(TailscaleStatus::running("100.64.0.1"), TailscaleStatus::running(std::nullopt));
}

/// Counts calls and answers with a fixed output.
class ScriptedRunner final : public TailscaleCommandRunner {
 public:
  explicit ScriptedRunner(std::optional<std::string> output) : output_(std::move(output)) {}
  // Every call returns the same output; the count and the recorded deadline show whether and how
  // the probe ran the tool.
  std::optional<std::string> runTailscaleStatusJSON(std::chrono::duration<double> timeout) override {
    ++calls;
    lastTimeout = timeout;
    return output_;
  }
  int calls = 0;
  std::chrono::duration<double> lastTimeout{};

 private:
  std::optional<std::string> output_;  // what every call returns
};

std::optional<std::string> noVpnInterface() { return std::nullopt; }

// The interface address wins even though the tool would say Stopped, and the tool is never
// started.
TEST(TailscaleHealthProbe, AnInterfaceAddressAnswersWithoutRunningTheTool) {
  ScriptedRunner runner(R"({"BackendState":"Stopped"})");
  auto status = TailscaleHealthProbe::probe(runner, [] { return std::optional<std::string>("100.101.102.103"); });
  EXPECT_EQ(status, TailscaleStatus::running("100.101.102.103"));
  EXPECT_EQ(runner.calls, 0);
}

// No output at all gives stopped, whereas parseStatusJSON maps an empty string to unknown.
TEST(TailscaleHealthProbe, WithoutAnInterfaceAddressAsksTheToolWithItsDeadline) {
  ScriptedRunner needsLogin(R"({"BackendState":"NeedsLogin"})");
  EXPECT_EQ(TailscaleHealthProbe::probe(needsLogin, noVpnInterface), TailscaleStatus::needsAuth());
  EXPECT_EQ(needsLogin.calls, 1);
  EXPECT_DOUBLE_EQ(needsLogin.lastTimeout.count(), 0.8);

  ScriptedRunner silent(std::nullopt);
  EXPECT_EQ(TailscaleHealthProbe::probe(silent, noVpnInterface), TailscaleStatus::stopped());
}

/// A folder of fake tools; each is a small shell script.
class TailscaleFakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/qmz-tailscale-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    fs::remove_all(dir_);
    // waitpid fails with ECHILD only when no child, running or zombie, remains; errno is cleared
    // first so a stale value cannot pass.
    errno = 0;  // every run reaped its child, killed or not
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  /// Writes an executable script that only answers "status --json".
  std::string tool(const std::string& name, const std::string& body) {
    auto path = (dir_ / name).string();
    // Any other arguments exit 64, so a runner that calls the tool differently gets a failure
    // instead of the scripted answer.
    std::ofstream(path) << "#!/bin/sh\n[ \"$#\" = 2 ] && [ \"$1\" = status ] && [ \"$2\" = --json ] || exit 64\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string missing() const { return (dir_ / "absent").string(); }

  TailscaleStatus probe(std::vector<std::string> paths) {
    DefaultTailscaleCommandRunner runner(std::move(paths));
    return TailscaleHealthProbe::probe(runner, noVpnInterface);
  }

  fs::path dir_;  // removed after each test
};

TEST_F(TailscaleFakeTools, ReadsEachBackendStateFromTheTool) {
  struct Case {
    const char* state;
    TailscaleStatus expected;
  } cases[] = {
      {R"({"BackendState":"Running","Self":{"TailscaleIPs":["100.70.1.2"]}})", TailscaleStatus::running("100.70.1.2")},
      {R"({"BackendState":"Stopped"})", TailscaleStatus::stopped()},
      {R"({"BackendState":"NeedsLogin"})", TailscaleStatus::needsAuth()},
      {R"({"BackendState":"Starting"})", TailscaleStatus::unknown()},
  };
  for (const auto& c : cases) {
    auto path = tool("tailscale", std::string("printf '%s' '") + c.state + "'");
    EXPECT_EQ(probe({path}), c.expected) << c.state;
  }
}

TEST_F(TailscaleFakeTools, NoToolAnywhereMeansStopped) {
  EXPECT_EQ(probe({missing(), missing() + "2"}), TailscaleStatus::stopped());
  EXPECT_EQ(probe({dir_.string()}), TailscaleStatus::stopped());  // a folder is skipped
}

TEST_F(TailscaleFakeTools, AFailingToolFallsThroughToTheNextPath) {
  // Exit 1 discards this valid output, so the next path's NeedsLogin is the answer.
  auto failing = tool("first", R"(printf '{"BackendState":"Stopped"}'; exit 1)");
  auto working = tool("second", R"(printf '{"BackendState":"NeedsLogin"}')");
  EXPECT_EQ(probe({missing(), failing, working}), TailscaleStatus::needsAuth());
}

TEST_F(TailscaleFakeTools, InvalidUtf8OutputCountsAsNoOutput) {
  // The undecodable output counts as no output, so the result is stopped rather than unknown or
  // running.
  auto garbled = tool("garbled", R"(printf '{"BackendState":"Running\377"}')");
  EXPECT_EQ(probe({garbled}), TailscaleStatus::stopped());
}

TEST_F(TailscaleFakeTools, ASlowToolIsKilledAtTheDeadlineAndTheNextPathTried) {
  // exec makes sleep itself the child, so killing it at the deadline also closes the output pipe;
  // the partial Running answer is dropped.
  auto slow = tool("slow", R"(printf '{"BackendState":"Running"}'; exec sleep 30)");
  auto working = tool("working", R"(printf '{"BackendState":"NeedsLogin"}')");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(probe({slow}), TailscaleStatus::stopped());
  EXPECT_EQ(probe({slow, working}), TailscaleStatus::needsAuth());
  // Two probes that wait about 0.8 seconds each stay far below both this bound and the 30-second
  // sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(TailscaleFakeTools, ALargeStatusNeverBlocksTheTool) {
  // Several hundred KiB of peers before the part that matters, written in
  // one go: the tool can only finish when its output is read as it comes.
  auto big = tool("big", R"(
    printf '{"Peer":{'
    i=0
    while [ $i -lt 3000 ]; do
      printf '"peer%04d":{"HostName":"%0100d","Tags":["%0100d"]},' $i 0 0
      i=$((i+1))
    done
    printf '"last":{}},"BackendState":"Running","Self":{"TailscaleIPs":["100.99.1.1"]}}'
  )");
  // Each peer entry is 239 bytes, so 3000 of them make about 717,000 bytes, far more than a pipe
  // buffer holds. A runner that read only after the tool exits would leave the tool blocked until
  // it was killed, giving stopped.
  EXPECT_EQ(probe({big}), TailscaleStatus::running("100.99.1.1"));
}

// The full list is compared, so any added, dropped or reordered candidate fails.
TEST(DefaultTailscaleCommandRunner, LooksInTheUsualPlacesFirstThenTheLinuxOnes) {
  EXPECT_EQ(DefaultTailscaleCommandRunner::defaultCandidatePaths(),
            (std::vector<std::string>{"/usr/local/bin/tailscale", "/opt/homebrew/bin/tailscale",
                                      "/Applications/Tailscale.app/Contents/MacOS/Tailscale", "/usr/bin/tailscale",
                                      "/usr/sbin/tailscale", "/snap/bin/tailscale"}));
}

}  // namespace
}  // namespace qmz
