// The whole road of one update on loopback: scripts/package builds a new
// release of a fixture program, our HTTPS frame serves its manifest and
// archive under a test root, the controller checks, downloads, verifies and
// stores it, and the swap replaces the "old host" once that process ends.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "HttpsTestServer.hpp"
#include "PrivateMounts.hpp"
#include "ReleaseFixtures.hpp"
#include "UpdaterTestSupport.hpp"
#include "base/PrivateFiles.hpp"
#include "http/ServerTestSupport.hpp"
#include "updater/HttpManifestProvider.hpp"
#include "updater/ReleaseArchive.hpp"
#include "updater/UpdateController.hpp"
#include "updater/UpdateDownloader.hpp"

extern char** environ;

namespace qmz {
namespace {

namespace fs = std::filesystem;
using testing::HttpsTestServer;
using testing::NoStrings;
using testing::TempFolder;
using Kind = UpdateState::Kind;

constexpr const char* kBundle = "QuillmereHost.app";

/// Starts the swap for the stand-in "old host" instead of this test process.
class StandInSwapper final : public AppSwapper {
 public:
  StandInSwapper(fs::path cache, pid_t oldHost, fs::path releaseTool = QMZ_RELEASE_TOOL)
      : AppSwapper(std::move(cache),
                   fs::path(QMZ_SOURCE_DIR) / "resources" / "AppUpdater_AppUpdater.bundle" / "swap-and-relaunch.sh",
                   SwapSealCheck{std::move(releaseTool), testing::testKeyPair().publicKeyHex}),
        oldHost_(oldHost) {}
  fs::path scheduleSwap(const fs::path& source, const fs::path& target, bool verify, std::int32_t parentPid,
                        std::string_view version, const std::vector<std::string>& arguments) const override {
    EXPECT_EQ(parentPid, ::getpid());
    return AppSwapper::scheduleSwap(source, target, verify, oldHost_, version, arguments);
  }

 private:
  pid_t oldHost_;
};

int run(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Waits for `done` (an outside process acts: no clock of ours).
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

/// Waits for the one-line report the relaunched fixture program writes: the
/// file exists as soon as it is opened, so only its final newline says that
/// it is complete.
bool waitForReport(const fs::path& path, std::chrono::seconds limit = std::chrono::seconds(30)) {
  return waitFor([&] { return readFileIfPresent(path).value_or("").ends_with("\n"); }, limit);
}

/// A tar.xz of a few kilobytes whose one file, inside a bundle folder,
/// expands to `bytes` of zeros.
void writeZeroBomb(const fs::path& path, std::uint64_t bytes) {
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
  archive_write_add_filter_xz(writer.get());
  archive_write_set_format_pax_restricted(writer.get());
  ASSERT_EQ(archive_write_open_filename(writer.get(), path.c_str()), ARCHIVE_OK);
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(entry.get(), "QuillmereHost.app/Contents/Resources/zeros");
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes));
  ASSERT_EQ(archive_write_header(writer.get(), entry.get()), ARCHIVE_OK);
  const std::string chunk(1 << 20, '\0');
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    ASSERT_EQ(archive_write_data(writer.get(), chunk.data(), length), static_cast<la_ssize_t>(length));
    left -= length;
  }
  ASSERT_EQ(archive_write_close(writer.get()), ARCHIVE_OK);
}

class UpdateEndToEndTest : public ::testing::Test {
 protected:
  UpdateEndToEndTest() : server_(routes()) {
    keyFile_ = temp_.path() / "release-key.pem";
    writeFileAtomically(keyFile_, testing::testKeyPair().privateKeyPem);
    target_ = testing::makeBundle(temp_.path() / "Applications", kBundle, "1.0.0");
  }

  Router routes() {
    Router router;
    router.get("/releases/:name", [site = site_](const Request& request) {
      const std::string name = request.pathParameter("name").value_or("");
      if (name.empty() || name.find('/') != std::string::npos || name.starts_with(".") ||
          !fs::is_regular_file(*site / name)) {
        throwError(HttpStatus::notFound, "no such file", "not_found");
      }
      return Response(HttpStatus::ok, "application/octet-stream", readFile(*site / name));
    });
    return router;
  }

  fs::path helper() const { return temp_.path() / "Helper"; }
  fs::path versions() const { return temp_.path() / "Versions"; }
  std::string archiveURL(const std::string& version) const {
    return server_.url("/releases/QuillmereHost-" + version + ".tar.xz");
  }

  /// scripts/package, as a maintainer runs it; its exit status.
  int runPackage(const std::string& version, const std::string& program = QMZ_FIXTURE_HOST) {
    *site_ = temp_.path() / "site";
    return run({"/bin/bash", std::string(QMZ_SOURCE_DIR) + "/scripts/package", "--version", version,
                "--private-key", keyFile_.string(), "--output", site_->string(), "--executable", program,
                "--release-tool", QMZ_RELEASE_TOOL, "--url", archiveURL(version)});
  }
  void package(const std::string& version = "2.0.0", const std::string& program = QMZ_FIXTURE_HOST) {
    ASSERT_EQ(runPackage(version, program), 0);
  }

  /// `archive` published in the manifest as `version`, with its digest.
  void publish(const fs::path& archive, const std::string& version) {
    *site_ = temp_.path() / "site";
    fs::create_directories(*site_);
    const fs::path published = *site_ / ("QuillmereHost-" + version + ".tar.xz");
    if (archive != published) fs::copy_file(archive, published, fs::copy_options::overwrite_existing);
    ASSERT_EQ(run({QMZ_RELEASE_TOOL, "manifest", "--manifest", (*site_ / "manifest.json").string(), "--archive",
                   published.string(), "--version", version, "--url", archiveURL(version)}),
              0);
  }

  std::unique_ptr<UpdateController> controller(pid_t oldHost, const std::string& running = "1.0.0",
                                               std::shared_ptr<const DmgMounter> mounter = nullptr,
                                               const fs::path& releaseTool = QMZ_RELEASE_TOOL) {
    auto client = HttpsTestServer::trustingClient();
    UpdaterConfiguration configuration(
        running, target_, kBundle, versions(), temp_.path() / "Downloads", helper(),
        std::make_shared<HttpManifestProvider>(server_.url("/releases/manifest.json"), client),
        UpdatePolicy{true, std::nullopt, 3}, std::make_shared<NoStrings>(), true,
        testing::testKeyPair().publicKeyHex);
    UpdateController::Pieces pieces;
    pieces.downloader = std::make_shared<UpdateDownloader>(temp_.path() / "Downloads", client);
    pieces.appSwapper = std::make_shared<StandInSwapper>(helper(), oldHost, releaseTool);
    pieces.dmgMounter = std::move(mounter);
    auto made = std::make_unique<UpdateController>(std::move(configuration), executor_, std::move(pieces));
    made->setStateHandler(log_.handler());
    return made;
  }

  bool runUntil(Kind kind) { return executor_->runUntil([&] { return log_.endsIn(kind); }); }

  /// Checks, and stages what the check offered; the staging's last state.
  UpdateState checkAndStage(UpdateController& c) {
    c.checkForUpdates(true);
    if (!runUntil(Kind::available)) {
      ADD_FAILURE() << "nothing offered: " << log_.text();
      return log_.snapshot().empty() ? UpdateState{} : log_.snapshot().back();
    }
    c.downloadAndStage(*log_.snapshot().back().release);
    executor_->runUntil([&] { return log_.endsIn(Kind::readyToApply) || log_.endsIn(Kind::failed); });
    return log_.snapshot().back();
  }

  /// Names in the helper cache that an extraction leaves ("extract-…", "mount-…").
  std::vector<std::string> extractionLeftovers() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(helper(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("extract-") || name.starts_with("mount-")) names.push_back(name);
    }
    return names;
  }

  /// After a swap to 2.0.0 failed: the next start tells why, once, and its
  /// background checks do not offer 2.0.0 again, nor do later starts' until
  /// a user asks for a check.
  /// One check; how it ended.
  Kind checkEndsIn(UpdateController& c, bool userInitiated) {
    {
      std::lock_guard lock(log_.mutex);
      log_.states.clear();
    }
    c.checkForUpdates(userInitiated);
    executor_->runUntil([&] { return log_.endsIn(Kind::upToDate) || log_.endsIn(Kind::available); });
    return log_.snapshot().empty() ? Kind::idle : log_.snapshot().back().kind;
  }

  void expectTheNextStartsToTellAndHold(const std::string& reason) {
    expectTheNextStartsToTellAndHold(std::vector<SwapOutcome>{{"2.0.0", reason}});
  }
  void expectTheNextStartsToTellAndHold(const std::vector<SwapOutcome>& failures) {
    {
      auto next = controller(1);
      EXPECT_EQ(next->swapFailures(), failures);
      EXPECT_EQ(checkEndsIn(*next, false), Kind::upToDate) << log_.text();
    }
    {
      auto later = controller(1);
      EXPECT_EQ(later->swapFailures(), std::vector<SwapOutcome>{});
      EXPECT_EQ(checkEndsIn(*later, false), Kind::upToDate) << log_.text();
      EXPECT_EQ(checkEndsIn(*later, true), Kind::available) << log_.text();
    }
    auto afterTheUserAsked = controller(1);
    EXPECT_EQ(checkEndsIn(*afterTheUserAsked, false), Kind::available) << log_.text();
  }

  /// A genuine release 2.0.0 holding `bytes` of zeros in "large.bin", published.
  void publishLargeRelease(std::size_t bytes) {
    const fs::path bundle = testing::makeBundle(temp_.path() / "build", kBundle, "2.0.0");
    testing::writeTextFile(bundle / "Contents" / "Resources" / "large.bin", std::string(bytes, '\0'));
    testing::sealAndPack(bundle, temp_.path() / "release.tar.xz", testing::testKeyPair().privateKeyPem);
    publish(temp_.path() / "release.tar.xz", "2.0.0");
  }

  /// The old host's bundle runs the fixture program, so a relaunch of it shows.
  void makeTargetRelaunchable() {
    fs::copy_file(QMZ_FIXTURE_HOST, target_ / "Contents" / "MacOS" / "quillmere-host",
                  fs::copy_options::overwrite_existing);
    testing::writeTextFile(target_ / "Contents" / "old-only", "old");
  }

  /// The old bundle is back at the target and its program ran again.
  void expectTheOldHostBack(const fs::path& swapLog, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const fs::path marker = temp_.path() / "Applications" / "relaunched.txt";
    ASSERT_TRUE(waitForReport(marker, limit)) << readFileIfPresent(swapLog).value_or("(no swap log)");
    EXPECT_EQ(readFile(marker), (target_ / "Contents" / "MacOS" / "quillmere-host").string() + "\n");
    EXPECT_TRUE(fs::exists(target_ / "Contents" / "old-only"));
    EXPECT_NE(readFile(target_ / "Contents" / "Info.plist").find("<string>1.0.0</string>"), std::string::npos);
    ASSERT_TRUE(waitFor([&] {
      return readFileIfPresent(swapLog).value_or("").find("relaunched the previous host") != std::string::npos;
    })) << readFile(swapLog);
  }

  TempFolder temp_;
  std::shared_ptr<fs::path> site_ = std::make_shared<fs::path>();
  HttpsTestServer server_;
  fs::path keyFile_;
  fs::path target_;
  std::shared_ptr<testing::PumpedExecutor> executor_ = std::make_shared<testing::PumpedExecutor>();
  testing::StateLog log_;
};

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
// comes back in its own bundle: one that hangs, and one that crashes after
// running for longer than a start once had to last. The next start says why.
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

// Cases that need a small disk or a read-only folder: the process moves into
// a mount namespace of its own before the first of them starts anything.
class UpdateEndToEndMountsTest : public UpdateEndToEndTest {
 protected:
  static void SetUpTestSuite() { namespaceProblem() = testing::enterPrivateMountNamespace(); }
  static std::string& namespaceProblem() {
    static std::string problem;
    return problem;
  }
  void SetUp() override {
    if (!namespaceProblem().empty()) {
      GTEST_SKIP() << "SKIPPED: needs a mount namespace of its own (" << namespaceProblem() << ")";
    }
  }
  static std::optional<std::uint64_t> freeBytes(const fs::path& folder) { return DmgMounter::availableBytes(folder); }
};

TEST_F(UpdateEndToEndMountsTest, ADecompressionBombIsRefusedAndTheDiskIsLeftAsItWas) {
  testing::ScopedMount disk;
  ASSERT_EQ(disk.tmpfs(helper(), std::uint64_t{96} << 20), "");
  // 160 MiB of zeros in a few kilobytes: more than the disk holds, far less
  // than the cap on a release.
  writeZeroBomb(temp_.path() / "bomb.tar.xz", std::uint64_t{160} << 20);
  publish(temp_.path() / "bomb.tar.xz", "2.0.0");
  const auto before = freeBytes(helper());
  ASSERT_TRUE(before);

  auto c = controller(1);
  const UpdateState last = checkAndStage(*c);
  ASSERT_EQ(last.kind, Kind::failed) << log_.text();
  // What the release needs, and what the disk has.
  EXPECT_TRUE(last.message.starts_with("attachFailed(exitCode: -30, output: \"not enough free space: the release needs " +
                                       std::to_string(std::uint64_t{160} << 20) + " bytes, and "))
      << last.message;
  EXPECT_NE(last.message.find(" are free of which 67108864 stay free"), std::string::npos) << last.message;
  EXPECT_EQ(freeBytes(helper()), before);
  EXPECT_TRUE(extractionLeftovers().empty());
  EXPECT_FALSE(fs::exists(versions() / "2.0.0"));
}

TEST_F(UpdateEndToEndMountsTest, ADiskThatFillsDuringExtractionIsReportedAsFull) {
  testing::ScopedMount disk;
  ASSERT_EQ(disk.tmpfs(helper(), std::uint64_t{8} << 20), "");
  // A genuine release, larger than the disk.
  publishLargeRelease(std::size_t{16} << 20);
  const auto before = freeBytes(helper());

  // The free space read before the extraction no longer holds once it
  // writes: another program filled the disk meanwhile.
  auto mounter = std::make_shared<DmgMounter>(helper(), DmgMounter::kDefaultMaxTotalBytes,
                                              DmgMounter::kDefaultMaxEntries, 0,
                                              [](const fs::path&) { return std::optional<std::uint64_t>(1ull << 40); });
  auto c = controller(1, "1.0.0", mounter);
  const UpdateState last = checkAndStage(*c);
  ASSERT_EQ(last.kind, Kind::failed) << log_.text();
  EXPECT_TRUE(last.message.starts_with("attachFailed(")) << last.message;
  EXPECT_NE(last.message.find("large.bin"), std::string::npos) << last.message;
  EXPECT_NE(last.message.find("No space left on device (errno 28)"), std::string::npos) << last.message;
  EXPECT_EQ(freeBytes(helper()), before);
  EXPECT_TRUE(extractionLeftovers().empty());
}

TEST_F(UpdateEndToEndMountsTest, AFolderTheHostCannotWriteStopsTheSwapBeforeTheHostQuits) {
  package();
  testing::StandInHost oldHost;
  auto c = controller(oldHost.pid());
  ASSERT_EQ(checkAndStage(*c).kind, Kind::readyToApply) << log_.text();
  const InstalledVersion installed = *log_.snapshot().back().installed;

  testing::ScopedMount locked;  // as an installation owned by root is to its user
  ASSERT_EQ(locked.readOnly(temp_.path() / "Applications"), "");
  try {
    c->applyUpdate(installed);
    FAIL() << "a swap was started";
  } catch (const AppSwapError& e) {
    EXPECT_EQ(e.kind(), AppSwapError::Kind::targetFolderNotWritable);
    EXPECT_EQ(std::string(e.what()), "targetFolderNotWritable(folder: \"" + (temp_.path() / "Applications").string() +
                                         "\", underlying: \"Read-only file system\")");
  }
  for (const auto& entry : fs::directory_iterator(helper())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("swap-")) << entry.path();
  }
}

TEST_F(UpdateEndToEndMountsTest, AFolderThatBecomesReadOnlyDuringTheSwapGetsTheOldHostBack) {
  package();
  makeTargetRelaunchable();
  // The old host reports its start beside its bundle, in a folder that will
  // be read-only by then: the report goes through a link to a writable one.
  fs::create_directories(temp_.path() / "reports");
  fs::create_symlink(temp_.path() / "reports" / "relaunched.txt", temp_.path() / "Applications" / "relaunched.txt");
  testing::StandInHost oldHost;
  auto c = controller(oldHost.pid());
  ASSERT_EQ(checkAndStage(*c).kind, Kind::readyToApply) << log_.text();
  const fs::path swapLog = c->applyUpdate(*log_.snapshot().back().installed);

  testing::ScopedMount locked;
  ASSERT_EQ(locked.readOnly(temp_.path() / "Applications"), "");
  oldHost.quit();
  const fs::path report = temp_.path() / "reports" / "relaunched.txt";
  ASSERT_TRUE(waitForReport(report)) << readFileIfPresent(swapLog).value_or("(no swap log)");
  EXPECT_EQ(readFile(report), (target_ / "Contents" / "MacOS" / "quillmere-host").string() + "\n");
  EXPECT_TRUE(fs::exists(target_ / "Contents" / "old-only"));
  ASSERT_TRUE(waitFor([&] { return readFileIfPresent(swapLog).value_or("").find("relaunched") != std::string::npos; }));
  EXPECT_NE(readFile(swapLog).find("failed: cannot copy the source next to the target"), std::string::npos)
      << readFile(swapLog);
}

// The manifest is not signed: whoever serves it names the file and its
// digest. A download may not fill the cache's disk, and goes when refused.
TEST_F(UpdateEndToEndMountsTest, AnImageTheCacheDiskCannotSpareIsRefusedAndNothingStays) {
  testing::ScopedMount disk;
  const fs::path downloads = temp_.path() / "Downloads";
  ASSERT_EQ(disk.tmpfs(downloads, std::uint64_t{96} << 20), "");
  // More than the disk can spare above the reserve, far less than the cap.
  std::string junk(std::size_t{48} << 20, '\0');
  for (std::size_t i = 0; i < junk.size(); i += 4096) junk[i] = static_cast<char>(i / 4096);
  testing::writeTextFile(temp_.path() / "junk.tar.xz", junk);
  junk.clear();
  publish(temp_.path() / "junk.tar.xz", "2.0.0");
  const auto before = freeBytes(downloads);
  ASSERT_TRUE(before);

  auto c = controller(1);
  const UpdateState last = checkAndStage(*c);
  ASSERT_EQ(last.kind, Kind::failed) << log_.text();
  // What the release needs, as its server announced it, beside what is free.
  EXPECT_EQ(last.message, "notEnoughSpace(needed: " + std::to_string(std::size_t{48} << 20) + ", free: " +
                              std::to_string(*before) + ", reserve: 67108864)");
  EXPECT_EQ(freeBytes(downloads), before);
  EXPECT_TRUE(fs::is_empty(downloads));
}

// The store shares its disk with the host's pairings, keys and logs: a
// bundle that does not fit is refused before a byte is copied, with its
// cause, and nothing of it is listed or left.
TEST_F(UpdateEndToEndMountsTest, AStoreDiskTooSmallForTheBundleIsRefusedWithItsCause) {
  testing::ScopedMount disk;
  ASSERT_EQ(disk.tmpfs(versions(), std::uint64_t{16} << 20), "");
  publishLargeRelease(std::size_t{24} << 20);
  const auto before = freeBytes(versions());

  auto c = controller(1);
  const UpdateState last = checkAndStage(*c);
  ASSERT_EQ(last.kind, Kind::failed) << log_.text();
  EXPECT_TRUE(last.message.starts_with("not enough free space to store 2.0.0: the bundle needs ")) << last.message;
  // Less is free than must stay free: said as it is.
  EXPECT_NE(last.message.find(" bytes, and only " + std::to_string(*before) + " are free, less than the 67108864 "
                              "that stay free, in "),
            std::string::npos)
      << last.message;
  EXPECT_TRUE(last.message.ends_with(": No space left on device")) << last.message;
  EXPECT_EQ(freeBytes(versions()), before);
  EXPECT_TRUE(fs::is_empty(versions()));
  EXPECT_TRUE(extractionLeftovers().empty());
  EXPECT_TRUE(fs::is_empty(temp_.path() / "Downloads"));
  EXPECT_TRUE(c->versionStore().listInstalledVersions("1.0.0").empty());
}

// A release staged again (offered again, or after a failed swap) while its
// first copy is stored: that copy goes only once the new one is whole, so
// both must fit above the reserve. On a disk that holds one, the second
// staging is refused by its cause before a byte is written, the disk never
// runs full, and the first copy stays.
TEST_F(UpdateEndToEndMountsTest, StagingAStoredReleaseAgainOnATightDiskIsRefusedAndKeepsTheFirstCopy) {
  testing::ScopedMount disk;
  // Room for one copy above the reserve, not for two: with the first copy
  // stored, less than a bundle is free, but more than the reserve.
  constexpr std::uint64_t kBundleBytes = std::uint64_t{72} << 20;
  ASSERT_EQ(disk.tmpfs(versions(), kBundleBytes + VersionStore::kDefaultFreeSpaceReserve + (std::uint64_t{4} << 20)),
            "");
  publishLargeRelease(kBundleBytes);
  auto c = controller(1);
  ASSERT_EQ(checkAndStage(*c).kind, Kind::readyToApply) << log_.text();
  const fs::path stored = versions() / "2.0.0" / kBundle;
  const std::string plist = readFile(stored / "Contents" / "Info.plist");
  const auto before = freeBytes(versions());
  ASSERT_TRUE(before);

  // The least free space seen while the second staging runs.
  std::atomic<bool> watching{true};
  std::atomic<std::uint64_t> least{*before};
  std::thread watcher([&] {
    while (watching) {
      if (const auto now = freeBytes(versions()); now && *now < least) least = *now;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  {
    std::lock_guard lock(log_.mutex);
    log_.states.clear();
  }
  const UpdateState last = checkAndStage(*c);
  watching = false;
  watcher.join();

  ASSERT_EQ(last.kind, Kind::failed) << log_.text();
  EXPECT_TRUE(last.message.starts_with("not enough free space to store 2.0.0: the bundle needs ")) << last.message;
  EXPECT_NE(last.message.find(" bytes, and " + std::to_string(*before) + " are free of which 67108864 stay free"),
            std::string::npos)
      << last.message;
  EXPECT_TRUE(last.message.ends_with(": No space left on device")) << last.message;
  EXPECT_GE(least.load(), VersionStore::kDefaultFreeSpaceReserve);
  EXPECT_EQ(freeBytes(versions()), before);
  // The first copy is still there, whole, and the only entry.
  EXPECT_EQ(readFile(stored / "Contents" / "Info.plist"), plist);
  EXPECT_EQ(fs::file_size(stored / "Contents" / "Resources" / "large.bin"), kBundleBytes);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(versions())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"2.0.0"});
  const auto listed = c->versionStore().listInstalledVersions("1.0.0");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].bundleURL, stored);
}

}  // namespace
}  // namespace qmz
