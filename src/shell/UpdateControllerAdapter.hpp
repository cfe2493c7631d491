#pragma once

// The real update controller as the desktop program drives it. Its states
// arrive on the Qt main thread (through a main-thread executor).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Executor.hpp"
#include "shell/UpdateInfo.hpp"
#include "updater/UpdateController.hpp"

namespace qmz {

/// The version and build the windows and the update prompt show.
struct ShownVersion {
  std::string version;
  std::string build;
};
/// Those of `bundle`'s Info.plist (what the updater compares with) when the
/// program runs from an installed bundle; each falls back to what the program
/// was built as.
ShownVersion shownVersion(const std::optional<std::filesystem::path>& bundle, std::string builtVersion,
                          std::string builtBuild);

/// Runs posted tasks on the Qt main thread, in order.
class MainThreadExecutor final : public Executor {
 public:
  void post(std::function<void()> task) override;
};

class UpdateControllerAdapter final : public ShellUpdates {
 public:
  /// Builds the controller from the host's default configuration; none when
  /// the host does not run from an installed bundle.
  static std::shared_ptr<UpdateControllerAdapter> makeDefault(std::shared_ptr<const UpdaterStrings> strings);

  explicit UpdateControllerAdapter(std::unique_ptr<UpdateController> controller);

  ShellUpdateState state() const override;
  UpdateStateHandler stateHandler() const override { return handler_; }
  void setStateHandler(UpdateStateHandler handler) override { handler_ = std::move(handler); }
  void checkForUpdates(bool userInitiated, std::function<void()> done = {}) override;
  void downloadAndStage(const UpdateManifest::Release& release) override;
  void applyReadyUpdate() override;
  bool checkOnLaunch() const override;
  std::optional<double> periodicInterval() const override;
  void stop() override;
  std::vector<SwapOutcome> swapFailures() const override { return controller_->swapFailures(); }

  static ShellUpdateState convert(const UpdateState& state);

 private:
  void deliver(const UpdateState& state);

  std::unique_ptr<UpdateController> controller_;
  UpdateStateHandler handler_;
  std::vector<std::function<void()>> checkWaiters_;  // user checks waiting for their outcome
  std::optional<InstalledVersion> ready_;            // the staged version of the last readyToApply
};

}  // namespace qmz
