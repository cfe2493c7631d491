/*
 * Connects the update controller to the shell's ShellUpdates interface. The controller reports
 * through the handler installed in the constructor into deliver. deliver remembers the staged
 * version for applyReadyUpdate, forwards a converted state to the shell's handler, and releases
 * callers waiting on a check. MainThreadExecutor queues the controller's work onto the Qt
 * application object, so this adapter's state is touched only on the main thread. shownVersion
 * separately picks the version texts the windows display.
 */
#include "shell/UpdateControllerAdapter.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <stdexcept>

#include "updater/HostUpdaterConfiguration.hpp"

namespace qmz {

ShownVersion shownVersion(const std::optional<std::filesystem::path>& bundle, std::string builtVersion,
                          std::string builtBuild) {
  ShownVersion shown{std::move(builtVersion), std::move(builtBuild)};
  if (!bundle) return shown;
  // The two keys fall back independently, so a bundle may supply the version while the build stays
  // as built.
  if (auto version = HostUpdaterConfiguration::infoString(*bundle, "CFBundleShortVersionString")) {
    shown.version = *version;
  }
  if (auto build = HostUpdaterConfiguration::infoString(*bundle, "CFBundleVersion")) shown.build = *build;
  return shown;
}

void MainThreadExecutor::post(std::function<void()> task) {
  QCoreApplication* app = QCoreApplication::instance();
  // With no application object the task is dropped and never runs.
  if (app == nullptr) return;
  QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

std::shared_ptr<UpdateControllerAdapter> UpdateControllerAdapter::makeDefault(
    std::shared_ptr<const UpdaterStrings> strings) {
  auto configuration = HostUpdaterConfiguration::makeDefault(std::move(strings));
  if (!configuration) return nullptr;
  auto controller =
      std::make_unique<UpdateController>(std::move(*configuration), std::make_shared<MainThreadExecutor>());
  return std::make_shared<UpdateControllerAdapter>(std::move(controller));
}

UpdateControllerAdapter::UpdateControllerAdapter(std::unique_ptr<UpdateController> controller)
    : controller_(std::move(controller)) {
  // The lambda captures this. The adapter owns the controller, so the controller goes away with
  // the adapter.
  controller_->setStateHandler([this](const UpdateState& state) { deliver(state); });
}

ShellUpdateState UpdateControllerAdapter::convert(const UpdateState& state) {
  ShellUpdateState out;
  // Converted by numeric value, so the two Kind enums must list their cases in the same order.
  out.kind = static_cast<ShellUpdateState::Kind>(static_cast<int>(state.kind));
  out.release = state.release;
  out.progress = state.progress;
  if (state.installed) out.installedVersion = state.installed->version;
  out.message = state.message;
  return out;
}

ShellUpdateState UpdateControllerAdapter::state() const { return convert(controller_->state()); }

void UpdateControllerAdapter::deliver(const UpdateState& state) {
  // Any other state leaves the last staged version in place.
  if (state.kind == UpdateState::Kind::readyToApply) ready_ = state.installed;
  // A copy runs: the handler may install another one while it runs (an
  // alert's modal loop lets the main window attach its own).
  UpdateStateHandler handler = handler_;
  if (handler) handler(convert(state));
  // A check ends in one of these; user checks that waited hear of it now.
  if (state.kind == UpdateState::Kind::upToDate || state.kind == UpdateState::Kind::available ||
      state.kind == UpdateState::Kind::failed) {
    // The waiters are moved out and the member is cleared before any waiter is called. A waiter
    // that starts a new check therefore queues for that check's outcome rather than being called
    // again in this loop.
    auto waiters = std::move(checkWaiters_);
    checkWaiters_.clear();
    for (auto& waiter : waiters) waiter();
  }
}

void UpdateControllerAdapter::checkForUpdates(bool userInitiated, std::function<void()> done) {
  // Any non-empty callback is queued, whatever userInitiated says, and it is released by the next
  // check outcome, whichever check produced it.
  if (done) checkWaiters_.push_back(std::move(done));
  controller_->checkForUpdates(userInitiated);
}

void UpdateControllerAdapter::downloadAndStage(const UpdateManifest::Release& release) {
  controller_->downloadAndStage(release);
}

void UpdateControllerAdapter::applyReadyUpdate() {
  // Throws until a readyToApply state has been delivered.
  if (!ready_) throw std::runtime_error("noStagedVersion");
  controller_->applyUpdate(*ready_);
}

bool UpdateControllerAdapter::checkOnLaunch() const { return controller_->configuration().policy().checkOnLaunch; }

void UpdateControllerAdapter::stop() { controller_->stop(); }

std::optional<double> UpdateControllerAdapter::periodicInterval() const {
  return controller_->configuration().policy().periodicInterval;
}

}  // namespace qmz
