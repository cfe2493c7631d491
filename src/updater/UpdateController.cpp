#include "updater/UpdateController.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <stop_token>

#include "base/LogText.hpp"
#include "base/PrivateFiles.hpp"
#include "base/SerialExecutor.hpp"
#include "updater/CurlHttpClient.hpp"
#include "updater/ReleaseVersionCheck.hpp"
#include "updater/UpdateDownloader.hpp"

namespace qmz {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kExtractPrefix = "extract-";

void logLine(const std::string& text) { std::fprintf(stderr, "[Updater] %s\n", escapeForLog(text).c_str()); }

std::shared_ptr<VersionStore> makeStore(const UpdaterConfiguration& configuration,
                                        const std::shared_ptr<const Clock>& clock) {
  return std::make_shared<VersionStore>(configuration.versionStoreDirectory(), configuration.bundleFilename(),
                                        configuration.policy().retainedVersionCount, clock);
}

/// Extraction folders an earlier staging left behind.
void removeOldExtractions(const fs::path& helperCache) {
  std::error_code ec;
  fs::directory_iterator it(helperCache, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (!it->path().filename().string().starts_with(kExtractPrefix)) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
    logLine("removed an earlier extraction folder " + it->path().string());
  }
}

}  // namespace

struct UpdateController::Shared {
  std::shared_ptr<Executor> executor;  // where states are assigned and handed out
  std::mutex mutex;                    // guards the three fields below and the controller's heldVersions_
  UpdateState state;                   // the last assigned state
  StateHandler handler;                // the one observer
  bool staging = false;                // a staging runs
  std::stop_source stopSource;         // requested by stop(); thread-safe on its own

  /// Assigns `state` on the executor, then hands it to the handler there,
  /// unless the controller was stopped by then. `closedGate`, when given,
  /// must still be open when the task runs.
  static void publish(const std::shared_ptr<Shared>& shared, UpdateState state,
                      std::shared_ptr<std::atomic<bool>> closedGate = nullptr) {
    std::weak_ptr<Shared> weak = shared;
    shared->executor->post([weak, state = std::move(state), closedGate = std::move(closedGate)] {
      if (closedGate && closedGate->load()) return;
      auto self = weak.lock();
      if (!self || self->stopSource.stop_requested()) return;
      StateHandler handler;
      {
        std::lock_guard lock(self->mutex);
        self->state = state;
        handler = self->handler;
      }
      if (handler) handler(state);
    });
  }
};

UpdateController::UpdateController(UpdaterConfiguration configuration, std::shared_ptr<Executor> stateExecutor,
                                   Pieces pieces)
    : configuration_(std::move(configuration)),
      versionStore_(makeStore(configuration_, pieces.clock)),
      pieces_(std::move(pieces)),
      shared_(std::make_shared<Shared>()) {
  if (!stateExecutor) throw std::invalid_argument("the update controller needs a state executor");
  shared_->executor = std::move(stateExecutor);
  if (!pieces_.clock) pieces_.clock = std::make_shared<SystemClock>();
  if (!pieces_.downloader) {
    pieces_.downloader =
        std::make_shared<UpdateDownloader>(configuration_.downloadCacheDirectory(), CurlHttpClient::shared());
  }
  if (!pieces_.dmgMounter) pieces_.dmgMounter = std::make_shared<DmgMounter>(configuration_.helperCacheDirectory());
  if (!pieces_.signatureVerifier) {
    pieces_.signatureVerifier = std::make_shared<SignatureVerifier>(configuration_.releasePublicKey());
  }
  if (!pieces_.appSwapper) {
    pieces_.appSwapper =
        std::make_shared<AppSwapper>(configuration_.helperCacheDirectory(), configuration_.releasePublicKey());
  }
  if (configuration_.enforceSignatureVerification() && configuration_.releasePublicKey().empty()) {
    logLine("no release public key is built in: every staged release will fail its seal check");
  }
  takeSwapOutcome();
  for (const auto& line : AppSwapper::removeSwapLeftovers(configuration_.bundleURL(),
                                                          pieces_.appSwapper->cacheDirectory())) {
    logLine(line);
  }
  checkWorker_ = std::make_unique<SerialExecutor>("qmz.upd.check");
  stageWorker_ = std::make_unique<SerialExecutor>("qmz.upd.stage");
}

UpdateController::~UpdateController() { stop(); }

fs::path UpdateController::heldReleaseFile() const {
  return pieces_.appSwapper->cacheDirectory() / "swap-held-release";
}

void UpdateController::takeSwapOutcome() {
  const fs::path outcome = AppSwapper::outcomeFile(pieces_.appSwapper->cacheDirectory());
  swapFailures_ = AppSwapper::readOutcomes(outcome);
  std::error_code ec;
  if (!swapFailures_.empty()) {
    for (const auto& failure : swapFailures_) logLine("the swap to " + failure.version + " failed: " + failure.reason);
    // Shown at this start only; the hold on the releases outlives it.
    fs::rename(outcome, heldReleaseFile(), ec);
    if (ec) fs::remove(outcome, ec);
  } else {
    fs::remove(outcome, ec);  // an empty or unreadable one tells nothing
  }
  for (const auto& held : AppSwapper::readOutcomes(heldReleaseFile())) heldVersions_.push_back(held.version);
}

void UpdateController::holdRelease(const std::string& version, const std::string& reason) {
  logLine("holding " + version + " back from background checks: " + reason);
  // The releases held already stay held.
  std::string text;
  for (const auto& held : AppSwapper::readOutcomes(heldReleaseFile())) {
    if (held.version != version) text += held.version + "\n" + held.reason + "\n";
  }
  text += version + "\n" + reason + "\n";
  try {
    createPrivateDirectories(heldReleaseFile().parent_path());
    writeFileAtomically(heldReleaseFile(), text);
  } catch (const std::exception& e) {
    logLine(std::string("cannot keep the hold for later starts: ") + e.what());
  }
  std::lock_guard lock(shared_->mutex);
  if (std::find(heldVersions_.begin(), heldVersions_.end(), version) == heldVersions_.end()) {
    heldVersions_.push_back(version);
  }
}

void UpdateController::stop() {
  shared_->stopSource.request_stop();
  // Joined before anything else goes: they use this object until their
  // running task ends, which the stop request makes prompt.
  checkWorker_.reset();
  stageWorker_.reset();
}

UpdateState UpdateController::state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

UpdateController::StateHandler UpdateController::stateHandler() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->handler;
}

void UpdateController::setStateHandler(StateHandler handler) {
  std::lock_guard lock(shared_->mutex);
  shared_->handler = std::move(handler);
}

void UpdateController::checkForUpdates(bool userInitiated) {
  if (shared_->stopSource.stop_requested()) return;
  std::vector<std::string> held;
  {
    std::lock_guard lock(shared_->mutex);
    held.swap(heldVersions_);
    if (!userInitiated) heldVersions_ = held;
  }
  if (userInitiated && !held.empty()) {
    for (const auto& version : held) logLine("a check was asked for: " + version + " may be offered again");
    held.clear();
    std::error_code ignored;
    fs::remove(heldReleaseFile(), ignored);
  }
  Shared::publish(shared_, UpdateState::checking());
  checkWorker_->post([this, held] {
    const std::stop_token stop = shared_->stopSource.get_token();
    std::optional<UpdateManifest::Release> offered;
    try {
      const auto provider = configuration_.sharedManifestProvider();
      const UpdateManifest manifest = provider->fetchManifest(stop);
      offered = pieces_.checker.evaluate(configuration_.currentVersion(), manifest, currentSystemVersion());
    } catch (...) {
      if (stop.stop_requested()) {
        logLine("check cancelled");
        return;
      }
      const std::string description = updaterErrorDescription(std::current_exception());
      logLine("check failed: " + description);
      Shared::publish(shared_, UpdateState::failed(description));
      return;
    }
    if (offered && std::find(held.begin(), held.end(), offered->version) != held.end()) {
      // The user went through a quit for it once and got the old host back.
      logLine("not offering " + offered->version + " again: it could not be installed; a check asked for offers it");
      offered.reset();
    }
    Shared::publish(shared_, offered ? UpdateState::available(*offered) : UpdateState::upToDate());
  });
}

bool UpdateController::downloadAndStage(const UpdateManifest::Release& release) {
  if (shared_->stopSource.stop_requested()) {
    logLine("staging of " + release.version + " ignored: the updater has stopped");
    return false;
  }
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->staging) {
      logLine("staging of " + release.version + " ignored: another staging is running");
      return false;
    }
    shared_->staging = true;
  }
  Shared::publish(shared_, UpdateState::downloading(0.0));
  stageWorker_->post([this, release] {
    try {
      stage(release);
    } catch (...) {
      // Nothing of a staging may escape or leave it marked as running.
      const std::string description = updaterErrorDescription(std::current_exception());
      logLine("staging of " + release.version + " failed: " + description);
      Shared::publish(shared_, UpdateState::failed(description));
    }
    std::lock_guard lock(shared_->mutex);
    shared_->staging = false;
  });
  return true;
}

void UpdateController::stage(const UpdateManifest::Release& release) {
  auto fail = [&](const std::string& description, const std::string& leftBehind) {
    logLine("staging of " + release.version + " failed: " + description +
            (leftBehind.empty() ? "" : "; left behind: " + leftBehind));
    Shared::publish(shared_, UpdateState::failed(description));
  };

  const std::stop_token stop = shared_->stopSource.get_token();
  auto cancelled = [&] {
    if (!stop.stop_requested()) return false;
    logLine("staging of " + release.version + " cancelled");
    return true;
  };

  const fs::path helper = configuration_.helperCacheDirectory();
  removeOldExtractions(helper);
  pieces_.dmgMounter->removeLeftovers();

  // Progress reports are assigned on the state executor; once `verifying`
  // has been assigned there, late ones are dropped, so nothing comes between
  // `verifying` and the staging's last state.
  auto progressClosed = std::make_shared<std::atomic<bool>>(false);
  fs::path image;
  try {
    if (!isSafeVersionText(release.version)) throw VersionStoreError::unsafeVersionName(release.version);
    // Nothing is fetched for a release that could not be installed.
    ReleaseVersionCheck::requireNewer(configuration_.currentVersion(), release.version);
    std::weak_ptr<Shared> weak = shared_;
    image = pieces_.downloader->download(
        release,
        [weak, progressClosed](double fraction) {
          if (auto shared = weak.lock()) Shared::publish(shared, UpdateState::downloading(fraction), progressClosed);
        },
        stop);
  } catch (const ReleaseVersionError& e) {
    // Offered again by every check for its differing text, it would fail
    // again: held back like a release whose swap failed, before the failure
    // is told, so that no check after it offers the release.
    if (e.kind() == ReleaseVersionError::Kind::versionsCannotBeOrdered) holdRelease(release.version, e.what());
    fail(updaterErrorDescription(std::current_exception()), "");
    return;
  } catch (...) {
    if (!cancelled()) fail(updaterErrorDescription(std::current_exception()), "");
    return;
  }
  if (cancelled()) return;
  shared_->executor->post([progressClosed] { progressClosed->store(true); });
  Shared::publish(shared_, UpdateState::verifying());

  const fs::path extraction = helper / (std::string(kExtractPrefix) + release.version);
  fs::path stored;
  try {
    const fs::path extracted = pieces_.dmgMounter->extractApp(image, configuration_.bundleFilename(), extraction);
    // Extraction is the long step that cannot be cancelled; the rest is
    // skipped when a stop came meanwhile.
    if (!cancelled()) {
      if (configuration_.enforceSignatureVerification()) pieces_.signatureVerifier->verify(extracted);
      // The seal vouches for the bundle's own version; the manifest's name
      // for it vouches for nothing.
      ReleaseVersionCheck::requireBundleVersion(extracted, release.version);
      stored = versionStore_->insert(extracted, release.version);
    }
  } catch (...) {
    // What failed extraction or the checks is a stranger's content, and can
    // be as large as the disk allowed: it goes at once, only the log keeps
    // the failure.
    const std::string description = updaterErrorDescription(std::current_exception());
    std::error_code ec;
    std::string leftBehind;
    fs::remove(image, ec);
    if (ec) leftBehind = "image " + image.string() + " (cannot be removed: " + ec.message() + ")";
    if (fs::exists(extraction, ec)) {
      fs::remove_all(extraction, ec);
      if (ec) {
        leftBehind += std::string(leftBehind.empty() ? "" : ", ") + "extraction folder " + extraction.string() +
                      " (cannot be removed: " + ec.message() + ")";
      } else {
        logLine("removed the extraction folder " + extraction.string());
      }
    }
    fail(description, leftBehind);
    return;
  }

  std::error_code ignored;
  fs::remove_all(extraction, ignored);
  if (stored.empty()) return;  // cancelled before storing: nothing to prune or announce
  try {
    const auto removed = versionStore_->pruneOldVersions(configuration_.currentVersion(), release.version);
    for (const auto& version : removed) logLine("removed the stored version " + version);
  } catch (const std::exception& e) {
    logLine(std::string("pruning failed: ") + e.what());
  }
  logLine("staged " + release.version + " at " + stored.string());
  Shared::publish(shared_, UpdateState::readyToApply(InstalledVersion{
                               release.version, stored, pieces_.clock->now(), false}));
}

fs::path UpdateController::applyUpdate(const InstalledVersion& installed) {
  Shared::publish(shared_, UpdateState::applying());
  logLine("starting the swap to " + installed.version);
  return pieces_.appSwapper->scheduleSwap(installed.bundleURL, configuration_.bundleURL(),
                                          configuration_.enforceSignatureVerification(),
                                          static_cast<std::int32_t>(::getpid()), installed.version,
                                          processArguments());
}

}  // namespace qmz
