#include "updater/AppSwapper.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "ReleaseFixtures.hpp"
#include "UpdaterTestSupport.hpp"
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

}  // namespace
}  // namespace qmz
