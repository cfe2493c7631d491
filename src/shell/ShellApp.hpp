#pragma once

// The desktop program's owner of everything it shows and starts: the tray
// icon and its menu, the application menu and the program's shortcuts, the host runtime (started in
// the background, refreshed every 2 seconds), the language, the update
// objects, the release notes and the main window. Main thread only.

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/PermissionManager.hpp"
#include "network/NetworkInfo.hpp"
#include "shell/MainWindowModel.hpp"
#include "shell/ShellRuntime.hpp"
#include "shell/StatusPresentation.hpp"
#include "shell/UpdateInfo.hpp"
#include "shell/WhatsNewWindow.hpp"

namespace qmz {

class Preferences;
class UpdateMenuController;

/// The program's keyboard shortcuts wherever it has the keyboard: a key
/// press matching an action's shortcut triggers that action (open menus
/// close first), unless a modal box is up. Installed on the application.
class ProgramShortcuts : public QObject {
  Q_OBJECT
 public:
  ProgramShortcuts(QList<QAction*> actions, QObject* parent = nullptr);
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::vector<QPointer<QAction>> actions_;  // matched in order
};

class ShellApp : public QObject {
  Q_OBJECT
 public:
  struct Options {
    /// Builds and starts the host; blocks; throws on failure. Runs on a
    /// thread of its own.
    std::function<std::shared_ptr<ShellRuntime>()> startRuntime;
    /// Stops a started host; blocks. Quit waits for it at most `stopWait`.
    std::function<void(std::shared_ptr<ShellRuntime>)> stopRuntime;
    /// Long enough for both servers' close graces and the stream's end.
    std::chrono::milliseconds stopWait{10000};
    /// A quit while the host is still starting waits this long for the
    /// start to end, then stops what it built.
    std::chrono::milliseconds startWait{20000};
    /// Runs instead of leaving the start behind when it did not end within
    /// `startWait` (the program ends there; none: said on standard error).
    std::function<void()> startGivenUp;
    std::shared_ptr<PermissionManager> permissions;
    std::function<std::optional<NetworkInfo::PairingEndpointInventory>()> inventory;
    std::shared_ptr<ShellUpdates> updates;  // none: no updater configured
    std::function<bool()> hasUnseenReleaseNotes;
    WhatsNewWindow::Source releaseNotes;
    MainWindowModel::Services modelServices;  // runtimeProvider and updates are filled in here
    Preferences* preferences = nullptr;       // null: the standard store
    /// Runs work off the main thread (tests may run it at once).
    std::function<void(std::function<void()>)> background;
    std::function<bool(const QUrl&)> openUrl;
    /// Whether a tray exists (null: ask the system).
    std::function<bool()> trayAvailable;
    /// How often the program looks for a tray that appeared or went away.
    std::chrono::milliseconds trayWatchInterval{1000};
  };

  explicit ShellApp(Options options, QObject* parent = nullptr);
  ~ShellApp() override;

  /// Builds the menus, starts the runtime and the refresh, follows language
  /// changes, starts the update schedule, opens the main window unless the
  /// user asked to start minimised (then, while there is no tray, the window
  /// waits minimised and is hidden once a tray appears), shows unseen
  /// release notes in front of it, and watches for a tray: the icon appears
  /// whenever one does.
  void launch();
  /// Stops the refresh and the runtime: waits at most `startWait` for a
  /// start still under way, then at most `stopWait` for the stop. Returns
  /// with every thread it started ended, unless a wait ran out (said on
  /// standard error).
  void shutdown();

  void openMainWindow(std::optional<MainWindowTab> tab = std::nullopt);
  /// The tray's show-QR entry: the pairing image in the default viewer.
  void openQR();
  void checkForUpdates();
  /// Refreshes the tray once; `done` runs when it landed.
  void updateMenuPresentation(std::function<void()> done = {});

  QMenu* statusMenu() const { return statusMenu_; }
  QSystemTrayIcon* trayIcon() const { return tray_; }
  QAction* statusItem() const { return statusItem_; }
  QAction* detailItem() const { return detailItem_; }
  QAction* endpointItem() const { return endpointItem_; }
  QAction* qrItem() const { return qrItem_; }
  QAction* openItem() const { return openItem_; }
  QAction* quitItem() const { return quitItem_; }
  /// The application menu (the main window's menu bar) and its entries.
  QMenu* applicationMenu() const { return appMenu_; }
  QAction* appOpenItem() const { return appOpenItem_; }
  QAction* appShowQRItem() const { return appShowQRItem_; }
  QAction* appCheckUpdatesItem() const { return appCheckUpdatesItem_; }
  QAction* appQuitItem() const { return appQuitItem_; }
  UpdateMenuController* updateMenuController() const { return updateMenu_; }
  MainWindowModel* mainWindowModel() const { return model_; }
  std::shared_ptr<ShellRuntime> runtime() const { return runtime_; }
  const std::optional<std::string>& lastRuntimeError() const { return lastRuntimeError_; }
  const MenuPresentation& presentation() const { return presentation_; }

 Q_SIGNALS:
  void runtimeStarted();
  void runtimeFailed();

 private:
  void setupMenuBar();
  void setupMainMenu();
  void launchRuntime();
  void startMenuRefresh();
  void applyLocalizedMenuItemTitles();
  void handleLanguageDidChange();
  void createTrayIcon();
  /// Creates the main window's model on first use and attaches it.
  void attachModel();
  /// Follows a tray that appears or goes away.
  void watchTray();
  /// True while the icon is in a tray that exists.
  bool trayShown() const;

  Options options_;
  QPointer<QSystemTrayIcon> tray_;
  QPointer<QMenu> statusMenu_;
  QAction* statusItem_ = nullptr;
  QAction* detailItem_ = nullptr;
  QAction* endpointItem_ = nullptr;
  QAction* qrItem_ = nullptr;
  QAction* openItem_ = nullptr;
  QAction* quitItem_ = nullptr;
  QPointer<QMenu> appMenu_;  // the application menu; owned here, shown by the main window
  QAction* appOpenItem_ = nullptr;
  QAction* appShowQRItem_ = nullptr;
  QAction* appCheckUpdatesItem_ = nullptr;
  QAction* appQuitItem_ = nullptr;
  ProgramShortcuts* shortcuts_ = nullptr;  // Ctrl+Q and Ctrl+0, program-wide
  QTimer refreshTimer_;  // the 2-second tray refresh, once the runtime runs
  QTimer trayWatch_;     // looks for a tray appearing or going away
  bool trayPresent_ = false;  // a tray existed when last looked at
  bool hideOnceTrayAppears_ = false;  // minimised only for want of a tray; cleared by an opening
  std::shared_ptr<ShellRuntime> runtime_;
  std::optional<std::string> lastRuntimeError_;
  int languageObserver_ = 0;
  UpdateMenuController* updateMenu_ = nullptr;
  MainWindowModel* model_ = nullptr;
  MenuPresentation presentation_;
  bool stopped_ = false;
  struct RuntimeStart;                   // what the start thread hands over
  std::shared_ptr<RuntimeStart> start_;  // the start under way or done, until shutdown
  std::thread startThread_;              // "qmz.shell.start"; joined by shutdown
};

}  // namespace qmz
