#include "updater/AppSwapper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "ReleaseFixtures.hpp"
#include "UpdaterTestSupport.hpp"
#include "base/ChildSpawn.hpp"
#include "base/PrivateFiles.hpp"

extern char** environ;

namespace qmz {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

const fs::path kScript = fs::path(QMZ_SOURCE_DIR) / "resources" / "AppUpdater_AppUpdater.bundle" / "swap-and-relaunch.sh";

/// Waits for a one-line report an outside process writes (no clock of ours
/// drives it): the file exists as soon as it is opened, so only its final
/// newline says that it is complete.
bool waitForFile(const fs::path& path, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (readFileIfPresent(path).value_or("").ends_with("\n")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool waitForLog(const fs::path& log, const std::string& line, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (readFileIfPresent(log).value_or("").find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(AppSwapperTest, ShellArgumentsInTheirOrder) {
  const auto plain = AppSwapper::shellArguments("/c/swap.sh", 42, "/s/A.app", "/t/A.app", "/c/swap.log", false);
  EXPECT_EQ(plain, (std::vector<std::string>{"/c/swap.sh", "--wait-pid", "42", "--source", "/s/A.app", "--target",
                                             "/t/A.app", "--log", "/c/swap.log", "--"}));
  // The old host's arguments come last, after "--", whatever they look like.
  const auto full = AppSwapper::shellArguments("/c/swap.sh", 42, "/s/A.app", "/t/A.app", "/c/swap.log", true, "3.0.0",
                                               "/c/swap-outcome", {"--data-dir", "/d", "--verify-codesign"});
  EXPECT_EQ(full, (std::vector<std::string>{"/c/swap.sh", "--wait-pid", "42", "--source", "/s/A.app", "--target",
                                            "/t/A.app", "--log", "/c/swap.log", "--version", "3.0.0", "--outcome",
                                            "/c/swap-outcome", "--verify-codesign", "--", "--data-dir", "/d",
                                            "--verify-codesign"}));
}

TEST(AppSwapperTest, AMissingScriptThrowsBeforeAnythingIsCreated) {
  TempFolder temp;
  AppSwapper swapper(temp.path() / "Helper", std::nullopt, std::nullopt);
  try {
    swapper.scheduleSwap(temp.path() / "a", temp.path() / "b", false, 1);
    FAIL() << "scheduled";
  } catch (const AppSwapError& e) {
    EXPECT_STREQ(e.what(), "helperResourceMissing");
  }
  EXPECT_FALSE(fs::exists(temp.path() / "Helper"));
  EXPECT_STREQ(AppSwapError::helperLaunchFailed("no shell").what(), "helperLaunchFailed(underlying: \"no shell\")");
}

TEST(AppSwapperTest, EachSwapGetsItsOwnScriptCopyAndLog) {
  TempFolder temp;
  AppSwapper swapper(temp.path() / "Helper", kScript, std::nullopt);
  // The stand-in never ends during the test, so neither script touches anything.
  testing::StandInHost host;
  const fs::path first = swapper.scheduleSwap(temp.path() / "src.app", temp.path() / "dst.app", false, host.pid());
  const fs::path second = swapper.scheduleSwap(temp.path() / "src.app", temp.path() / "dst.app", false, host.pid());
  EXPECT_NE(first, second);
  std::vector<fs::path> scripts;
  for (const auto& entry : fs::directory_iterator(temp.path() / "Helper")) {
    if (entry.path().extension() == ".sh") scripts.push_back(entry.path());
  }
  ASSERT_EQ(scripts.size(), 2u);
  for (const auto& script : scripts) {
    struct stat info {};
    ASSERT_EQ(::stat(script.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_EQ(script.filename().string().size(), std::string("swap-").size() + 36 + 3);
  }
  EXPECT_TRUE(first.filename().string().starts_with("swap-"));
  EXPECT_EQ(first.extension(), ".log");
  EXPECT_NE(first.stem().string().substr(5), scripts[0].stem().string().substr(5));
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

TEST_F(SwapScriptTest, ReplacesTheTargetAfterTheHostEndsAndRelaunches) {
  testing::StandInHost host;
  const fs::path log = swapper(testing::testKeyPair().publicKeyHex).scheduleSwap(source_, target_, true, host.pid());
  ASSERT_TRUE(waitForLog(log, "swap started"));
  EXPECT_TRUE(fs::exists(target_ / "Contents" / "old-only"));  // untouched while the host runs
  host.quit();
  ASSERT_TRUE(waitForFile(marker())) << readFileIfPresent(log).value_or("(no log)");
  EXPECT_EQ(readFile(marker()), (target_ / "Contents" / "MacOS" / "quillmere-host").string() + "\n");
  EXPECT_FALSE(fs::exists(target_ / "Contents" / "old-only"));
  EXPECT_TRUE(fs::exists(source_ / "Contents" / "MacOS" / "quillmere-host"));  // the source stays
  // Started like any program: a background command of a script would have
  // SIGINT and SIGQUIT ignored, and the host's own children after it.
  const auto ignored = std::stoull(readFile(temp_.path() / "Applications" / "relaunched-ignored.txt"), nullptr, 16);
  EXPECT_EQ(ignored & ((1ull << (SIGINT - 1)) | (1ull << (SIGQUIT - 1))), 0u) << std::hex << ignored;
  ASSERT_TRUE(waitForLog(log, "the new host has started")) << readFile(log);
  const std::string text = readFile(log);
  for (const char* step : {"has ended", "seal verified", "copied the source", "target replaced", "relaunched"}) {
    EXPECT_NE(text.find(step), std::string::npos) << step << " in:\n" << text;
  }
  EXPECT_EQ(hiddenBesideTarget(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(outcome()));
}

TEST_F(SwapScriptTest, ASourceThatFailsTheSealLeavesTheTargetAloneAndStartsItAgain) {
  testing::writeTextFile(source_ / "Contents" / "Resources" / "notes.txt", "tampered after sealing\n");
  fs::copy_file(QMZ_FIXTURE_HOST, target_ / "Contents" / "MacOS" / "quillmere-host",
                fs::copy_options::overwrite_existing);
  testing::StandInHost host;
  const fs::path log = swapper(testing::testKeyPair().publicKeyHex).scheduleSwap(source_, target_, true, host.pid(), "2.0.0");
  host.quit();
  ASSERT_TRUE(waitForLog(log, "failed:")) << readFileIfPresent(log).value_or("(no log)");
  EXPECT_NE(readFile(log).find("modified: "), std::string::npos) << readFile(log);
  EXPECT_TRUE(fs::exists(target_ / "Contents" / "old-only"));
  // The host has quit by now: the old one is started again.
  ASSERT_TRUE(waitForFile(marker())) << readFile(log);
  EXPECT_EQ(readFile(marker()), (target_ / "Contents" / "MacOS" / "quillmere-host").string() + "\n");
  EXPECT_TRUE(waitForLog(log, "relaunched the previous host")) << readFile(log);
  EXPECT_EQ(AppSwapper::readOutcome(outcome()),
            (SwapOutcome{"2.0.0", "the source bundle's seal does not verify; target left untouched"}));
}

TEST_F(SwapScriptTest, ASourceWithoutAProgramLeavesTheTargetAloneAndStartsItAgain) {
  fs::remove(source_ / "Contents" / "MacOS" / "quillmere-host");
  fs::copy_file(QMZ_FIXTURE_HOST, target_ / "Contents" / "MacOS" / "quillmere-host",
                fs::copy_options::overwrite_existing);
  testing::StandInHost host;
  const fs::path log = swapper(testing::testKeyPair().publicKeyHex).scheduleSwap(source_, target_, false, host.pid());
  host.quit();
  ASSERT_TRUE(waitForFile(marker())) << readFileIfPresent(log).value_or("(no log)");
  EXPECT_TRUE(fs::exists(target_ / "Contents" / "old-only"));
  EXPECT_TRUE(waitForLog(log, "relaunched the previous host")) << readFile(log);
  EXPECT_NE(readFile(log).find("failed: no program in the source"), std::string::npos) << readFile(log);
  EXPECT_EQ(hiddenBesideTarget(), std::vector<std::string>{});
}

// A parent that never reaps the host leaves a zombie behind: it has ended
// all the same, and the swap goes on at once rather than after ten minutes.
TEST_F(SwapScriptTest, AHostLeftAsAZombieCountsAsEnded) {
  testing::StandInHost host;
  const fs::path log = swapper(testing::testKeyPair().publicKeyHex).scheduleSwap(source_, target_, true, host.pid());
  ASSERT_TRUE(waitForLog(log, "swap started"));
  ASSERT_TRUE(host.endAsZombie());
  ASSERT_TRUE(waitForFile(marker())) << readFileIfPresent(log).value_or("(no log)");
  EXPECT_FALSE(fs::exists(target_ / "Contents" / "old-only"));
  EXPECT_TRUE(waitForLog(log, "the new host has started")) << readFile(log);
}

// Whichever bundle runs in the end, it gets the old host's arguments exactly:
// no word of them is read by a shell.
TEST_F(SwapScriptTest, TheRelaunchGetsTheOldHostsArgumentsUnchanged) {
  const std::vector<std::string> arguments{"--data-dir", temp_.path().string() + "/my data",
                                           "--lan-port", "47001",
                                           "$(touch " + (temp_.path() / "ran").string() + ")",
                                           "*", "", "-- two words", "--verify-codesign"};
  struct Case {
    const char* name;
    bool sourceRuns;  // false: the source has no program, the old host comes back
  };
  for (const Case& k : {Case{"the new host", true}, Case{"the old host again", false}}) {
    SCOPED_TRACE(k.name);
    fs::remove(marker());
    if (!k.sourceRuns) {
      target_ = testing::makeBundle(temp_.path() / "Applications");
      makeTargetRelaunchable();
      fs::remove(source_ / "Contents" / "MacOS" / "quillmere-host");
    }
    testing::StandInHost host;
    const fs::path log =
        swapper(testing::testKeyPair().publicKeyHex).scheduleSwap(source_, target_, false, host.pid(), "2.0.0", arguments);
    host.quit();
    ASSERT_TRUE(waitForFile(marker())) << readFileIfPresent(log).value_or("(no log)");
    EXPECT_EQ(relaunchedArguments(), arguments);
    EXPECT_FALSE(fs::exists(temp_.path() / "ran"));
    // The script is done with the folder before the next case changes it.
    EXPECT_TRUE(waitForLog(log, k.sourceRuns ? "the new host has started" : "relaunched the previous host"))
        << readFile(log);
  }
}

// A release whose program cannot run here (a missing library ends it at
// once): the old bundle goes back and runs, the refused one goes, and the
// failure waits for the next start.
TEST_F(SwapScriptTest, ANewProgramThatEndsAtOnceGetsTheOldBundleBack) {
  fs::copy_file("/bin/false", source_ / "Contents" / "MacOS" / "quillmere-host", fs::copy_options::overwrite_existing);
  BundleSeal::seal(source_, testing::testKeyPair().privateKeyPem);
  makeTargetRelaunchable();
  testing::StandInHost host;
  const fs::path log = swapper(testing::testKeyPair().publicKeyHex)
                           .scheduleSwap(source_, target_, true, host.pid(), "2.0.0", {"--lan-port", "47001"});
  host.quit();
  ASSERT_TRUE(waitForFile(marker())) << readFileIfPresent(log).value_or("(no log)");
  EXPECT_EQ(readFile(marker()), (target_ / "Contents" / "MacOS" / "quillmere-host").string() + "\n");
  EXPECT_TRUE(fs::exists(target_ / "Contents" / "old-only"));
  EXPECT_EQ(relaunchedArguments(), (std::vector<std::string>{"--lan-port", "47001"}));
  ASSERT_TRUE(waitForLog(log, "relaunched the previous host")) << readFile(log);
  EXPECT_NE(readFile(log).find("the new host did not start: it ended before it said that it serves (exit status 1)"), std::string::npos)
      << readFile(log);
  EXPECT_EQ(hiddenBesideTarget(), std::vector<std::string>{});
  const auto found = AppSwapper::readOutcome(outcome());
  ASSERT_TRUE(found) << readFile(log);
  EXPECT_EQ(found->version, "2.0.0");
  EXPECT_EQ(found->reason,
            "the new host did not start (it ended before it said that it serves (exit status 1)); the previous version was put back");
}


// What killed swaps left goes when the host starts: copies beside the bundle
// and started files, of any process that is no longer a swap at work on this
// bundle. A live swap's folders stay, and a bundle moved aside while the
// bundle path is empty goes back to it.
TEST_F(SwapScriptTest, LeftoversOfKilledSwapsAreRemovedAndALiveSwapsAreKept) {
  const fs::path apps = temp_.path() / "Applications";
  const fs::path helper = temp_.path() / "Helper";
  // A process number nobody has any more.
  pid_t gone = -1;
  {
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    ASSERT_EQ(posix_spawn(&gone, "/bin/true", nullptr, nullptr, argv, environ), 0);
    ::waitpid(gone, nullptr, 0);
  }
  // A swap at work on this bundle: waiting for a host that runs on.
  testing::StandInHost host;
  swapper(testing::testKeyPair().publicKeyHex).scheduleSwap(source_, target_, true, host.pid());
  pid_t live = -1;
  ASSERT_TRUE(waitFor([&] {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto command = readFileIfPresent(entry.path() / "cmdline").value_or("");
      if (command.find("--wait-pid") != std::string::npos &&
          command.find(std::to_string(host.pid())) != std::string::npos) {
        live = std::stoi(name);
        return true;
      }
    }
    return false;
  }, std::chrono::seconds(30)));
  const std::string g = std::to_string(gone);
  const std::string l = std::to_string(live);
  const std::string self = std::to_string(::getpid());  // alive, but no swap
  for (const std::string& name : {".QuillmereHost.app.swap-new." + g, ".QuillmereHost.app.swap-old." + g,
                                  ".QuillmereHost.app.swap-refused." + self, ".QuillmereHost.app.swap-new." + l}) {
    testing::makeBundle(apps, name);
  }
  testing::writeTextFile(apps / ".hidden-of-someone-else", "kept");
  testing::writeTextFile(helper / (".swap-started." + g), "");
  testing::writeTextFile(helper / (".swap-started." + l), "");

  const auto done = AppSwapper::removeSwapLeftovers(target_, helper);
  EXPECT_EQ(done.size(), 4u) << ::testing::PrintToString(done);
  EXPECT_EQ(hiddenBesideTarget(),
            (std::vector<std::string>{".QuillmereHost.app.swap-new." + l, ".hidden-of-someone-else"}));
  EXPECT_FALSE(fs::exists(helper / (".swap-started." + g)));
  EXPECT_TRUE(fs::exists(helper / (".swap-started." + l)));
  EXPECT_TRUE(fs::exists(target_ / "Contents" / "old-only"));

  // With the bundle path empty, the bundle moved aside goes back to it.
  testing::makeBundle(apps, ".QuillmereHost.app.swap-old." + g);
  testing::writeTextFile(apps / (".QuillmereHost.app.swap-old." + g) / "Contents" / "moved-aside", "");
  fs::remove_all(target_);
  AppSwapper::removeSwapLeftovers(target_, helper);
  EXPECT_TRUE(fs::exists(target_ / "Contents" / "moved-aside"));
  EXPECT_FALSE(fs::exists(apps / (".QuillmereHost.app.swap-old." + g)));
  // The live swap goes before its host does, so it never acts.
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
}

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
        "if [ \"$count\" = \"$QMZ_TEST_STOP_AT\" ]; then\n"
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
  /// of its own, stopping before command `stopAt` (0: never).
  pid_t startSwap(int host, int stopAt, const fs::path& log) {
    const auto arguments = AppSwapper::shellArguments(kScript, host, source_, target_, log, true, "2.0.0", outcome());
    std::vector<char*> argv{const_cast<char*>("/bin/bash")};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    fs::create_directories(outcome().parent_path());
    fs::remove(counter());
    fs::remove(reached());
    fs::remove(go());
    environment_ = {"PATH=" + (temp_.path() / "bin").string() + ":/usr/bin:/bin",
                    "QMZ_SWAP_SEAL_CHECKER=" + (temp_.path() / "bin" / "release-tool").string(),
                    "QMZ_SWAP_RELEASE_KEY=" + testing::testKeyPair().publicKeyHex,
                    "QMZ_TEST_COUNTER=" + counter().string(), "QMZ_TEST_STOP_AT=" + std::to_string(stopAt),
                    "QMZ_TEST_REACHED=" + reached().string(), "QMZ_TEST_GO=" + go().string()};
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
  /// reaped then, and must have completed).
  std::optional<pid_t> swapStoppedBefore(int step, const fs::path& log) {
    testing::StandInHost host;
    const pid_t swap = startSwap(host.pid(), step, log);
    host.quit();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      if (readFileIfPresent(reached()).value_or("").ends_with("\n")) return swap;
      int status = 0;
      if (::waitpid(swap, &status, WNOHANG) == swap) {
        EXPECT_NE(readFile(log).find("the new host has started"), std::string::npos) << readFile(log);
        return std::nullopt;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "the swap neither stopped nor ended";
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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

  fs::path counter() const { return temp_.path() / "count"; }
  fs::path reached() const { return temp_.path() / "reached"; }
  fs::path go() const { return temp_.path() / "go"; }

  std::vector<std::string> oldFiles_;
  std::vector<std::string> newFiles_;
  std::vector<std::string> environment_;
  std::vector<pid_t> started_;  // every swap started, each a process group
};

TEST_F(InterruptedSwapTest, AKilledSwapLeavesAWholeBundleAndItsLeftoversGoWithTheNextSwap) {
  int steps = 0;
  for (int step = 1;; ++step) {
    SCOPED_TRACE("killed before command " + std::to_string(step));
    ASSERT_LT(step, 40) << "the swap never finished";
    const fs::path log = temp_.path() / ("kill-" + std::to_string(step) + ".log");
    const auto swap = swapStoppedBefore(step, log);
    if (!swap) {
      steps = step - 1;
      break;
    }
    ::kill(-*swap, SIGKILL);
    ASSERT_TRUE(ended(*swap));
    expectAWholeBundleAtTheTarget(readFile(reached()));

    // The next swap clears what this one left, whatever it was.
    const fs::path next = temp_.path() / ("next-" + std::to_string(step) + ".log");
    testing::StandInHost nextHost;
    const pid_t again = startSwap(nextHost.pid(), 0, next);
    nextHost.quit();
    ASSERT_TRUE(waitForLog(next, "the new host has started", std::chrono::seconds(60)))
        << readFileIfPresent(next).value_or("(no log)");
    ASSERT_TRUE(ended(again));
    EXPECT_EQ(filesOf(target_), newFiles_);
    EXPECT_EQ(hiddenBesideTarget(), std::vector<std::string>{}) << readFile(next);

    restoreOldTarget();
  }
  EXPECT_GE(steps, 3);
}

TEST_F(InterruptedSwapTest, AStopSignalFinishesTheSwapOrPutsTheOldBundleBack) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    int steps = 0;
    for (int step = 1;; ++step) {
      SCOPED_TRACE(std::string(strsignal(signal)) + " before command " + std::to_string(step));
      ASSERT_LT(step, 40) << "the swap never finished";
      fs::remove(outcome());
      const fs::path log = temp_.path() / ("signal-" + std::to_string(signal) + "-" + std::to_string(step) + ".log");
      const auto swap = swapStoppedBefore(step, log);
      if (!swap) {
        steps = step - 1;
        restoreOldTarget();
        break;
      }
      const std::string where = readFile(reached());
      ::kill(*swap, signal);
      testing::writeTextFile(go(), "");
      ASSERT_TRUE(ended(*swap)) << readFile(log);
      SCOPED_TRACE(where + readFile(log));
      expectAWholeBundleAtTheTarget(where);
      EXPECT_EQ(hiddenBesideTarget(), std::vector<std::string>{});
      if (filesOf(target_) == oldFiles_) {
        // Put back or never replaced: the next start says why.
        const auto found = AppSwapper::readOutcome(outcome());
        ASSERT_TRUE(found);
        EXPECT_NE(found->reason.find(std::string("the swap was stopped by SIG") + (signal == SIGTERM ? "TERM" : "HUP")),
                  std::string::npos)
            << found->reason;
      } else {
        EXPECT_FALSE(fs::exists(outcome()));
        restoreOldTarget();
      }
    }
    EXPECT_GE(steps, 3);
  }
}

}  // namespace
}  // namespace qmz
