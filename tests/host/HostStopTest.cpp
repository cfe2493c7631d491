// What the real quillmere-host program waits for when it stops, in both
// program modes: an outside program it runs for a request (tmux, whose
// server hangs) is ended with the stop, by its process ID, instead of
// holding the stop until its deadline; an X server that cannot serve
// (stopped) holds neither a stop during the start nor one while the host
// serves, and one another client holds grabbed is waited for, so the key
// map is put back; typing ends first, at the signal, also at a closed
// terminal's SIGHUP.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostProgramRig.hpp"
#include "base/ProcessRunner.hpp"
#include "desktop/XConnection.hpp"
#include "support/RunTool.hpp"
#include "support/TempFolder.hpp"
#include "support/TestWindow.hpp"
#include "support/VirtualDesktop.hpp"
#include "updater/ChangelogStore.hpp"

// Last: it brings in Xlib, whose macros (None, Bool, …) would break the
// headers above.
#include "HostStopRig.hpp"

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

/// Connections accepted on loopback port `port` and still open (this
/// network namespace is the test's own).
int openConnectionsTo(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  int count = 0;
  char local[16] = {};
  std::snprintf(local, sizeof local, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress, remote, state;
    fields >> slot >> localAddress >> remote >> state;
    if (localAddress.ends_with(local) && state == "01") ++count;
  }
  return count;
}

// A stop while the start waits on an X server that answers nobody (the
// display check, the toolkit, the runtime's desktop services) is acted on
// at once: the wait is given up on and the program ends in order, by
// either stop signal, in both modes.
TEST(HostStopTest, AStopWhileTheStartWaitsOnAStoppedXServerEndsTheProgramInOrder) {
  if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    bool headless;
    int signal;
  };
  for (const Case& c : {Case{true, SIGTERM}, Case{true, SIGINT}, Case{false, SIGTERM}, Case{false, SIGINT}}) {
    SCOPED_TRACE(std::string(c.headless ? "headless" : "with the tray") + (c.signal == SIGTERM ? ", SIGTERM" : ", SIGINT"));
    QMZ_REQUIRE_DESKTOP();
    TempFolder folder;
    StoppedXServer server;
    ASSERT_TRUE(server.stopped());
    auto arguments = hostArguments(folder.path() / "data");
    if (!c.headless) arguments.erase(arguments.begin());  // no --headless
    HostProcess host(folder.path(), arguments, "host", trayOnDesktop(folder.path()));
    ASSERT_TRUE(awaitCondition(StoppedXServer::holdsAClient, 60s)) << "the program never reached its display";

    const auto stopAsked = std::chrono::steady_clock::now();
    host.signal(c.signal);
    const int status = host.awaitExit(30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopAsked);
    server.resume();
    if (status == -1) {
      host.awaitExit(60s);
      FAIL() << "still running 30 s after the stop signal, ended only once the X server was resumed\n"
             << host.output() << host.errors();
    }
    RecordProperty(std::string(c.headless ? "headless" : "tray") + "_stop_ms", static_cast<int>(took.count()));
    EXPECT_EQ(status, 0) << host.output() << host.errors();
    EXPECT_NE(host.output().find("[Host] stopped\n"), std::string::npos) << host.output() << host.errors();
    EXPECT_EQ(host.errors().find("threads still running"), std::string::npos) << host.errors();
    EXPECT_EQ(host.errors().find("running headless"), std::string::npos) << host.errors();
  }
}

// The X server stops answering while snapshots wait on it: the stop gives
// it up instead of waiting on it, and every thread ends with the stop.
TEST(HostStopTest, AStopWithAStoppedXServerAndSnapshotsWaitingOnItEndsEveryThread) {
  if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
  QMZ_REQUIRE_DESKTOP();
  TempFolder folder;
  const auto data = folder.path() / "data";
  HostProcess host(folder.path(), hostArguments(data), "host", desktopOnly());
  ASSERT_TRUE(host.awaitOutput("[Host] running", kStartTime)) << host.output() << host.errors();
  const std::string token = testing::readFile(data / "ai_token");
  // One snapshot first, so the capture thread has its connection to X.
  ASSERT_EQ(WireClient(kAiPort).request("GET", "/v1/qmz/snapshot.jpg", {{"x-qmz-local-token", token}}).status, 200);

  StoppedXServer server;
  ASSERT_TRUE(server.stopped());
  std::vector<std::thread> snapshots;
  for (int i = 0; i < 3; ++i) {
    snapshots.emplace_back([&token] {
      WireClient(kAiPort).request("GET", "/v1/qmz/snapshot.jpg", {{"x-qmz-local-token", token}});
    });
  }
  ASSERT_TRUE(awaitCondition([] { return openConnectionsTo(kAiPort) >= 3; }, 60s));

  host.signal(SIGTERM);
  const int status = host.awaitExit(60s);
  server.resume();
  for (auto& snapshot : snapshots) snapshot.join();
  EXPECT_EQ(status, 0) << host.output() << host.errors();
  EXPECT_NE(host.output().find("[Host] stopped\n"), std::string::npos) << host.output() << host.errors();
  EXPECT_EQ(host.output().find("did not finish in time"), std::string::npos) << host.output();
  EXPECT_EQ(host.errors().find("threads still running"), std::string::npos) << host.errors();
}

// Another client holds the X server grabbed (as a window manager does while
// it draws a window being moved) when the stop signal comes during typing:
// the server is busy, not stopped, so the stop waits for it and puts the
// key map back once the grab ends, and no key the host pressed stays down.
// A closed terminal's SIGHUP stops the program the same way, through the
// launcher's hand-off of the blocked signals. In both modes.
TEST(HostStopTest, AStopDuringTypingLeavesTheKeyboardAsItWasWhenTheServerIsGrabbedOrTheTerminalCloses) {
  if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    bool headless;
    int signal;
    bool grabbed;
  };
  for (const Case& c : {Case{true, SIGTERM, true}, Case{false, SIGTERM, true}, Case{true, SIGHUP, false},
                        Case{false, SIGHUP, false}}) {
    SCOPED_TRACE(std::string(c.headless ? "headless" : "with the tray") + (c.grabbed ? ", grabbed" : "") +
                 (c.signal == SIGTERM ? ", SIGTERM" : ", SIGHUP"));
    QMZ_REQUIRE_DESKTOP();
    const KeyboardState before = KeyboardState::read();
    HostTypingIntoAWindow run;
    ASSERT_NO_FATAL_FAILURE(run.start(c.headless));
    ASSERT_NO_FATAL_FAILURE(run.type(mixedScriptText(2000), 40));

    std::optional<XConnection> grabber;
    if (c.grabbed) {
      grabber.emplace(VirtualDesktop::displayName());
      XGrabServer(grabber->display());
      XSync(grabber->display(), False);
    }
    run.host->signal(c.signal);
    int status = -1;
    if (c.grabbed) {
      // Held well past the moment a new client's setup went unanswered for
      // a second, the old verdict on a hung server.
      status = run.host->awaitExit(3s);
      XUngrabServer(grabber->display());
      XSync(grabber->display(), False);
      grabber.reset();
    }
    if (status == -1) status = run.host->awaitExit(60s);
    EXPECT_EQ(status, 0) << run.host->output() << run.host->errors();
    EXPECT_NE(run.host->output().find("[Host] stopped\n"), std::string::npos) << run.host->output()
                                                                               << run.host->errors();
    EXPECT_EQ(run.host->errors().find("the stop goes on without it"), std::string::npos) << run.host->errors();
    const KeyboardState after = KeyboardState::read();
    EXPECT_EQ(listed(after.changedSince(before)), "") << "keysym slots still changed after the stop";
    EXPECT_EQ(listed(after.keysDown), listed(before.keysDown)) << "keys left down";
    EXPECT_LT(run.window->typedText().size(), mixedScriptText(2000).size()) << "the whole text was typed";
  }
}

// A stop signal during a long text ends the typing at once, before the
// servers close (here they wait their grace for an event socket that
// never answers): in both modes, typing stops within moments of the
// signal instead of going on for the servers' stop.
TEST(HostStopTest, AStopSignalEndsTypingBeforeTheNextCharacter) {
  if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
  for (const bool headless : {true, false}) {
    SCOPED_TRACE(headless ? "headless" : "with the tray");
    QMZ_REQUIRE_DESKTOP();
    HostTypingIntoAWindow run;
    ASSERT_NO_FATAL_FAILURE(run.start(headless));
    const int socket = silentEventSocket(kAiPort, testing::readFile(run.data / "ai_token"));
    ASSERT_GE(socket, 0) << "no event socket";
    const std::string text(2000, 'q');
    ASSERT_NO_FATAL_FAILURE(run.type(text, 40));

    const auto stopAsked = std::chrono::steady_clock::now();
    run.host->signal(SIGTERM);
    EXPECT_EQ(run.host->awaitExit(60s), 0) << run.host->output() << run.host->errors();
    int typedAfter = 0;
    for (const auto& event : run.window->events()) {
      if (event.kind == ReceivedEvent::Kind::keyPress && event.receivedAt > stopAsked) ++typedAfter;
    }
    ::close(socket);
    RecordProperty(headless ? "headless_typed_after" : "tray_typed_after", typedAfter);
    // One character takes about a millisecond: what arrives after the
    // signal is what was typed while the program heard of it, and what X
    // had on its way to the window.
    EXPECT_LE(typedAfter, 50) << "characters typed after the stop signal";
    EXPECT_LT(run.window->typedText().size(), text.size()) << "the whole text was typed";
  }
}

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
