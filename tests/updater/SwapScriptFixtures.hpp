#pragma once

// The swap script's test frame: a sealed source bundle and an old target,
// and stand-ins for the commands the script runs, which stop before a chosen
// one so that a test can kill or signal the script there.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ReleaseFixtures.hpp"
#include "UpdaterTestSupport.hpp"
#include "base/ChildSpawn.hpp"
#include "base/PrivateFiles.hpp"
#include "updater/AppSwapper.hpp"

namespace qmz {

/// A failure as the outcome file says it, in a test's failure message.
inline void PrintTo(const SwapOutcome& outcome, std::ostream* out) {
  *out << "{\"" << outcome.version << "\", \"" << outcome.reason << "\"}";
}

}  // namespace qmz

namespace qmz::swap_test {

namespace fs = std::filesystem;
using testing::TempFolder;

inline const fs::path kScript = fs::path(QMZ_SOURCE_DIR) / "resources" / "AppUpdater_AppUpdater.bundle" / "swap-and-relaunch.sh";

/// Waits for a one-line report an outside process writes (no clock of ours
/// drives it): the file exists as soon as it is opened, so only its final
/// newline says that it is complete.
inline bool waitForFile(const fs::path& path, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (readFileIfPresent(path).value_or("").ends_with("\n")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

inline bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

inline bool waitForLog(const fs::path& log, const std::string& line, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (readFileIfPresent(log).value_or("").find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The script itself: waits for the host, checks the seal, replaces the
// target, starts the new program, and logs each step.
class SwapScriptTest : public ::testing::Test {
 protected:
  SwapScriptTest() {
    source_ = testing::makeBundle(temp_.path() / "Versions" / "2.0.0");
    fs::copy_file(QMZ_FIXTURE_HOST, source_ / "Contents" / "MacOS" / "quillmere-host",
                  fs::copy_options::overwrite_existing);
    BundleSeal::seal(source_, testing::testKeyPair().privateKeyPem);
    target_ = testing::makeBundle(temp_.path() / "Applications");
    testing::writeTextFile(target_ / "Contents" / "old-only", "old");
  }
  AppSwapper swapper(const std::string& key) const {
    return AppSwapper(temp_.path() / "Helper", kScript, SwapSealCheck{QMZ_RELEASE_TOOL, key});
  }
  fs::path marker() const { return temp_.path() / "Applications" / "relaunched.txt"; }
  fs::path outcome() const { return AppSwapper::outcomeFile(temp_.path() / "Helper"); }
  /// The arguments the last relaunched fixture program got.
  std::vector<std::string> relaunchedArguments() const {
    const std::string text = readFile(temp_.path() / "Applications" / "relaunched-arguments.txt");
    std::vector<std::string> arguments;
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find('\0', at);
      arguments.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return arguments;
  }
  /// Hidden entries the swap could leave beside the target.
  std::vector<std::string> hiddenBesideTarget() const {
    std::vector<std::string> hidden;
    for (const auto& entry : fs::directory_iterator(temp_.path() / "Applications")) {
      if (entry.path().filename().string().starts_with(".")) hidden.push_back(entry.path().filename().string());
    }
    std::sort(hidden.begin(), hidden.end());
    return hidden;
  }
  /// The old bundle runs the fixture program, so its relaunch shows.
  void makeTargetRelaunchable() {
    fs::copy_file(QMZ_FIXTURE_HOST, target_ / "Contents" / "MacOS" / "quillmere-host",
                  fs::copy_options::overwrite_existing);
  }

  TempFolder temp_;
  fs::path source_;
  fs::path target_;
};

// The swap stopped at every step it takes: before each command it runs that
// touches a file (cp, mv, rm and the release tool, through stand-ins on its
// PATH that wait there), it is killed outright, or sent SIGTERM or SIGHUP as a
// logout does. Whatever the step, the target is a whole bundle, old or new;
// a killed swap's leftovers go with the next swap, and a signalled swap
// leaves none.
class InterruptedSwapTest : public SwapScriptTest {
 protected:
  InterruptedSwapTest() {
    fs::remove_all(target_);
    target_ = testing::makeBundle(temp_.path() / "Applications", "QuillmereHost.app", "1.0.0");
    testing::writeTextFile(target_ / "Contents" / "old-only", "old");
    makeTargetRelaunchable();
    oldFiles_ = filesOf(target_);
    newFiles_ = filesOf(source_);
    const fs::path bin = temp_.path() / "bin";
    fs::create_directories(bin);
    // Each stand-in counts the commands; at the chosen one it says so and
    // waits for "go" before running the real command.
    const std::string waiting =
        "#!/bin/bash\n"
        "count=$(( $(/bin/cat \"$QMZ_TEST_COUNTER\" 2>/dev/null || echo 0) + 1 ))\n"
        "echo \"$count\" >\"$QMZ_TEST_COUNTER\"\n"
        "stop_at=$QMZ_TEST_STOP_AT\n"
        "[ -e \"$QMZ_TEST_COUNTER.after\" ] && stop_at=$(/bin/cat \"$QMZ_TEST_COUNTER.after\")\n"
        "if [ -n \"$QMZ_TEST_STOP_AFTER\" ] && [ \"${1-}\" = \"$QMZ_TEST_STOP_AFTER\" ] && [ ! -e \"$QMZ_TEST_COUNTER.after\" ]; then\n"
        "  echo $((count + 1)) >\"$QMZ_TEST_COUNTER.after\"\n"
        "fi\n"
        "if [ \"$count\" = \"$stop_at\" ]; then\n"
        "  echo \"$count ${0##*/} $*\" >\"$QMZ_TEST_REACHED\"\n"
        "  for _ in $(/usr/bin/seq 6000); do [ -e \"$QMZ_TEST_GO\" ] && break; /bin/sleep 0.05; done\n"
        "fi\n";
    for (const char* name : {"cp", "mv", "rm"}) {
      testing::writeTextFile(bin / name, waiting + "exec /bin/" + name + " \"$@\"\n");
      fs::permissions(bin / name, fs::perms(0755));
    }
    testing::writeTextFile(bin / "release-tool", waiting + "exec " + std::string(QMZ_RELEASE_TOOL) + " \"$@\"\n");
    fs::permissions(bin / "release-tool", fs::perms(0755));
  }

  /// A swap a failed check left stopped goes with the test.
  ~InterruptedSwapTest() override {
    std::ofstream{go()};
    for (const pid_t swap : started_) {
      ::kill(-swap, SIGKILL);
      ::waitpid(swap, nullptr, WNOHANG);
    }
  }

  /// Every entry under `bundle` with its type and size: what "whole" means.
  static std::vector<std::string> filesOf(const fs::path& bundle) {
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(bundle, ec), end; !ec && it != end; it.increment(ec)) {
      const auto status = it->symlink_status();
      std::string line = it->path().lexically_relative(bundle).string();
      if (fs::is_regular_file(status)) line += " " + std::to_string(it->file_size());
      if (fs::is_symlink(status)) line += " -> " + fs::read_symlink(it->path()).string();
      files.push_back(line);
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  /// Starts the script on its own as the swapper would, in a process group
  /// of its own, stopping before command `stopAt` (0: never), or before the
  /// command that follows the first whose first argument is `stopAfter`;
  /// to `source` (`source_` unless given) as `version`.
  pid_t startSwap(int host, int stopAt, const fs::path& log, const std::string& stopAfter = "",
                  const fs::path& source = {}, const std::string& version = "2.0.0") {
    const auto arguments = AppSwapper::shellArguments(kScript, host, source.empty() ? source_ : source, target_, log,
                                                      true, version, outcome());
    std::vector<char*> argv{const_cast<char*>("/bin/bash")};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    fs::create_directories(outcome().parent_path());
    fs::remove(counter());
    fs::remove(counter().string() + ".after");
    fs::remove(reached());
    fs::remove(go());
    environment_ = {"PATH=" + (temp_.path() / "bin").string() + ":/usr/bin:/bin",
                    "QMZ_SWAP_SEAL_CHECKER=" + (temp_.path() / "bin" / "release-tool").string(),
                    "QMZ_SWAP_RELEASE_KEY=" + testing::testKeyPair().publicKeyHex,
                    "QMZ_TEST_COUNTER=" + counter().string(), "QMZ_TEST_STOP_AT=" + std::to_string(stopAt),
                    "QMZ_TEST_REACHED=" + reached().string(), "QMZ_TEST_GO=" + go().string(),
                    "QMZ_TEST_STOP_AFTER=" + stopAfter};
    std::vector<char*> envp;
    for (auto& variable : environment_) envp.push_back(variable.data());
    envp.push_back(nullptr);
    ChildSpawnOptions options;
    options.grouping = ChildSpawnOptions::Grouping::newProcessGroup;
    options.environment = envp.data();
    pid_t pid = -1;
    EXPECT_EQ(spawnChild("/bin/bash", argv.data(), options, pid), 0);
    if (pid > 0) started_.push_back(pid);
    return pid;
  }

  /// Waits for the script to end; false after 120 s.
  static bool ended(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  /// A swap for a host that quits, stopped before command `step`: its
  /// process, or none when it ended without reaching that command (it is
  /// reaped then, and its log must end in `lastWords`).
  std::optional<pid_t> swapStoppedBefore(int step, const fs::path& log,
                                         const std::string& lastWords = "the new host has started") {
    testing::StandInHost host;
    const pid_t swap = startSwap(host.pid(), step, log);
    host.quit();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      if (readFileIfPresent(reached()).value_or("").ends_with("\n")) return swap;
      int status = 0;
      if (::waitpid(swap, &status, WNOHANG) == swap) {
        EXPECT_NE(readFile(log).find(lastWords), std::string::npos) << readFile(log);
        return std::nullopt;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "the swap neither stopped nor ended";
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  /// A swap for a host that quits, run without stopping until it ends; its
  /// log must say `lastWords`.
  ::testing::AssertionResult swapToTheEnd(const fs::path& log, const std::string& lastWords) {
    testing::StandInHost host;
    const pid_t swap = startSwap(host.pid(), 0, log);
    host.quit();
    if (!waitForLog(log, lastWords, std::chrono::seconds(60))) {
      return ::testing::AssertionFailure() << "no \"" << lastWords << "\" in:\n"
                                           << readFileIfPresent(log).value_or("(no log)");
    }
    if (!ended(swap)) return ::testing::AssertionFailure() << "the swap did not end";
    return ::testing::AssertionSuccess();
  }

  /// The target is the old bundle or the new one, each file of it there.
  void expectAWholeBundleAtTheTarget(const std::string& when) {
    const auto files = filesOf(target_);
    EXPECT_TRUE(files == oldFiles_ || files == newFiles_) << when << ": " << ::testing::PrintToString(files);
  }

  /// The old bundle at the target again, for the next case.
  void restoreOldTarget() {
    fs::remove_all(target_);
    target_ = testing::makeBundle(temp_.path() / "Applications", "QuillmereHost.app", "1.0.0");
    testing::writeTextFile(target_ / "Contents" / "old-only", "old");
    makeTargetRelaunchable();
    ASSERT_EQ(filesOf(target_), oldFiles_);
  }

  /// Every program of `bundle` starts through the real launcher, which
  /// becomes `host` (resealed when `sealed`).
  static void startThroughTheLauncher(const fs::path& bundle, const fs::path& host, bool sealed) {
    const fs::path programs = bundle / "Contents" / "MacOS";
    fs::copy_file(QMZ_LAUNCHER, programs / "quillmere-host", fs::copy_options::overwrite_existing);
    fs::copy_file(host, programs / "quillmere-host-main", fs::copy_options::overwrite_existing);
    if (sealed) BundleSeal::seal(bundle, testing::testKeyPair().privateKeyPem);
  }

  /// The source runs `program` instead (resealed).
  void useNewProgram(const fs::path& program) {
    fs::copy_file(program, source_ / "Contents" / "MacOS" / "quillmere-host", fs::copy_options::overwrite_existing);
    BundleSeal::seal(source_, testing::testKeyPair().privateKeyPem);
    newFiles_ = filesOf(source_);
  }

  /// The release tool's exchange fails as on a file system that cannot swap
  /// two folders in one step (EINVAL from renameat2), in the tool's words.
  void refuseExchanges() {
    testing::writeTextFile(temp_.path() / "bin" / "release-tool",
                           "#!/bin/bash\n"
                           "if [ \"$1\" = exchange ] || [ \"$1\" = exchange-unless-running ]; then\n"
                           "  echo \"quillmere-release: cannot exchange $3 and $4: Invalid argument\" >&2\n"
                           "  exit 1\n"
                           "fi\n"
                           "exec " + std::string(QMZ_RELEASE_TOOL) + " \"$@\"\n");
    fs::permissions(temp_.path() / "bin" / "release-tool", fs::perms(0755));
  }

  fs::path counter() const { return temp_.path() / "count"; }
  fs::path reached() const { return temp_.path() / "reached"; }
  fs::path go() const { return temp_.path() / "go"; }

  std::vector<std::string> oldFiles_;
  std::vector<std::string> newFiles_;
  std::vector<std::string> environment_;
  std::vector<pid_t> started_;  // every swap started, each a process group
};

}  // namespace qmz::swap_test
