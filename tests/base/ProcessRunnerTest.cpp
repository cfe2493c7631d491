#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>

#include "base/ProcessRunner.hpp"
#include "support/TempFolder.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;
using Outcome = ProcessRun::Outcome;

/// Long enough for a loaded machine to start and finish a small program:
/// only the tests of the deadline itself set a short one.
constexpr auto kGenerous = std::chrono::seconds(120);

ProcessRun shell(const std::string& script, ProcessRunner::Options options = {.timeout = kGenerous}) {
  return ProcessRunner::run("/bin/sh", {"-c", script}, options);
}

// Every run must leave no child behind, finished or killed.
void expectNoChildLeft() {
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessRunner, CollectsStandardOutputAndExitStatus) {
  struct Case {
    const char* script;
    int exitCode;
    const char* output;
  } cases[] = {
      {"printf 'hello\\n'", 0, "hello\n"},
      {"printf partial; exit 3", 3, "partial"},
      {"echo secret >&2; printf out", 0, "out"},  // standard error is discarded
      {"cat", 0, ""},                              // standard input is empty, not ours
  };
  for (const auto& c : cases) {
    auto run = shell(c.script);
    EXPECT_EQ(run.outcome, Outcome::exited) << c.script;
    EXPECT_EQ(run.exitCode, c.exitCode) << c.script;
    EXPECT_EQ(run.standardOutput, c.output) << c.script;
    EXPECT_EQ(run.succeeded(), c.exitCode == 0) << c.script;
  }
  expectNoChildLeft();
}

TEST(ProcessRunner, DrainsOutputLargerThanAPipeWhileWaiting) {
  // Far more than a pipe buffer: a runner that only read after the exit
  // would deadlock here until the deadline.
  auto run = shell("head -c 700000 /dev/zero | tr '\\0' x");
  ASSERT_EQ(run.outcome, Outcome::exited);
  EXPECT_EQ(run.standardOutput.size(), 700000u);
  EXPECT_EQ(run.standardOutput.find_first_not_of('x'), std::string::npos);
  expectNoChildLeft();
}

TEST(ProcessRunner, KillsAndReapsAProgramPastItsDeadline) {
  auto started = std::chrono::steady_clock::now();
  auto run = shell("printf early; sleep 30", {.timeout = 200ms});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.outcome, Outcome::timedOut);
  EXPECT_FALSE(run.succeeded());
  EXPECT_LT(took, 20s) << "waited for the program instead of ending it";
  expectNoChildLeft();
}

TEST(ProcessRunner, OutputHeldOpenByALeftoverProcessCountsAsTimedOut) {
  // The program itself ends, but something it started keeps the pipe open.
  auto run = shell("sleep 30 & exit 0", {.timeout = 200ms});
  EXPECT_EQ(run.outcome, Outcome::timedOut);
  expectNoChildLeft();
}

TEST(ProcessRunner, StopsAProgramThatWritesTooMuch) {
  auto run = ProcessRunner::run("/usr/bin/yes", {}, {.timeout = kGenerous, .maxOutputBytes = 100000});
  EXPECT_EQ(run.outcome, Outcome::outputTooLarge);
  expectNoChildLeft();
}

/// True once process `pid` has ended (gone, or a zombie waiting for its
/// parent), waiting for that at most `limit`.
bool endsWithin(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  for (;;) {
    std::ifstream file(stat);
    std::string line;
    if (!std::getline(file, line)) return true;
    const auto state = line.find(") ");
    if (state != std::string::npos && line.size() > state + 2 && line[state + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// A program that hangs (a tool waiting on a stopped server) must not hold
// whoever waits for it past a stop: the run ends at once, and the program
// and whatever it started are killed.
TEST(ProcessRunner, AStopEndsTheRunAndKillsTheProgramWithWhatItStarted) {
  testing::TempFolder folder;
  const auto started = folder.path() / "started";
  std::stop_source stop;
  std::thread stopper([&] {
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    stop.request_stop();
  });
  auto run = shell("sleep 300 & echo $! > '" + started.string() + ".tmp' && mv '" + started.string() + ".tmp' '" +
                       started.string() + "'; wait",
                   {.timeout = std::chrono::minutes(10), .stop = stop.get_token()});
  stopper.join();
  EXPECT_EQ(run.outcome, Outcome::stopped);
  expectNoChildLeft();
  std::ifstream file(started);
  pid_t grandchild = 0;
  ASSERT_TRUE(file >> grandchild) << "the program never started";
  EXPECT_TRUE(endsWithin(grandchild, 30s)) << "what the program started is still running";
}

TEST(ProcessRunner, NothingStartsAfterTheStop) {
  testing::TempFolder folder;
  std::stop_source stop;
  stop.request_stop();
  auto run = shell("touch '" + (folder.path() / "ran").string() + "'", {.timeout = kGenerous, .stop = stop.get_token()});
  EXPECT_EQ(run.outcome, Outcome::stopped);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "ran"));
}

// A plain file with the given mode, removed at the end of the test.
class TemporaryFile {
 public:
  explicit TemporaryFile(mode_t mode) {
    char name[] = "/tmp/qmz-runner-XXXXXX";
    int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::write(fd, "#!/bin/sh\necho hi\n", 19);
    ::fchmod(fd, mode);
    ::close(fd);
    path_ = name;
  }
  ~TemporaryFile() { ::unlink(path_.c_str()); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;  // where the file lives
};

TEST(ProcessRunner, ReportsAProgramThatCannotStart) {
  TemporaryFile notExecutable(0644);
  EXPECT_EQ(ProcessRunner::run("/nonexistent/tool", {}).outcome, Outcome::failedToStart);
  EXPECT_EQ(ProcessRunner::run(notExecutable.path(), {}).outcome, Outcome::failedToStart);
  expectNoChildLeft();
}

TEST(ProcessRunner, PassesArgumentsVerbatimWithoutAShell) {
  auto run = ProcessRunner::run("/usr/bin/printf", {"%s|%s", "a b", "$HOME;*"}, {.timeout = kGenerous});
  EXPECT_EQ(run.standardOutput, "a b|$HOME;*");
}

TEST(ProcessRunner, ChildSeesNoneOfOurOtherDescriptors) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  auto run = shell("if [ -e /proc/$$/fd/" + std::to_string(leaked) + " ]; then echo open; else echo closed; fi");
  ::close(leaked);
  EXPECT_EQ(run.standardOutput, "closed\n");
}

TEST(ProcessRunner, RecognisesExecutableFiles) {
  TemporaryFile script(0755);
  TemporaryFile plain(0644);
  EXPECT_TRUE(ProcessRunner::isExecutableFile("/bin/sh"));
  EXPECT_TRUE(ProcessRunner::isExecutableFile(script.path()));
  EXPECT_FALSE(ProcessRunner::isExecutableFile(plain.path()));
  EXPECT_FALSE(ProcessRunner::isExecutableFile("/usr/bin"));  // a folder is not a program
  EXPECT_FALSE(ProcessRunner::isExecutableFile("/nonexistent"));
}

}  // namespace
}  // namespace qmz
