/*
 * Connects the updater to the menu, the scheduled checks and the user. The constructor makes this
 * object the controller's single state handler through a guarded pointer, so a state that arrives
 * after destruction is dropped. handleStateChange then reacts by kind: an available release that
 * is not skipped opens the shared prompt, readyToApply starts the swap and ends the program half a
 * second later, failed is logged, and upToDate stores the check time. install adds the menu item,
 * and startScheduledChecks arms the launch and periodic timers.
 */
#include "shell/UpdateMenuController.hpp"

#include <QCoreApplication>
#include <QMessageBox>

#include "shell/HostAppL10n.hpp"
#include "shell/Preferences.hpp"
#include "shell/SystemLog.hpp"
#include "shell/UpdatePromptWindow.hpp"
#include "shell/Widgets.hpp"

namespace qmz {
namespace {

// The default alert is a modal box with the title as its main text, the message as informative
// text, and a single OK button in place of the standard set. exec blocks until the box is
// dismissed.
void messageBox(bool warning, const QString& title, const QString& message) {
  QMessageBox box(warning ? QMessageBox::Warning : QMessageBox::Information, title, message);
  box.setTextFormat(Qt::PlainText);  // a failure's reason is not markup
  box.setText(title);
  box.setInformativeText(message);
  box.setStandardButtons(QMessageBox::NoButton);
  box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
  box.exec();
}

}  // namespace

// Each text is looked up by key through L on every call; nothing is cached here.
std::string HostUpdaterStrings::checkForUpdatesMenuTitle() const { return L("menu.check_for_updates"); }
std::string HostUpdaterStrings::updateAvailableTitle() const { return L("update.available_title"); }
std::string HostUpdaterStrings::upToDateTitle() const { return L("update.up_to_date_title"); }
std::string HostUpdaterStrings::upToDateMessage() const { return L("update.up_to_date_message"); }
std::string HostUpdaterStrings::updateFailedTitle() const { return L("update.failed_title"); }
// The reason is passed as the only argument of the format key.
std::string HostUpdaterStrings::updateFailedMessage(std::string_view reason) const {
  return HostAppL10n::format("update.failed_message_fmt", {std::string(reason)});
}

// An empty running version is kept as "?", which the prompt shows as the current version. The
// alert defaults to messageBox and termination to exiting the event loop with code 0; setAlert and
// setTerminate replace them.
UpdateMenuController::UpdateMenuController(std::shared_ptr<ShellUpdates> controller,
                                           std::shared_ptr<UpdaterStrings> strings, Preferences& preferences,
                                           std::string runningVersion, QObject* parent)
    : QObject(parent), controller_(std::move(controller)), strings_(std::move(strings)), preferences_(preferences),
      runningVersion_(runningVersion.empty() ? "?" : std::move(runningVersion)), alert_(messageBox),
      terminate_([] { QCoreApplication::exit(0); }) {
  // The QPointer turns the handler into a no-op once this object is destroyed, because the
  // controller can keep the handler longer than this object lives.
  QPointer<UpdateMenuController> self(this);
  controller_->setStateHandler([self](const ShellUpdateState& state) {
    if (self) self->handleStateChange(state);
  });
  // The launch check fires once, kLaunchCheckDelayMs (60 s) after startScheduledChecks starts the
  // timer. Both timers run checks marked as not user-initiated and pass no completion, so they
  // never show the up-to-date alert.
  launchTimer_.setSingleShot(true);
  launchTimer_.setInterval(kLaunchCheckDelayMs);
  connect(&launchTimer_, &QTimer::timeout, this, [this] { controller_->checkForUpdates(false); });
  connect(&periodicTimer_, &QTimer::timeout, this, [this] { controller_->checkForUpdates(false); });
}

// When before is null or is not in the menu, the item is appended at the end.
void UpdateMenuController::install(QMenu* menu, QAction* before) {
  checkItem_ = new QAction(q(strings_->checkForUpdatesMenuTitle()), menu);
  connect(checkItem_, &QAction::triggered, this, [this] { checkForUpdatesAction(); });
  if (before != nullptr && menu->actions().contains(before)) {
    menu->insertAction(before, checkItem_);
  } else {
    menu->addAction(checkItem_);
  }
}

// This does nothing before install, or after the menu has deleted the item, because checkItem_ is
// a QPointer.
void UpdateMenuController::reloadLocalizedTitles() {
  if (checkItem_) checkItem_->setText(q(strings_->checkForUpdatesMenuTitle()));
}

// The interval is in seconds, but QTimer takes int milliseconds, so the product is capped at
// 2147483647. For example, 3600 s gives 3,600,000 ms, while 1e7 s would give 1e10 and is clamped.
// A missing or non-positive interval leaves the periodic timer stopped.
void UpdateMenuController::startScheduledChecks() {
  if (controller_->checkOnLaunch()) launchTimer_.start();
  auto interval = controller_->periodicInterval();
  if (interval && *interval > 0) {
    periodicTimer_.setInterval(static_cast<int>(std::min(*interval * 1000.0, 2147483647.0)));
    periodicTimer_.start();
  }
}

// Only a user check alerts, and only when the state at completion is upToDate; other outcomes
// arrive through handleStateChange. The guarded pointer covers a completion that runs after
// destruction.
void UpdateMenuController::checkForUpdatesAction() {
  QPointer<UpdateMenuController> self(this);
  controller_->checkForUpdates(true, [self] {
    if (!self) return;
    if (self->controller_->state().kind == ShellUpdateState::Kind::upToDate) {
      self->alert_(false, q(self->strings_->upToDateTitle()), q(self->strings_->upToDateMessage()));
    }
  });
}

void UpdateMenuController::handleStateChange(const ShellUpdateState& state) {
  using Kind = ShellUpdateState::Kind;
  switch (state.kind) {
    case Kind::available: {
      // An available state without a release offers nothing.
      if (!state.release) return;
      auto skipped = preferences_.string(kSkippedVersionKey);
      // A version the user skipped, stored under kSkippedVersionKey, is not offered again; any
      // other version still is.
      if (skipped && *skipped == state.release->version) return;
      QPointer<UpdateMenuController> self(this);
      // The release is copied so that the completion lambda owns its own copy, independent of
      // state.
      UpdateManifest::Release release = *state.release;
      std::string failedText;
      // If an earlier swap to this same version failed, the prompt shows that failure's text. When
      // several entries match, the last one wins.
      for (const auto& failed : controller_->swapFailures()) {
        if (failed.version == release.version) failedText = failedSwapText(failed);
      }
      UpdatePromptWindow::shared().present(release, runningVersion_, strings_->updateAvailableTitle(),
                                           [self, release](UpdatePromptWindow::Choice choice) {
                                             // Only Install starts the download. Later, or a
                                             // prompt replaced without an answer, does nothing.
                                             if (self && choice == UpdatePromptWindow::Choice::install) {
                                               self->controller_->downloadAndStage(release);
                                             }
                                           },
                                           failedText);
      return;
    }
    case Kind::readyToApply:
      // A swap that cannot start is reported as a warning, and the program keeps running.
      try {
        controller_->applyReadyUpdate();
      } catch (const std::exception& e) {
        alert_(true, q(strings_->updateFailedTitle()), q(strings_->updateFailedMessage(e.what())));
        return;
      }
      // The program ends 500 ms after the swap has started, on the event loop, and only if this
      // object still exists then, since the timer's context is this.
      QTimer::singleShot(500, this, [this] { terminate_(); });
      return;
    case Kind::failed:
      systemLog("[Updater] state failed: " + state.message);
      return;
    case Kind::upToDate: {
      // The time of a check that found nothing new is stored as seconds since the epoch, taken
      // from the injected clock when one is set.
      Date now = clock_ != nullptr ? clock_->now() : SystemClock::shared().now();
      preferences_.setNumber(kLastCheckedAtKey,
                             std::chrono::duration<double>(now.time_since_epoch()).count());
      return;
    }
    default:
      return;
  }
}

}  // namespace qmz
