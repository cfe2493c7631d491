#pragma once

// Joins the updater to the tray menu and the schedule: the check item, the
// check 60 seconds after launch and the periodic checks, and the reaction to
// every update state (offer, apply at once, log, remember the check).

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "base/Clock.hpp"
#include "shell/UpdateInfo.hpp"
#include "updater/UpdaterConfiguration.hpp"

namespace qmz {

class Preferences;

/// The updater's texts, looked up in the chosen language.
class HostUpdaterStrings final : public UpdaterStrings {
 public:
  std::string checkForUpdatesMenuTitle() const override;
  std::string updateAvailableTitle() const override;
  std::string upToDateTitle() const override;
  std::string upToDateMessage() const override;
  std::string updateFailedTitle() const override;
  std::string updateFailedMessage(std::string_view reason) const override;
};

class UpdateMenuController : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kSkippedVersionKey = "qmz.updater.skippedVersion";
  static constexpr const char* kLastCheckedAtKey = "qmz.updater.lastCheckedAt";
  static constexpr int kLaunchCheckDelayMs = 60'000;

  /// Shows an alert (informational or warning) with one "OK" button.
  using Alert = std::function<void(bool warning, const QString& title, const QString& message)>;

  /// Installs itself as the controller's state handler (replacing any).
  UpdateMenuController(std::shared_ptr<ShellUpdates> controller, std::shared_ptr<UpdaterStrings> strings,
                       Preferences& preferences, std::string runningVersion, QObject* parent = nullptr);

  void install(QMenu* menu, QAction* before = nullptr);
  void reloadLocalizedTitles();
  void startScheduledChecks();
  /// The check item's action: a user check, then an alert when up to date.
  void checkForUpdatesAction();

  QAction* checkForUpdatesItem() const { return checkItem_; }
  const QTimer& launchTimer() const { return launchTimer_; }
  const QTimer& periodicTimer() const { return periodicTimer_; }

  void setAlert(Alert alert) { alert_ = std::move(alert); }
  /// What ends the program after a swap has started (default: quit).
  void setTerminate(std::function<void()> terminate) { terminate_ = std::move(terminate); }
  void setClock(const Clock* clock) { clock_ = clock; }

  void handleStateChange(const ShellUpdateState& state);

 private:
  std::shared_ptr<ShellUpdates> controller_;
  std::shared_ptr<UpdaterStrings> strings_;
  Preferences& preferences_;
  std::string runningVersion_;  // "?" when unknown
  QPointer<QAction> checkItem_;
  QTimer launchTimer_;    // the check 60 s after launch
  QTimer periodicTimer_;  // the repeating checks
  Alert alert_;
  std::function<void()> terminate_;
  const Clock* clock_ = nullptr;
};

}  // namespace qmz
