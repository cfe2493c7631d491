// What the real quillmere-host program waits for when it stops, in both
// program modes: an outside program it runs for a request (tmux, whose
// server hangs) is ended with the stop, by its process ID, instead of
// holding the stop until its deadline.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "HostProgramRig.hpp"
#include "base/ProcessRunner.hpp"
#include "support/TempFolder.hpp"

namespace qmz {
namespace {

using namespace testing;
using namespace std::chrono_literals;

/// The first line `command` writes, run through the shell.
std::string firstLineOf(const std::string& command) {
  std::string line;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256] = {};
    if (std::fgets(buffer, sizeof buffer, pipe) != nullptr) line = buffer;
    ::pclose(pipe);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

/// A child of `parent` whose name starts with `name` (a program may retitle
/// itself: "tmux: client"), once one shows up (waited for at most `limit`).
std::optional<pid_t> awaitChildNamed(pid_t parent, const std::string& name,
                                     std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const auto open = line.find('(');
      const auto close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      std::istringstream rest(line.substr(close + 2));
      rest >> state >> ppid;
      if (ppid == parent && line.compare(open + 1, name.size(), name) == 0) return std::stoi(pid);
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

/// True when process `pid` has ended (gone, or a zombie nobody reaped yet).
bool hasEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

/// A tmux server of the test's own, on a socket in `folder` where a program
/// given TMUX_TMPDIR=`folder` finds it; killed at the end.
class PrivateTmux {
 public:
  PrivateTmux(const std::string& tmux, const std::filesystem::path& folder) : tmux_(tmux) {
    const auto sockets = folder / ("tmux-" + std::to_string(::getuid()));
    std::filesystem::create_directories(sockets);
    std::filesystem::permissions(sockets, std::filesystem::perms::owner_all);
    socket_ = (sockets / "default").string();
    const std::string command = tmux_ + " -S '" + socket_ + "'";
    if (std::system(
            (command + " new-session -d -s qmz 'sleep 600' </dev/null >/dev/null 2>&1").c_str()) !=
        0)
      return;
    const std::string pid = firstLineOf(command + " display-message -p '#{pid}' 2>/dev/null");
    if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos)
      pid_ = std::stoi(pid);
  }
  ~PrivateTmux() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
  }
  PrivateTmux(const PrivateTmux&) = delete;
  PrivateTmux& operator=(const PrivateTmux&) = delete;

  /// The server's process, 0 when it did not start.
  pid_t pid() const { return pid_; }

 private:
  std::string tmux_;
  std::string socket_;  // where the server listens
  pid_t pid_ = 0;
};

TEST(HostStopTest, AStopEndsARequestWaitingOnAHungTmuxAndKillsTheTmuxItStarted) {
  std::optional<std::string> tmux;
  for (const char* candidate : {"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/usr/bin/tmux"}) {
    if (!tmux && ProcessRunner::isExecutableFile(candidate)) tmux = candidate;
  }
  if (!tmux) GTEST_SKIP() << "tmux is not installed";
  if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
  for (const bool headless : {true, false}) {
    SCOPED_TRACE(headless ? "headless" : "with the tray");
    if (!headless) QMZ_REQUIRE_DESKTOP();
    TempFolder folder;
    const auto data = folder.path() / "data";
    PrivateTmux server(*tmux, folder.path() / "tmux");
    ASSERT_GT(server.pid(), 0) << "cannot start a tmux server";
    auto arguments = hostArguments(data);
    auto extras = headless ? HostProcess::Extras{} : trayOnDesktop(folder.path());
    if (!headless) arguments.erase(arguments.begin());  // no --headless
    extras.environment.push_back("TMUX_TMPDIR=" + (folder.path() / "tmux").string());
    HostProcess host(folder.path(), arguments, headless ? "headless" : "tray", extras);
    ASSERT_TRUE(awaitListening(kAiPort, kStartTime)) << host.output() << host.errors();
    ASSERT_TRUE(awaitListening(kLanPort, kStartTime)) << host.output() << host.errors();

    SessionPhone phone;
    ASSERT_NO_FATAL_FAILURE(phone.open(data));

    // A stopped server answers nobody: tmux waits on it for as long as it is
    // let.
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    std::thread asking([&] {
      phone.https->request("POST", "/v1/session/tmux-select-pane", phone.headers,
                           R"({"direction":"left"})");
    });
    const std::optional<pid_t> waiting = awaitChildNamed(host.pid(), "tmux", 60s);
    if (!waiting) {
      ::kill(server.pid(), SIGCONT);
      asking.join();
      FAIL() << "the host never ran tmux\n" << host.errors();
    }

    const auto stopAsked = std::chrono::steady_clock::now();
    host.signal(SIGTERM);
    const int status = host.awaitExit(60s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - stopAsked);
    ::kill(server.pid(), SIGCONT);
    asking.join();
    RecordProperty(headless ? "headless_stop_ms" : "tray_stop_ms", static_cast<int>(took.count()));
    EXPECT_EQ(status, 0) << host.errors();
    EXPECT_NE(host.output().find("[Host] stopped\n"), std::string::npos) << host.output();
    EXPECT_EQ(host.errors().find("threads still running"), std::string::npos)
        << "the stop waited for tmux (" << took.count() << " ms)\n"
        << host.errors();
    EXPECT_TRUE(hasEnded(*waiting)) << "the host's tmux " << *waiting << " outlived it";
  }
}


// An application the phone started belongs to the user: it goes on after
// the host, and nothing the host keeps for it (the thread that reaps it)
// outlives the host's stop.
TEST(HostStopTest, AStopAfterAnApplicationWasLaunchedEndsEveryThreadAndLeavesTheApplication) {
  // The desktop is started inside the private network, where the host
  // finds it: X's abstract socket belongs to the network namespace.
  if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
  QMZ_REQUIRE_DESKTOP();
  TempFolder folder;
  const auto data = folder.path() / "data";
  const auto applications = folder.path() / "xdg" / "applications";
  std::filesystem::create_directories(applications);
  const auto pidFile = folder.path() / "sleeper.pid";
  const auto script = folder.path() / "sleeper";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\necho $$ > '" << pidFile.string() << "'\nexec sleep 600\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  {
    std::ofstream out(applications / "qmztest-sleeper.desktop");
    out << "[Desktop Entry]\nType=Application\nName=Sleeper\nExec=" << script.string() << "\n";
  }
  auto extras = desktopOnly();
  extras.environment.push_back("XDG_DATA_HOME=" + (folder.path() / "xdg").string());
  HostProcess host(folder.path(), hostArguments(data), "launcher", extras);
  ASSERT_TRUE(awaitListening(kAiPort, kStartTime)) << host.output() << host.errors();
  ASSERT_TRUE(awaitListening(kLanPort, kStartTime)) << host.output() << host.errors();
  SessionPhone phone;
  ASSERT_NO_FATAL_FAILURE(phone.open(data));

  const auto answer = phone.https->request("POST", "/v1/session/activate-app", phone.headers,
                                           R"({"bundle_id":"qmztest-sleeper"})");
  ASSERT_EQ(answer.status, 200) << answer.body << host.errors();
  pid_t application = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (application == 0 && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(pidFile);
    if (!(in >> application)) application = 0;
    if (application == 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(application, 0) << "the application never started\n" << host.errors();

  host.signal(SIGTERM);
  const int status = host.awaitExit(60s);
  const bool applicationRuns = !hasEnded(application);
  ::kill(application, SIGKILL);
  EXPECT_EQ(status, 0) << host.errors();
  EXPECT_NE(host.output().find("[Host] stopped\n"), std::string::npos) << host.output();
  EXPECT_EQ(host.errors().find("threads still running"), std::string::npos) << host.errors();
  EXPECT_TRUE(applicationRuns) << "the host's stop ended the user's application";
}

}  // namespace
}  // namespace qmz
