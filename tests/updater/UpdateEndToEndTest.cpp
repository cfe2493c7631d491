// The whole road of one update on loopback: scripts/package builds a new
// release of a fixture program, our HTTPS frame serves its manifest and
// archive under a test root, the controller checks, downloads, verifies and
// stores it, and the swap replaces the "old host" once that process ends.

#include <gtest/gtest.h>

#include "UpdateEndToEndFixture.hpp"

namespace qmz {
namespace {

using namespace update_test;

TEST_F(UpdateEndToEndTest, CheckStageAndSwapIntoTheNewRelease) {
  package();
  testing::StandInHost oldHost;
  ASSERT_GT(oldHost.pid(), 0);
  auto c = controller(oldHost.pid());
  c->checkForUpdates(true);
  ASSERT_TRUE(runUntil(Kind::available)) << log_.text();
  const auto offered = *log_.snapshot().back().release;
  EXPECT_EQ(offered.version, "2.0.0");
  c->downloadAndStage(offered);
  ASSERT_TRUE(runUntil(Kind::readyToApply)) << log_.text();
  const auto states = log_.snapshot();
  ASSERT_EQ(states.size(), 6u) << log_.text();
  EXPECT_EQ(states[0], UpdateState::checking());
  EXPECT_EQ(states[1].kind, Kind::available);
  EXPECT_EQ(states[2], UpdateState::downloading(0.0));
  EXPECT_EQ(states[3], UpdateState::downloading(1.0));
  EXPECT_EQ(states[4], UpdateState::verifying());
  const InstalledVersion installed = *states[5].installed;
  EXPECT_EQ(installed.bundleURL, temp_.path() / "Versions" / "2.0.0" / kBundle);

  const fs::path swapLog = c->applyUpdate(installed);
  executor_->runPending();
  EXPECT_EQ(c->state(), UpdateState::applying());
  const fs::path marker = temp_.path() / "Applications" / "relaunched.txt";
  EXPECT_FALSE(fs::exists(marker));
  oldHost.quit();

  ASSERT_TRUE(waitForReport(marker)) << readFileIfPresent(swapLog).value_or("(no swap log)");
  EXPECT_EQ(readFile(marker), (target_ / "Contents" / "MacOS" / "quillmere-host").string() + "\n");
  EXPECT_EQ(readFile(target_ / "Contents" / "Info.plist").find("<string>2.0.0</string>") != std::string::npos, true);
  EXPECT_TRUE(waitFor([&] {
    return readFileIfPresent(swapLog).value_or("").find("the new host has started") != std::string::npos;
  })) << readFileIfPresent(swapLog).value_or("(no swap log)");
  const std::string text = readFile(swapLog);
  for (const char* step : {"swap started", "has ended", "seal verified", "copied the source", "target replaced",
                           "relaunched"}) {
    EXPECT_NE(text.find(step), std::string::npos) << step << " in:\n" << text;
  }
  // The relaunch got what this process was started with ("--gtest_filter=…").
  std::string own = readFile("/proc/self/cmdline");
  own.erase(0, own.find('\0') + 1);
  EXPECT_EQ(readFile(temp_.path() / "Applications" / "relaunched-arguments.txt"), own);
  EXPECT_FALSE(fs::exists(AppSwapper::outcomeFile(helper())));
}

TEST_F(UpdateEndToEndTest, ATamperedArchiveEndsInFailedWithTheSealsMessage) {
  package();
  // Change one file of the sealed bundle and republish: the digest in the
  // manifest matches the tampered archive, only the seal can tell.
  const fs::path bundle = *site_ / kBundle;
  testing::writeTextFile(bundle / "Contents" / "Resources" / "AppUpdater_AppUpdater.bundle" / "swap-and-relaunch.sh",
                         "#!/bin/bash\necho tampered\n");
  fs::remove(*site_ / "manifest.json");
  ASSERT_EQ(run({QMZ_RELEASE_TOOL, "pack", bundle.string(), (*site_ / "QuillmereHost-2.0.0.tar.xz").string()}), 0);
  ASSERT_EQ(run({QMZ_RELEASE_TOOL, "manifest", "--manifest", (*site_ / "manifest.json").string(), "--archive",
                 (*site_ / "QuillmereHost-2.0.0.tar.xz").string(), "--version", "2.0.0", "--url",
                 server_.url("/releases/QuillmereHost-2.0.0.tar.xz")}),
            0);

  auto c = controller(1);
  c->checkForUpdates(true);
  ASSERT_TRUE(runUntil(Kind::available)) << log_.text();
  c->downloadAndStage(*log_.snapshot().back().release);
  ASSERT_TRUE(runUntil(Kind::failed)) << log_.text();
  const std::string message = log_.snapshot().back().message;
  EXPECT_TRUE(message.starts_with("codesignFailed(exitCode: 1, output: \"modified: ")) << message;
  EXPECT_NE(message.find("swap-and-relaunch.sh"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(temp_.path() / "Versions" / "2.0.0"));
}

// The manifest is not signed: whoever serves it may name any genuinely
// sealed bundle, old ones with known holes included, under any version.
TEST_F(UpdateEndToEndTest, AnOlderReleaseIsRefusedWhateverTheManifestCallsItAndNothingIsStored) {
  struct Case {
    const char* name;
    std::string sealed;   // the version the bundle was packaged as
    std::string offered;  // what the manifest calls it
    std::string running;
    std::string message;
    bool downloaded;      // refused only once its seal was read
  };
  const Case cases[] = {
      {"an old release offered as a new one", "0.9.0", "3.0.0", "1.0.0",
       "bundleVersionMismatch(expected: \"3.0.0\", found: \"0.9.0\")", true},
      {"a newer release offered under another new name", "2.0.0", "3.0.0", "1.0.0",
       "bundleVersionMismatch(expected: \"3.0.0\", found: \"2.0.0\")", true},
      {"an old release under its own name", "0.9.0", "0.9.0", "1.0.0",
       "notNewer(offered: \"0.9.0\", running: \"1.0.0\")", false},
      {"the running release again", "1.0.0", "1.0.0", "1.0.0", "notNewer(offered: \"1.0.0\", running: \"1.0.0\")",
       false},
      // A local build ("+local" is build metadata) is still 2.0.0.
      {"an old release for a local build", "1.5.0", "1.5.0", "2.0.0+local",
       "notNewer(offered: \"1.5.0\", running: \"2.0.0+local\")", false},
      // Without an order, "differs" is all that can be said: too little to install.
      {"an old release for a host whose version has no order", "1.5.0", "1.5.0", "2.0-local",
       "versionsCannotBeOrdered(offered: \"1.5.0\", running: \"2.0-local\")", false},
      {"a release whose name has no order", "0.9.0", "3.0", "1.0.0",
       "versionsCannotBeOrdered(offered: \"3.0\", running: \"1.0.0\")", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const fs::path& folder : {*site_, versions(), helper(), temp_.path() / "Downloads"}) fs::remove_all(folder);
    {
      std::lock_guard lock(log_.mutex);
      log_.states.clear();
    }
    if (k.downloaded) {
      package(k.sealed);
      publish(*site_ / ("QuillmereHost-" + k.sealed + ".tar.xz"), k.offered);
    } else {
      // Refused before anything is fetched: no archive need exist.
      publish(QMZ_FIXTURE_HOST, k.offered);
    }
    const auto manifest = UpdateManifest::decode(readFile(*site_ / "manifest.json"));
    ASSERT_EQ(manifest.latest, k.offered);

    auto c = controller(1, k.running);
    // Staged directly: the check itself offers only newer version names.
    c->downloadAndStage(*manifest.latestRelease());
    ASSERT_TRUE(runUntil(Kind::failed)) << log_.text();
    EXPECT_EQ(log_.snapshot().back().message, k.message);
    const auto states = log_.snapshot();
    EXPECT_EQ(std::count(states.begin(), states.end(), UpdateState::verifying()), k.downloaded ? 1 : 0)
        << log_.text();
    EXPECT_FALSE(fs::exists(versions() / k.offered));
    EXPECT_FALSE(fs::exists(versions() / k.sealed));
    EXPECT_TRUE(extractionLeftovers().empty());
    // What was refused is gone, image and all.
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(temp_.path() / "Downloads", ec) || ec) << ec.message();
    EXPECT_TRUE(fs::is_empty(versions(), ec) || ec) << ec.message();
  }
}

// "3.0" cannot be ordered against "2.0.0+local": the check offers it for its
// differing text, installing it fails with an error that says so, and from
// then on it is held back from background checks, in later starts too,
// like a release whose swap failed, until the user asks for a check.
TEST_F(UpdateEndToEndTest, AReleaseWhoseVersionCannotBeOrderedFailsClearlyAndIsHeldUntilTheUserChecks) {
  publish(QMZ_FIXTURE_HOST, "3.0");  // refused before anything is fetched
  const std::string running = "2.0.0+local";
  {
    auto c = controller(1, running);
    ASSERT_EQ(checkEndsIn(*c, false), Kind::available) << log_.text();
    c->downloadAndStage(*log_.snapshot().back().release);
    ASSERT_TRUE(runUntil(Kind::failed)) << log_.text();
    EXPECT_EQ(log_.snapshot().back().message, "versionsCannotBeOrdered(offered: \"3.0\", running: \"2.0.0+local\")");
    EXPECT_EQ(checkEndsIn(*c, false), Kind::upToDate) << log_.text();
  }
  {
    auto next = controller(1, running);
    EXPECT_EQ(next->swapFailures(), std::vector<SwapOutcome>{});
    EXPECT_EQ(checkEndsIn(*next, false), Kind::upToDate) << log_.text();
    EXPECT_EQ(checkEndsIn(*next, true), Kind::available) << log_.text();
  }
  auto afterTheUserAsked = controller(1, running);
  EXPECT_EQ(checkEndsIn(*afterTheUserAsked, false), Kind::available) << log_.text();
}

TEST_F(UpdateEndToEndTest, BuildMetadataPlaysNoPartInTheCheck) {
  package("2.0.0");
  struct Case {
    const char* running;
    Kind outcome;
  };
  for (const Case& k : {Case{"2.0.0+local", Kind::upToDate}, Case{"2.0.0+build.7", Kind::upToDate},
                        Case{"1.9.0+local", Kind::available}}) {
    SCOPED_TRACE(k.running);
    {
      std::lock_guard lock(log_.mutex);
      log_.states.clear();
    }
    auto c = controller(1, k.running);
    c->checkForUpdates(false);
    ASSERT_TRUE(executor_->runUntil([&] { return log_.endsIn(Kind::upToDate) || log_.endsIn(Kind::available); }))
        << log_.text();
    EXPECT_EQ(log_.snapshot().back().kind, k.outcome) << log_.text();
  }
}

// Hosts refuse to install a release they cannot order against their own
// version, so the packaging refuses to make one.
TEST_F(UpdateEndToEndTest, PackagingRefusesVersionTextsHostsCannotOrder) {
  struct Case {
    const char* version;
    bool packed;
  };
  const Case cases[] = {{"2.0.0+local", true}, {"2.1.0-beta.1", true},  {"v2.2.0", true},
                        {"2.0-local", false},  {"dev", false},          {"2.0.0+", false},
                        {"2.0.0.1", false},    {"2.0.0+lo+cal", false}, {"V2.0.0", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.version);
    EXPECT_EQ(runPackage(k.version) == 0, k.packed);
    EXPECT_EQ(fs::exists(*site_ / ("QuillmereHost-" + std::string(k.version) + ".tar.xz")), k.packed);
  }
}

// Partial downloads of a host that was killed, and images of earlier
// stagings, go when the next download starts: the cache holds one image.
TEST_F(UpdateEndToEndTest, EarlierAndPartialDownloadsAreClearedWhenADownloadStarts) {
  package();
  const fs::path downloads = temp_.path() / "Downloads";
  for (const char* name : {".download-Ab3dE9", ".download-x1Y2z3", "QuillmereHost-1.5.0.tar.xz"}) {
    testing::writeTextFile(downloads / name, std::string(std::size_t{1} << 20, 'x'));
  }
  auto c = controller(1);
  ASSERT_EQ(checkAndStage(*c).kind, Kind::readyToApply) << log_.text();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(downloads)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"QuillmereHost-2.0.0.tar.xz"});
}

TEST_F(UpdateEndToEndTest, AnOddVersionTextInAnOldEntryLeavesTheCheckWorking) {
  package();
  // An entry written by hand long ago; its version could never name a folder.
  std::string manifest = readFile(*site_ / "manifest.json");
  const std::string odd = R"({"version": "0.9.0_rc1", "url": "https://example.invalid/old.tar.xz", )"
                          R"("sha256": "00", "publishedAt": "2024-01-01T00:00:00Z"}, )";
  const auto at = manifest.find("\"versions\": [");
  ASSERT_NE(at, std::string::npos) << manifest;
  manifest.insert(at + std::string("\"versions\": [").size(), odd);
  writeFileAtomically(*site_ / "manifest.json", manifest);

  auto c = controller(1);
  const UpdateState last = checkAndStage(*c);
  EXPECT_EQ(last.kind, Kind::readyToApply) << log_.text();
  EXPECT_TRUE(fs::exists(versions() / "2.0.0" / kBundle));
}

TEST_F(UpdateEndToEndTest, ASwapThatFailsAfterTheHostQuitStartsTheOldHostAgain) {
  package();
  makeTargetRelaunchable();
  testing::StandInHost oldHost;
  ASSERT_GT(oldHost.pid(), 0);
  auto c = controller(oldHost.pid());
  ASSERT_EQ(checkAndStage(*c).kind, Kind::readyToApply) << log_.text();
  const InstalledVersion installed = *log_.snapshot().back().installed;
  // The stored copy changes after staging: the swap's own seal check refuses it.
  testing::writeTextFile(installed.bundleURL / "Contents" / "Resources" / "added-later.txt", "added\n");

  const fs::path swapLog = c->applyUpdate(installed);
  oldHost.quit();
  const fs::path marker = temp_.path() / "Applications" / "relaunched.txt";
  ASSERT_TRUE(waitForReport(marker)) << readFileIfPresent(swapLog).value_or("(no swap log)");
  EXPECT_EQ(readFile(marker), (target_ / "Contents" / "MacOS" / "quillmere-host").string() + "\n");
  EXPECT_TRUE(fs::exists(target_ / "Contents" / "old-only"));
  EXPECT_NE(readFile(target_ / "Contents" / "Info.plist").find("<string>1.0.0</string>"), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return readFileIfPresent(swapLog).value_or("").find("relaunched") != std::string::npos; }));
  const std::string text = readFile(swapLog);
  EXPECT_NE(text.find("failed: the source bundle's seal does not verify"), std::string::npos) << text;
  EXPECT_NE(text.find("relaunched the previous host"), std::string::npos) << text;
  expectTheNextStartsToTellAndHold("the source bundle's seal does not verify; target left untouched");
}

// A release whose program cannot run here (a missing library ends it at
// once): the old host comes back, and the next start says why.
TEST_F(UpdateEndToEndTest, ANewReleaseThatCannotStartGivesTheOldHostBack) {
  package("2.0.0", "/bin/false");
  makeTargetRelaunchable();
  testing::StandInHost oldHost;
  auto c = controller(oldHost.pid());
  ASSERT_EQ(checkAndStage(*c).kind, Kind::readyToApply) << log_.text();
  const fs::path swapLog = c->applyUpdate(*log_.snapshot().back().installed);
  oldHost.quit();
  expectTheOldHostBack(swapLog);
  if (HasFatalFailure()) return;
  for (const auto& entry : fs::directory_iterator(temp_.path() / "Applications")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
  c.reset();
  expectTheNextStartsToTellAndHold(
      "the new host did not start (it ended before it said that it serves (exit status 1)); the previous version was put back");
}

// On a file system that cannot swap two folders in one step (a stand-in
// release tool fails the exchange with EINVAL, as renameat2 does there) the
// old host comes back; the next start says why, naming the file system, and
// the release is held like any that could not be installed.
TEST_F(UpdateEndToEndTest, AnExchangeTheFileSystemRefusesIsExplainedAndTheReleaseHeld) {
  package();
  makeTargetRelaunchable();
  const fs::path tool = temp_.path() / "bin" / "quillmere-release";
  testing::writeTextFile(tool, "#!/bin/bash\n"
                               "if [ \"$1\" = exchange ] || [ \"$1\" = exchange-unless-running ]; then\n"
                               "  echo \"quillmere-release: cannot exchange $3 and $4: Invalid argument\" >&2\n"
                               "  exit 1\n"
                               "fi\n"
                               "exec " + std::string(QMZ_RELEASE_TOOL) + " \"$@\"\n");
  fs::permissions(tool, fs::perms(0755));
  testing::StandInHost oldHost;
  auto c = controller(oldHost.pid(), "1.0.0", nullptr, tool);
  ASSERT_EQ(checkAndStage(*c).kind, Kind::readyToApply) << log_.text();
  const fs::path swapLog = c->applyUpdate(*log_.snapshot().back().installed);
  oldHost.quit();
  expectTheOldHostBack(swapLog);
  if (HasFatalFailure()) return;
  c.reset();
  const auto outcome = AppSwapper::readOutcome(AppSwapper::outcomeFile(helper()));
  ASSERT_TRUE(outcome) << readFile(swapLog);
  EXPECT_TRUE(outcome->reason.starts_with("cannot exchange the new bundle with the old one: the file system of " +
                                          target_.parent_path().string() + " ("))
      << outcome->reason;
  EXPECT_NE(outcome->reason.find(") cannot swap two folders in one step (Invalid argument)"), std::string::npos)
      << outcome->reason;
  expectTheNextStartsToTellAndHold(outcome->reason);
}

// A swap killed outright leaves a hidden copy beside the bundle and its
// started file: the next start of the host removes them.
// One start may put back two interrupted swaps, each leaving its failure:
// the next start tells of both, and each release is held back, not only the
// one named first.
TEST_F(UpdateEndToEndTest, EveryFailureTheLastStartLeftIsToldOnceAndItsReleaseHeld) {
  package();
  fs::create_directories(helper());
  testing::writeTextFile(AppSwapper::outcomeFile(helper()),
                         "3.0.0\nthe swap was interrupted\n2.0.0\nthe swap was interrupted too\n");
  expectTheNextStartsToTellAndHold(
      std::vector<SwapOutcome>{{"3.0.0", "the swap was interrupted"}, {"2.0.0", "the swap was interrupted too"}});
}

TEST_F(UpdateEndToEndTest, AStartRemovesWhatAKilledSwapLeft) {
  pid_t gone = -1;
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  ASSERT_EQ(posix_spawn(&gone, "/bin/true", nullptr, nullptr, argv, environ), 0);
  ::waitpid(gone, nullptr, 0);
  const fs::path leftover = target_.parent_path() / (".QuillmereHost.app.swap-new." + std::to_string(gone));
  testing::makeBundle(target_.parent_path(), leftover.filename().string());
  testing::writeTextFile(helper() / (".swap-started." + std::to_string(gone)), "");
  auto c = controller(1);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(helper() / (".swap-started." + std::to_string(gone))));
  EXPECT_TRUE(fs::exists(target_ / "Contents" / "MacOS" / "quillmere-host"));
}

// A release that never says that it serves is stopped, and the old host
// comes back in its own bundle: one that hangs, and one that crashes 15 s
// in, since running for a while is no word that it serves. The next start
// says why.
TEST_F(UpdateEndToEndTest, AReleaseThatHangsOrCrashesLateGivesTheOldHostBack) {
  struct Case {
    const char* name;
    const char* program;
    const char* startWait;  // QMZ_SWAP_START_WAIT_SECONDS for the swap, or none: the minute it allows
    std::string reason;
  };
  const Case cases[] = {
      {"hangs", QMZ_FIXTURE_HOST_HANGS, "5",
       "the new host did not start (it did not say that it serves within 5 seconds); the previous version was put "
       "back"},
      {"crashes after 15 s", QMZ_FIXTURE_HOST_CRASHES_LATE, nullptr,
       "the new host did not start (it ended before it said that it serves (exit status 134)); the previous version "
       "was put back"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const fs::path& folder : {*site_, versions(), helper(), temp_.path() / "Downloads", target_.parent_path()}) {
      fs::remove_all(folder);
    }
    {
      std::lock_guard lock(log_.mutex);
      log_.states.clear();
    }
    target_ = testing::makeBundle(temp_.path() / "Applications", kBundle, "1.0.0");
    makeTargetRelaunchable();
    package("2.0.0", k.program);
    testing::StandInHost oldHost;
    auto c = controller(oldHost.pid());
    ASSERT_EQ(checkAndStage(*c).kind, Kind::readyToApply) << log_.text();
    // The swap takes this process's environment as it is when it starts.
    if (k.startWait != nullptr) ::setenv("QMZ_SWAP_START_WAIT_SECONDS", k.startWait, 1);
    const fs::path swapLog = c->applyUpdate(*log_.snapshot().back().installed);
    ::unsetenv("QMZ_SWAP_START_WAIT_SECONDS");
    oldHost.quit();

    const fs::path apps = temp_.path() / "Applications";
    ASSERT_TRUE(waitForReport(apps / "new-host-pid.txt")) << readFileIfPresent(swapLog).value_or("(no swap log)");
    const pid_t newHost = std::stoi(readFile(apps / "new-host-pid.txt"));
    expectTheOldHostBack(swapLog, std::chrono::seconds(120));
    if (HasFatalFailure()) return;
    // The release that did not serve runs no more, and nothing of it stays.
    EXPECT_TRUE(waitFor([&] { return ::kill(newHost, 0) != 0; })) << readFile(swapLog);
    for (const auto& entry : fs::directory_iterator(apps)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
    c.reset();
    expectTheNextStartsToTellAndHold(k.reason);
  }
}

}  // namespace
}  // namespace qmz
