/*
 * Drives UpdateController against fakes so that each test can script one path.
 * FakeManifestProvider returns a fixed manifest, FakeDownloader hands back an archive built by
 * image(), and CountingVerifier counts calls before running the real seal check. States reach the
 * StateLog only when the test pumps the PumpedExecutor, so each test starts work, pumps until a
 * given state kind is last, and then compares the whole sequence. Staging is also judged by the
 * files it leaves in Versions, Helper and Downloads, and the fixture's ManualClock fixes the time
 * that a stored version records.
 */
#include "updater/UpdateController.hpp"

#include <gtest/gtest.h>

#include <future>

#include "ReleaseFixtures.hpp"
#include "UpdaterTestSupport.hpp"
#include "updater/UpdateDownloader.hpp"

namespace qmz {
namespace {

namespace fs = std::filesystem;
using testing::NoStrings;
using testing::TempFolder;
using Kind = UpdateState::Kind;

constexpr const char* kBundle = "QuillmereHost.app";

class FakeManifestProvider final : public ManifestProvider {
 public:
  explicit FakeManifestProvider(UpdateManifest manifest) : manifest_(std::move(manifest)) {}
  // Each fetch returns validated() of the fixed manifest, so a schema that validation rejects
  // surfaces as a failed check. The stop token is ignored because the answer is immediate.
  UpdateManifest fetchManifest(std::stop_token) const override { return manifest_.validated(); }

 private:
  UpdateManifest manifest_;
};

// The digest "ab" is never hashed, because FakeDownloader ignores the release and returns its
// prepared image. The fixed date keeps a release built in a test equal to the one the manifest
// offers.
UpdateManifest::Release release(const std::string& version) {
  return UpdateManifest::Release{version, "https://example.test/r/Host-" + version + ".tar.xz", "ab",
                                 Date{std::chrono::seconds{1'740'000'000}}, std::nullopt, std::nullopt};
}

/// Hands out a prepared image, reporting the fractions it was given; can
/// hold the download until the test lets it go, or fail.
class FakeDownloader final : public ReleaseDownloader {
 public:
  fs::path image;
  // Reported in order once the gate opens, so with the default the log shows downloading(0.5) and
  // then downloading(1.0), after the controller's own downloading(0.0).
  std::vector<double> fractions{0.5, 1.0};
  std::optional<DownloadError> failure;
  std::shared_future<void> gate;       // waited for when set
  std::promise<void> started;          // set when a download begins
  DownloadProgress lastProgress;       // kept to report late

  // Order matters here. `started` is set first so a test can wait until the worker is inside the
  // download. The gate then holds it, and a set failure is thrown before any progress is reported.
  fs::path download(const UpdateManifest::Release&, const DownloadProgress& progress, std::stop_token) override {
    // A promise can be set only once, so a second download on the same fake needs `started`
    // replaced first, as the foreign-seal test does.
    started.set_value();
    if (gate.valid()) gate.wait();
    if (failure) throw *failure;
    for (double fraction : fractions) progress(fraction);
    // Stored after the fractions so that a test can call it once staging has finished and check
    // that the late report is dropped.
    lastProgress = progress;
    return image;
  }
};

class CountingVerifier final : public SignatureVerifier {
 public:
  using SignatureVerifier::SignatureVerifier;
  mutable std::atomic<int> calls{0};
  // Counts before delegating, so a verification that throws on a foreign seal still counts, and a
  // count of zero shows that enforcement was off.
  void verify(const fs::path& bundle) const override {
    ++calls;
    SignatureVerifier::verify(bundle);
  }
};

class UpdateControllerTest : public ::testing::Test {
 protected:
  // `enforce` decides whether seals are checked at all; the verifier stays at zero calls when it
  // is false. `retain` lands in the policy's third field, which the retain-of-one test sets to 1.
  UpdaterConfiguration configuration(UpdateManifest manifest, bool enforce = true, std::int64_t retain = 3) const {
    return UpdaterConfiguration("1.0.0", temp_.path() / "Applications" / kBundle, kBundle,
                                temp_.path() / "Versions", temp_.path() / "Downloads", helper(),
                                std::make_shared<FakeManifestProvider>(std::move(manifest)),
                                UpdatePolicy{true, std::nullopt, retain}, std::make_shared<NoStrings>(), enforce,
                                testing::testKeyPair().publicKeyHex);
  }
  fs::path helper() const { return temp_.path() / "Helper"; }

  static UpdateManifest manifest(std::int64_t schema = 1) {
    // Offers 2.0.0 against the configured running version 1.0.0, so a check with the default
    // schema ends in available.
    return UpdateManifest{schema, "2.0.0", {release("2.0.0")}};
  }

  /// A sealed (or, with another key, wrongly sealed) release image.
  fs::path image(const std::string& keyPem) {
    // The archive is written into Downloads, the folder the configuration also names as the
    // download cache, so tests can see whether staging keeps or removes it. Sealing with a key
    // other than the test pair's yields a seal the verifier rejects.
    const fs::path bundle = testing::makeBundle(temp_.path() / "build");
    const fs::path archive = temp_.path() / "Downloads" / "Host-2.0.0.tar.xz";
    fs::create_directories(archive.parent_path());
    testing::sealAndPack(bundle, archive, keyPem);
    return archive;
  }

  std::unique_ptr<UpdateController> controller(UpdaterConfiguration config, UpdateController::Pieces pieces = {}) {
    // The clock is always the fixture's, so a stored version's time equals clock_->now(). The
    // downloader and verifier fall back to the shared fakes only when the caller left them empty,
    // which lets a test pass other pieces such as an AppSwapper.
    pieces.clock = clock_;
    if (!pieces.downloader) pieces.downloader = downloader_;
    if (!pieces.signatureVerifier) pieces.signatureVerifier = verifier_;
    auto made = std::make_unique<UpdateController>(std::move(config), executor_, std::move(pieces));
    made->setStateHandler(log_.handler());
    return made;
  }

  bool runUntil(Kind kind) { return executor_->runUntil([&] { return log_.endsIn(kind); }); }

  TempFolder temp_;
  std::shared_ptr<testing::PumpedExecutor> executor_ = std::make_shared<testing::PumpedExecutor>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<FakeDownloader> downloader_ = std::make_shared<FakeDownloader>();
  std::shared_ptr<CountingVerifier> verifier_ =
      std::make_shared<CountingVerifier>(testing::testKeyPair().publicKeyHex);
  testing::StateLog log_;
};

TEST_F(UpdateControllerTest, ChecksPublishEachResultEvenWhenRepeated) {
  auto c = controller(configuration(manifest()));
  EXPECT_EQ(c->state(), UpdateState::idle());
  c->checkForUpdates(true);
  ASSERT_TRUE(runUntil(Kind::available));
  c->checkForUpdates(false);
  // Both checks must publish, even though the second finds the same release and is not
  // user-initiated: four states, checking and available twice.
  executor_->runUntil([&] { return log_.snapshot().size() == 4; });
  EXPECT_EQ(log_.snapshot(), (std::vector<UpdateState>{UpdateState::checking(), UpdateState::available(release("2.0.0")),
                                                       UpdateState::checking(), UpdateState::available(release("2.0.0"))}));
  EXPECT_EQ(c->state(), UpdateState::available(release("2.0.0")));

  // A manifest whose version equals the running 1.0.0 ends the check in upToDate rather than
  // available.
  auto newer = controller(configuration(UpdateManifest{1, "1.0.0", {release("1.0.0")}}));
  newer->setStateHandler(log_.handler());
  newer->checkForUpdates(true);
  EXPECT_TRUE(runUntil(Kind::upToDate));
}

TEST_F(UpdateControllerTest, AManifestOfAnotherSchemaFailsTheCheck) {
  auto c = controller(configuration(manifest(2)));
  c->checkForUpdates(true);
  ASSERT_TRUE(runUntil(Kind::failed));
  // The failure text names the schema number that validation rejected.
  EXPECT_EQ(log_.snapshot().back(), UpdateState::failed("unsupportedSchemaVersion(2)"));
}

TEST_F(UpdateControllerTest, StagingStoresTheVerifiedBundleAndCleansUp) {
  downloader_->image = image(testing::testKeyPair().privateKeyPem);
  auto c = controller(configuration(manifest()));
  EXPECT_TRUE(c->downloadAndStage(release("2.0.0")));
  ASSERT_TRUE(runUntil(Kind::readyToApply)) << log_.text();
  const fs::path stored = temp_.path() / "Versions" / "2.0.0" / kBundle;
  // downloading(0.0) comes from the controller before the downloader runs. 0.5 and 1.0 are the
  // fake's fractions, and the stored version carries the manual clock's time.
  EXPECT_EQ(log_.snapshot(),
            (std::vector<UpdateState>{UpdateState::downloading(0.0), UpdateState::downloading(0.5),
                                      UpdateState::downloading(1.0), UpdateState::verifying(),
                                      UpdateState::readyToApply(InstalledVersion{"2.0.0", stored, clock_->now(), false})}));
  EXPECT_EQ(verifier_->calls.load(), 1);
  EXPECT_TRUE(fs::exists(stored / SignatureVerifier::kMainExecutable));
  // The extraction folder under Helper is removed once the bundle has been stored.
  EXPECT_FALSE(fs::exists(helper() / "extract-2.0.0"));
  EXPECT_TRUE(fs::exists(downloader_->image));  // the image stays in the download cache

  // A progress report that arrives after `verifying` is dropped.
  downloader_->lastProgress(0.7);
  executor_->runPending();
  EXPECT_EQ(log_.snapshot().back().kind, Kind::readyToApply);
}

TEST_F(UpdateControllerTest, RetainOfOneKeepsTheVersionJustStored) {
  downloader_->image = image(testing::testKeyPair().privateKeyPem);
  testing::writeTextFile(temp_.path() / "Versions" / "1.0.0" / kBundle / "x", "running");
  // The policy keeps only one version, yet both the just-stored 2.0.0 and the folder of the
  // running 1.0.0 must survive.
  auto c = controller(configuration(manifest(), true, 1));
  c->downloadAndStage(release("2.0.0"));
  ASSERT_TRUE(runUntil(Kind::readyToApply)) << log_.text();
  EXPECT_TRUE(fs::exists(log_.snapshot().back().installed->bundleURL));
  EXPECT_TRUE(fs::exists(temp_.path() / "Versions" / "1.0.0"));
}

TEST_F(UpdateControllerTest, ADigestMismatchFailsRightAfterDownloading) {
  downloader_->failure = DownloadError::sha256Mismatch("ab", "cd");
  auto c = controller(configuration(manifest()));
  c->downloadAndStage(release("2.0.0"));
  ASSERT_TRUE(runUntil(Kind::failed));
  // The fake throws before reporting any fraction, so the log holds only the controller's
  // downloading(0.0) and the error's text, and verifying is never reached.
  EXPECT_EQ(log_.snapshot(), (std::vector<UpdateState>{UpdateState::downloading(0.0),
                                                       UpdateState::failed("sha256Mismatch(expected: \"ab\", actual: \"cd\")")}));
}

TEST_F(UpdateControllerTest, AForeignSealFailsStoresNothingAndLeavesNoExtraction) {
  downloader_->image = image(testing::otherKeyPair().privateKeyPem);
  auto c = controller(configuration(manifest()));
  c->downloadAndStage(release("2.0.0"));
  ASSERT_TRUE(runUntil(Kind::failed));
  const auto failed = log_.snapshot().back();
  // A seal made with the other key fails after verifying has been published. Nothing is stored,
  // and the extraction folder and image are both removed.
  EXPECT_TRUE(failed.message.starts_with("codesignFailed(exitCode: 1, output: \"seal signature does not verify"))
      << failed.message;
  EXPECT_EQ(log_.snapshot()[log_.snapshot().size() - 2], UpdateState::verifying());
  EXPECT_FALSE(fs::exists(temp_.path() / "Versions" / "2.0.0"));
  EXPECT_FALSE(fs::exists(helper() / "extract-2.0.0"));  // a stranger's content: gone at once
  EXPECT_FALSE(fs::exists(downloader_->image));           // the image with it

  downloader_->image = image(testing::testKeyPair().privateKeyPem);
  // A fresh promise is needed, since the first staging already set this one.
  downloader_->started = {};
  // A leftover extraction of another version must be cleared by the next successful staging.
  fs::create_directories(helper() / "extract-1.9.0");
  c->downloadAndStage(release("2.0.0"));
  ASSERT_TRUE(runUntil(Kind::readyToApply)) << log_.text();
  EXPECT_FALSE(fs::exists(helper() / "extract-1.9.0"));
  EXPECT_FALSE(fs::exists(helper() / "extract-2.0.0"));
}

TEST_F(UpdateControllerTest, WithoutEnforcementTheChecksNeverRun) {
  // With enforcement off, even a foreign seal reaches readyToApply.
  downloader_->image = image(testing::otherKeyPair().privateKeyPem);
  auto c = controller(configuration(manifest(), false));
  c->downloadAndStage(release("2.0.0"));
  ASSERT_TRUE(runUntil(Kind::readyToApply)) << log_.text();
  EXPECT_EQ(verifier_->calls.load(), 0);
}

TEST_F(UpdateControllerTest, ASecondStagingWhileOneRunsIsIgnored) {
  downloader_->image = image(testing::testKeyPair().privateKeyPem);
  std::promise<void> release_;
  downloader_->gate = release_.get_future().share();
  auto started = downloader_->started.get_future();
  auto c = controller(configuration(manifest()));
  EXPECT_TRUE(c->downloadAndStage(release("2.0.0")));
  // Waiting for `started` puts the first staging inside the download. The second call is therefore
  // refused because a staging is running, not because of timing.
  started.wait();
  EXPECT_FALSE(c->downloadAndStage(release("2.0.0")));
  c->checkForUpdates(true);  // a check may run alongside
  ASSERT_TRUE(runUntil(Kind::available));
  release_.set_value();
  ASSERT_TRUE(runUntil(Kind::readyToApply)) << log_.text();
  const auto states = log_.snapshot();
  // Only the first staging published its downloading(0.0).
  EXPECT_EQ(std::count(states.begin(), states.end(), UpdateState::downloading(0.0)), 1);
}

TEST_F(UpdateControllerTest, ASwapThatCannotStartRaisesAndStaysApplying) {
  UpdateController::Pieces pieces;
  // With both resource paths empty the swapper cannot start, and applyUpdate passes its
  // AppSwapError on to the caller.
  pieces.appSwapper = std::make_shared<AppSwapper>(helper(), std::nullopt, std::nullopt);
  auto c = controller(configuration(manifest()), std::move(pieces));
  const InstalledVersion installed{"2.0.0", temp_.path() / "Versions" / "2.0.0" / kBundle, clock_->now(), false};
  try {
    c->applyUpdate(installed);
    FAIL() << "started";
  } catch (const AppSwapError& e) {
    EXPECT_EQ(e.kind(), AppSwapError::Kind::helperResourceMissing);
  }
  executor_->runPending();
  // The applying state published before the failure is still current after pumping; no failed
  // state replaces it.
  EXPECT_EQ(c->state(), UpdateState::applying());
}

TEST_F(UpdateControllerTest, AHandlerInstalledLaterSeesOnlyLaterStates) {
  auto c = controller(configuration(manifest()));
  // Without a handler, the first check's states go nowhere. The handler installed later gets no
  // replay of them, while state() still reports available.
  c->setStateHandler(nullptr);
  c->checkForUpdates(true);
  executor_->runUntil([&] { return c->state().kind == Kind::available; });
  testing::StateLog later;
  c->setStateHandler(later.handler());
  EXPECT_TRUE(later.snapshot().empty());
  EXPECT_EQ(c->state().kind, Kind::available);
  c->checkForUpdates(true);
  executor_->runUntil([&] { return later.endsIn(Kind::available); });
  // Only the second check's checking and available reach it.
  EXPECT_EQ(later.snapshot().size(), 2u);
}

TEST_F(UpdateControllerTest, StatesAfterTheControllerIsGoneAreDropped) {
  // Destroying the controller while its check's states are still queued on the executor must keep
  // them from reaching the handler.
  auto c = controller(configuration(manifest()));
  c->checkForUpdates(true);
  c.reset();                // waits for the check
  executor_->runPending();  // its states find no controller
  EXPECT_TRUE(log_.snapshot().empty());
}

}  // namespace
}  // namespace qmz
