// The whole road of one update on loopback: scripts/package builds a new
// release of a fixture program, our HTTPS frame serves its manifest and
// archive under a test root, the controller checks, downloads, verifies and
// stores it, and the swap replaces the "old host" once that process ends.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
  StandInSwapper(fs::path cache, pid_t oldHost)
      : AppSwapper(std::move(cache),
                   fs::path(QMZ_SOURCE_DIR) / "resources" / "AppUpdater_AppUpdater.bundle" / "swap-and-relaunch.sh",
                   SwapSealCheck{QMZ_RELEASE_TOOL, testing::testKeyPair().publicKeyHex}),
        oldHost_(oldHost) {}
  fs::path scheduleSwap(const fs::path& source, const fs::path& target, bool verify,
                        std::int32_t parentPid) const override {
    EXPECT_EQ(parentPid, ::getpid());
    return AppSwapper::scheduleSwap(source, target, verify, oldHost_);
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

class UpdateEndToEndTest : public ::testing::Test {
 protected:
  UpdateEndToEndTest() : server_(routes()) {
    keyFile_ = temp_.path() / "release-key.pem";
    writeFileAtomically(keyFile_, testing::testKeyPair().privateKeyPem);
    target_ = testing::makeBundle(temp_.path() / "Applications", kBundle, "1.0.0");
  }

  Router routes() {
    Router router;
    router.get("/releases/manifest.json", [site = site_](const Request&) {
      return Response(HttpStatus::ok, "application/json", readFile(*site / "manifest.json"));
    });
    router.get("/releases/QuillmereHost-2.0.0.tar.xz", [site = site_](const Request&) {
      return Response(HttpStatus::ok, "application/octet-stream", readFile(*site / "QuillmereHost-2.0.0.tar.xz"));
    });
    return router;
  }

  /// scripts/package, as a maintainer runs it.
  void package(const std::string& afterBundleCommand = "") {
    *site_ = temp_.path() / "site";
    ASSERT_EQ(run({"/bin/bash", std::string(QMZ_SOURCE_DIR) + "/scripts/package", "--version", "2.0.0",
                   "--private-key", keyFile_.string(), "--output", site_->string(), "--executable",
                   QMZ_FIXTURE_HOST, "--release-tool", QMZ_RELEASE_TOOL, "--url",
                   server_.url("/releases/QuillmereHost-2.0.0.tar.xz")}),
              0);
    (void)afterBundleCommand;
  }

  std::unique_ptr<UpdateController> controller(pid_t oldHost) {
    auto client = HttpsTestServer::trustingClient();
    UpdaterConfiguration configuration(
        "1.0.0", target_, kBundle, temp_.path() / "Versions", temp_.path() / "Downloads", temp_.path() / "Helper",
        std::make_shared<HttpManifestProvider>(server_.url("/releases/manifest.json"), client),
        UpdatePolicy{true, std::nullopt, 3}, std::make_shared<NoStrings>(), true,
        testing::testKeyPair().publicKeyHex);
    UpdateController::Pieces pieces;
    pieces.downloader = std::make_shared<UpdateDownloader>(temp_.path() / "Downloads", client);
    pieces.appSwapper = std::make_shared<StandInSwapper>(temp_.path() / "Helper", oldHost);
    auto made = std::make_unique<UpdateController>(std::move(configuration), executor_, std::move(pieces));
    made->setStateHandler(log_.handler());
    return made;
  }

  bool runUntil(Kind kind) { return executor_->runUntil([&] { return log_.endsIn(kind); }); }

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

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // an outside process: no clock of ours
  }
  ASSERT_TRUE(fs::exists(marker)) << readFileIfPresent(swapLog).value_or("(no swap log)");
  EXPECT_EQ(readFile(marker), (target_ / "Contents" / "MacOS" / "quillmere-host").string() + "\n");
  EXPECT_EQ(readFile(target_ / "Contents" / "Info.plist").find("<string>2.0.0</string>") != std::string::npos, true);
  while (readFileIfPresent(swapLog).value_or("").find("relaunched") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string text = readFile(swapLog);
  for (const char* step : {"swap started", "has ended", "seal verified", "copied the source", "target replaced",
                           "relaunched"}) {
    EXPECT_NE(text.find(step), std::string::npos) << step << " in:\n" << text;
  }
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

}  // namespace
}  // namespace qmz
