#pragma once

// The road of an update on loopback, shared by the end-to-end tests:
// scripts/package builds a new release of a fixture program, our HTTPS frame
// serves its manifest and archive under a test root, a controller checks,
// downloads, verifies and stores it, and the swap replaces a stand-in "old
// host" once that process ends.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "HttpsTestServer.hpp"
#include "ReleaseFixtures.hpp"
#include "UpdaterTestSupport.hpp"
#include "base/PrivateFiles.hpp"
#include "http/ServerTestSupport.hpp"
#include "updater/HttpManifestProvider.hpp"
#include "updater/UpdateController.hpp"
#include "updater/UpdateDownloader.hpp"

extern char** environ;

namespace qmz::update_test {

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

inline int run(const std::vector<std::string>& command) {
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
inline bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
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
inline bool waitForReport(const fs::path& path, std::chrono::seconds limit = std::chrono::seconds(30)) {
  return waitFor([&] { return readFileIfPresent(path).value_or("").ends_with("\n"); }, limit);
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

  /// After a swap to 2.0.0 failed: the next start tells why, once, and its
  /// background checks do not offer 2.0.0 again, nor do later starts' until
  /// a user asks for a check.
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

}  // namespace qmz::update_test
