#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Clock.hpp"
#include "base/Executor.hpp"
#include "updater/AppSwapper.hpp"
#include "updater/DmgMounter.hpp"
#include "updater/ReleaseDownloader.hpp"
#include "updater/SignatureVerifier.hpp"
#include "updater/UpdateChecker.hpp"
#include "updater/UpdateState.hpp"
#include "updater/UpdaterConfiguration.hpp"
#include "updater/VersionStore.hpp"

namespace qmz {

/// The updater's state machine: checks the manifest, stages a release
/// (only one newer than the running version: download, digest, extraction,
/// seal and run checks, the sealed bundle's own version, store, prune) and
/// starts the swap to a stored version. A staging that fails after the
/// download removes its extraction folder and the image.
///
/// A swap that failed inside the swap script leaves its outcome behind (a
/// start that put back several interrupted swaps leaves one for each); the
/// next controller built over the same helper cache reads it once
/// (`swapFailures()`), and from then on background checks do not offer
/// those releases again until a user asks for a check. A release whose version
/// cannot be ordered against the running one (the check offers it for its
/// differing text, staging refuses it) is held back the same way.
///
/// Threads: call it from one thread (the shell's main thread). Manifest
/// fetches run on the controller's "qmz.upd.check" thread, stagings on its
/// "qmz.upd.stage" thread; a check may run alongside a staging. Every state is
/// assigned and handed to the handler on `stateExecutor`, one task per
/// state, in the order the states happened. stop() (which the destructor
/// calls) cancels running transfers and waits for the workers; states they
/// would still publish are dropped.
class UpdateController {
 public:
  using StateHandler = std::function<void(const UpdateState&)>;

  /// Pieces the controller drives; each left empty gets the default.
  struct Pieces {
    /// Default: UpdateDownloader(downloadCacheDirectory, CurlHttpClient::shared()).
    std::shared_ptr<ReleaseDownloader> downloader;
    /// Default: DmgMounter(helperCacheDirectory).
    std::shared_ptr<const DmgMounter> dmgMounter;
    /// Default: SignatureVerifier(configuration.releasePublicKey()).
    std::shared_ptr<const SignatureVerifier> signatureVerifier;
    /// Default: AppSwapper(helperCacheDirectory).
    std::shared_ptr<const AppSwapper> appSwapper;
    UpdateChecker checker;
    /// Installation times; the system clock when null.
    std::shared_ptr<const Clock> clock;
  };

  /// The configuration's `policy().retainedVersionCount` must be at least 1
  /// (std::invalid_argument otherwise). `stateExecutor` must outlive the
  /// controller's work (the shell's main-thread executor; tests a manual one).
  UpdateController(UpdaterConfiguration configuration, std::shared_ptr<Executor> stateExecutor,
                   Pieces pieces = {});
  ~UpdateController();
  UpdateController(const UpdateController&) = delete;
  UpdateController& operator=(const UpdateController&) = delete;

  /// The last state assigned on the state executor; `idle` at first.
  UpdateState state() const;

  /// The one observer; setting replaces it. An observer that wants to keep
  /// the previous one reads it first and calls it from its own.
  StateHandler stateHandler() const;
  void setStateHandler(StateHandler handler);

  const UpdaterConfiguration& configuration() const { return configuration_; }
  const VersionStore& versionStore() const { return *versionStore_; }

  /// Starts one check; raises nothing. A background check does not offer
  /// a release whose swap failed (it reports `upToDate` instead); a user's
  /// check lifts that hold.
  void checkForUpdates(bool userInitiated);

  /// The failed swaps this start found, in the order they were recorded;
  /// later starts no longer see them.
  const std::vector<SwapOutcome>& swapFailures() const { return swapFailures_; }

  /// Starts staging `release`; raises nothing. While a staging runs, another
  /// is ignored (logged) and false is returned; the running one's states go on.
  bool downloadAndStage(const UpdateManifest::Release& release);

  /// Publishes `applying` and starts the swap from `installed` to the running
  /// bundle, the relaunch getting this process's own arguments; returns the
  /// swap's log file. A swap that cannot be started throws
  /// (AppSwapError, FileError) and the state stays `applying`.
  std::filesystem::path applyUpdate(const InstalledVersion& installed);

  /// Ends the controller's work, for a quit: a manifest fetch or download
  /// under way is cancelled (a partial download is removed), a staging stops
  /// before its next step, and the workers are waited for, which takes about
  /// a second at most while transferring (an extraction or seal check under
  /// way still runs to its end). From now on no state is handed out, not even
  /// one already queued, checks and stagings start nothing, and a
  /// cancellation is logged, never published as `failed`. Calling it again
  /// does nothing.
  void stop();

 private:
  struct Shared;
  void stage(const UpdateManifest::Release& release);
  void takeSwapOutcome();
  void holdRelease(const std::string& version, const std::string& reason);
  std::filesystem::path heldReleaseFile() const;

  UpdaterConfiguration configuration_;                    // fixed at creation
  std::shared_ptr<VersionStore> versionStore_;            // installed versions
  Pieces pieces_;                                         // the pieces driven
  std::shared_ptr<Shared> shared_;                        // state, handler, publishing
  std::vector<SwapOutcome> swapFailures_;                 // found at this start
  std::vector<std::string> heldVersions_;                 // not offered by background checks; under shared_->mutex
  std::unique_ptr<Executor> checkWorker_;                 // manifest fetches
  std::unique_ptr<Executor> stageWorker_;                 // stagings, one at a time
};

}  // namespace qmz
