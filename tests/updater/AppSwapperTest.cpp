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
#include "SwapScriptFixtures.hpp"
#include "UpdaterTestSupport.hpp"
#include "base/ChildSpawn.hpp"
#include "base/PrivateFiles.hpp"
#include "base/ProcessRunner.hpp"
#include "updater/SwapRecord.hpp"

extern char** environ;

namespace qmz {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using namespace swap_test;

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
      // A process may end between the listing and the read: it is then no swap.
      std::ifstream file(entry.path() / "cmdline", std::ios::binary);
      const std::string command((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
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


// What a killed swap's record means to the next start, for each state the
// swap can leave: only an old bundle kept after the exchange, at a target
// that still holds that swap's new bundle, whose new host never said that
// it serves, goes back; everything else is a leftover the sweep removes.
TEST_F(SwapScriptTest, ARecordPutsTheOldBundleBackOnlyWhileItsSwapIsUnfinished) {
  const fs::path apps = temp_.path() / "Applications";
  const fs::path helper = temp_.path() / "Helper";
  makeTargetRelaunchable();
  struct Case {
    const char* name;
    bool exchanged;    // the hidden entry is the old bundle, the target the new one
    bool served;       // the started file exists
    bool replaced;     // a later swap replaced the target since
    bool cutShort;     // killed while writing the record (it never took its name)
    bool putBack;
  };
  const Case cases[] = {
      {"killed while its new host starts", true, false, false, false, true},
      {"killed after its new host served", true, true, false, false, false},
      {"killed before its exchange", false, false, false, false, false},
      {"a later swap replaced the target", true, false, true, false, false},
      {"killed while writing the record", false, false, false, true, false},
  };
  const pid_t gone = 999999;  // no swap at work on this target, whether or not a process has it
  const std::string hiddenName = ".QuillmereHost.app.swap-new." + std::to_string(gone);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(apps);
    fs::remove_all(helper);
    target_ = testing::makeBundle(apps, "QuillmereHost.app", "1.0.0");
    testing::writeTextFile(target_ / "Contents" / "old-only", "old");
    const fs::path copy = testing::makeBundle(apps, hiddenName, "2.0.0");
    const fs::path started = helper / (".swap-started." + std::to_string(gone));
    struct stat oldInfo {}, newInfo {};
    ASSERT_EQ(::lstat(target_.c_str(), &oldInfo), 0);
    ASSERT_EQ(::lstat(copy.c_str(), &newInfo), 0);
    std::string record = std::to_string(oldInfo.st_ino) + " " + std::to_string(newInfo.st_ino) + "\n" +
                         started.string() + "\n" + outcome().string() + "\n2.0.0\n";
    if (k.cutShort) record.resize(record.size() / 2);
    testing::writeTextFile(apps / ((k.cutShort ? ".QuillmereHost.app.swap-recording." : ".QuillmereHost.app.swap-record.") +
                                   std::to_string(gone)),
                           record);
    if (k.exchanged) {
      const fs::path aside = apps / "aside";
      fs::rename(target_, aside);
      fs::rename(copy, target_);
      fs::rename(aside, copy);
    }
    if (k.replaced) {
      // Made while the bundle it replaces is still there, as a swap's copy is.
      const fs::path later = testing::makeBundle(apps, "later", "3.0.0");
      fs::remove_all(target_);
      fs::rename(later, target_);
    }
    testing::writeTextFile(started, "");
    if (!k.served) fs::remove(started);
    const std::string before = readFile(target_ / "Contents" / "Info.plist");

    EXPECT_EQ(putBackUnfinishedSwaps(target_.c_str()), k.putBack ? 1 : 0);
    AppSwapper::removeSwapLeftovers(target_, helper);
    if (k.putBack) {
      EXPECT_TRUE(fs::exists(target_ / "Contents" / "old-only"));
      EXPECT_EQ(AppSwapper::readOutcome(outcome()).value_or(SwapOutcome{}).version, "2.0.0");
    } else {
      EXPECT_EQ(readFile(target_ / "Contents" / "Info.plist"), before);
      EXPECT_FALSE(fs::exists(outcome()));
    }
    EXPECT_EQ(hiddenBesideTarget(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(started));
  }
}

// A killed swap's record that cannot be read (a power cut before it reached
// the disk, a damaged disk, something put in its place): the hidden bundle
// may be the only copy of the previous version. Neither the launcher nor
// either sweep (the host's start, the next swap's) removes it or guesses;
// the launcher says so.
TEST_F(SwapScriptTest, AHiddenBundleWhoseRecordCannotBeReadIsKept) {
  const fs::path apps = temp_.path() / "Applications";
  const fs::path helper = temp_.path() / "Helper";
  const pid_t gone = 999999;
  const std::string recordName = ".QuillmereHost.app.swap-record." + std::to_string(gone);
  const std::string hiddenName = ".QuillmereHost.app.swap-new." + std::to_string(gone);
  enum class Kind { empty, cutShort, garbled, link, folder };
  const std::pair<const char*, Kind> cases[] = {{"empty", Kind::empty},
                                                {"cut short", Kind::cutShort},
                                                {"garbled", Kind::garbled},
                                                {"a link to a whole record", Kind::link},
                                                {"a folder", Kind::folder}};
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(apps);
    fs::remove_all(helper);
    fs::create_directories(helper);
    // The state after the exchange: the new release at the target, the old
    // one hidden beside it.
    target_ = testing::makeBundle(apps, "QuillmereHost.app", "2.0.0");
    const fs::path hidden = testing::makeBundle(apps, hiddenName, "1.0.0");
    testing::writeTextFile(hidden / "Contents" / "old-only", "old");
    struct stat oldInfo {}, newInfo {};
    ASSERT_EQ(::lstat(hidden.c_str(), &oldInfo), 0);
    ASSERT_EQ(::lstat(target_.c_str(), &newInfo), 0);
    const std::string whole = std::to_string(oldInfo.st_ino) + " " + std::to_string(newInfo.st_ino) + "\n" +
                              (apps / (".QuillmereHost.app.swap-started." + std::to_string(gone))).string() + "\n" +
                              outcome().string() + "\n2.0.0\n";
    const fs::path record = apps / recordName;
    switch (kind) {
      case Kind::empty: testing::writeTextFile(record, ""); break;
      case Kind::cutShort: testing::writeTextFile(record, whole.substr(0, whole.size() / 2)); break;
      case Kind::garbled: testing::writeTextFile(record, "\x01\x02 not a record\n\n\n\n"); break;
      case Kind::link:
        testing::writeTextFile(temp_.path() / "elsewhere", whole);
        fs::create_symlink(temp_.path() / "elsewhere", record);
        break;
      case Kind::folder: fs::create_directories(record); break;
    }
    const auto oldFiles = [&] {
      std::vector<std::string> files;
      for (const auto& entry : fs::recursive_directory_iterator(hidden)) files.push_back(entry.path().lexically_relative(hidden).string());
      std::sort(files.begin(), files.end());
      return files;
    }();

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(putBackUnfinishedSwaps(target_.c_str()), 0);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("cannot be read"), std::string::npos) << said;
    EXPECT_NE(said.find(hidden.string()), std::string::npos) << said;
    AppSwapper::removeSwapLeftovers(target_, helper);
    // A program's start can take seconds on a busy machine; the default
    // limit is for the host's quick probes.
    const auto swept = ProcessRunner::run(QMZ_RELEASE_TOOL, {"sweep", "--", target_.string(), helper.string()},
                                          {.timeout = std::chrono::seconds(60), .standardErrorToOutput = true});
    EXPECT_TRUE(swept.succeeded()) << "outcome " << static_cast<int>(swept.outcome) << ", exit " << swept.exitCode << ": " << swept.standardOutput;

    ASSERT_TRUE(fs::exists(hidden / "Contents" / "old-only"));
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(hidden)) files.push_back(entry.path().lexically_relative(hidden).string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, oldFiles);
    EXPECT_TRUE(fs::exists(fs::symlink_status(record)));
    EXPECT_NE(readFile(target_ / "Contents" / "Info.plist").find("2.0.0"), std::string::npos);
  }
}

}  // namespace
}  // namespace qmz
