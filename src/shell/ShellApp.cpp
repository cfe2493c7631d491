#include "shell/ShellApp.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QLabel>
#include <QStyle>
#include <QWidgetAction>
#include <QMetaObject>
#include <QThreadPool>
#include <condition_variable>
#include <future>
#include <mutex>
#include <iostream>
#include <thread>

#include "base/LogText.hpp"
#include "base/ThreadName.hpp"
#include "shell/HostAppL10n.hpp"
#include "shell/MainWindow.hpp"
#include "shell/PairingQRFetcher.hpp"
#include "shell/Preferences.hpp"
#include "shell/Theme.hpp"
#include "shell/UpdateMenuController.hpp"

namespace qmz {
namespace {

QIcon trayIconFor(const MenuPresentation& presentation) {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48}) icon.addPixmap(QPixmap::fromImage(trayImage(presentation, size)));
  return icon;
}

}  // namespace

ProgramShortcuts::ProgramShortcuts(QList<QAction*> actions, QObject* parent)
    : QObject(parent), actions_(actions.begin(), actions.end()) {}

bool ProgramShortcuts::eventFilter(QObject* watched, QEvent* event) {
  // A key press reaches the window first and then its focus widget; it is
  // taken on the widget, once.
  if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  if (key->isAutoRepeat()) return false;
  // A modal box (a removal to confirm) has the last word until it closes.
  if (QApplication::activeModalWidget() != nullptr) return false;
  const QKeySequence pressed(QKeyCombination(key->modifiers() & ~Qt::KeypadModifier, Qt::Key(key->key())));
  for (const auto& action : actions_) {
    if (!action || !action->isEnabled() || action->shortcut().isEmpty()) continue;
    if (action->shortcut().matches(pressed) != QKeySequence::ExactMatch) continue;
    // As when the entry is chosen: open menus close first.
    for (int i = 0; i < 8; ++i) {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (menu == nullptr) break;
      menu->close();
    }
    action->trigger();
    return true;
  }
  return false;
}

ShellApp::ShellApp(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  if (!options_.background) {
    options_.background = [](std::function<void()> work) { QThreadPool::globalInstance()->start(std::move(work)); };
  }
  if (!options_.inventory) options_.inventory = [] { return NetworkInfo::pairingEndpointInventory(); };
  if (!options_.openUrl) options_.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  if (!options_.trayAvailable) options_.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  if (options_.preferences == nullptr) options_.preferences = &HostAppL10n::preferences();
  refreshTimer_.setInterval(2000);
  connect(&refreshTimer_, &QTimer::timeout, this, [this] { updateMenuPresentation(); });
  trayWatch_.setInterval(options_.trayWatchInterval);
  connect(&trayWatch_, &QTimer::timeout, this, [this] { watchTray(); });
  // Closing the main window hides it only while the tray leads back to it.
  MainWindowController::shared().setCloseHides([self = QPointer<ShellApp>(this)] {
    return self && self->trayShown();
  });
}

ShellApp::~ShellApp() {
  shutdown();
  if (shortcuts_ != nullptr && qApp != nullptr) qApp->removeEventFilter(shortcuts_);
  if (statusMenu_) delete statusMenu_.data();
  if (appMenu_) delete appMenu_.data();
}

void ShellApp::launch() {
  setupMenuBar();
  setupMainMenu();
  {
    // Confirm screen capture once, then show the first state.
    QPointer<ShellApp> self(this);
    auto permissions = options_.permissions;
    options_.background([self, permissions] {
      if (permissions) permissions->refreshScreenRecordingConfirmation();
      postToMainThread([self] {
        if (self) self->updateMenuPresentation();
      });
    });
  }
  QPointer<ShellApp> self(this);
  languageObserver_ = HostAppL10n::addLanguageObserver([self] {
    if (self) self->handleLanguageDidChange();
  });
  // Coming to the front refreshes the tray, as activating the program does.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) updateMenuPresentation();
  });
  launchRuntime();
  // The window reads the release notes and marks them seen through the
  // program's store; without it an unseen entry would show empty and stay
  // unseen at every launch.
  if (options_.releaseNotes.versions || options_.releaseNotes.markLatestAsSeen) {
    WhatsNewWindow::shared().setSource(options_.releaseNotes);
  }
  if (updateMenu_ != nullptr) updateMenu_->startScheduledChecks();
  if (!options_.preferences->boolean(MainWindowModel::kStartMinimizedKey)) {
    openMainWindow();
  } else if (!trayShown()) {
    // Without a tray the window is the only way in: it waits minimised, and
    // goes into the tray once one appears (a panel slower than the program).
    attachModel();
    MainWindowController::shared().showMinimized();
    hideOnceTrayAppears_ = true;
  }
  // The release notes come last, in front of the main window: opened
  // first, they would end up behind it.
  if (options_.hasUnseenReleaseNotes && options_.hasUnseenReleaseNotes()) {
    QWidget* main = MainWindowController::shared().window();
    const bool inFront = main != nullptr && main->isVisible() && !main->isMinimized();
    WhatsNewWindow::shared().show(inFront ? main : nullptr);
  }
  // A panel's tray often starts after the program (a login with the program
  // launched at login) and may go away and come back.
  trayWatch_.start();
}

bool ShellApp::trayShown() const { return tray_ && trayPresent_; }

void ShellApp::watchTray() {
  const bool present = options_.trayAvailable();
  if (present == trayPresent_) return;
  trayPresent_ = present;
  if (present) {
    // The toolkit puts an existing icon back into a tray that comes back;
    // one made while there was none has to be made now.
    if (!tray_) createTrayIcon();
    // Started minimised before there was a tray: the window goes into it now,
    // unless the user has brought it up meanwhile.
    if (hideOnceTrayAppears_) {
      hideOnceTrayAppears_ = false;
      QWidget* window = MainWindowController::shared().window();
      if (window != nullptr && window->isVisible() && window->isMinimized()) window->hide();
    }
    return;
  }
  // The tray went away: a hidden window, or none at all (started minimised
  // into the tray), would leave nothing to reach the program by. It waits
  // minimised instead, as at a start without a tray, and goes back into the
  // tray when one comes.
  QWidget* window = MainWindowController::shared().window();
  if (window == nullptr || !window->isVisible()) {
    attachModel();
    MainWindowController::shared().showMinimized();
    hideOnceTrayAppears_ = true;
  }
}

void ShellApp::setupMenuBar() {
  statusMenu_ = new QMenu;
  statusItem_ = statusMenu_->addAction(q(L("menu.starting_status")));
  statusItem_->setEnabled(false);
  detailItem_ = statusMenu_->addAction(q(L("menu.starting_detail")));
  detailItem_->setEnabled(false);
  statusMenu_->addSeparator();
  {
    // Menu entries draw one line; the routes entry is a label that wraps.
    auto* routes = new QWidgetAction(statusMenu_);
    auto* label = new QLabel(q(L("menu.routes_boot")));
    label->setObjectName(QStringLiteral("routes"));
    label->setEnabled(false);
    label->setContentsMargins(statusMenu_->style()->pixelMetric(QStyle::PM_MenuHMargin) + 28, 3, 12, 3);
    label->setTextFormat(Qt::PlainText);
    routes->setDefaultWidget(label);
    routes->setText(label->text());
    routes->setEnabled(false);
    statusMenu_->addAction(routes);
    endpointItem_ = routes;
  }
  qrItem_ = statusMenu_->addAction(q(L("menu.show_qr")));
  connect(qrItem_, &QAction::triggered, this, [this] { openQR(); });
  if (options_.updates) {
    updateMenu_ = new UpdateMenuController(options_.updates, std::make_shared<HostUpdaterStrings>(),
                                           *options_.preferences, options_.modelServices.currentVersion, this);
    updateMenu_->install(statusMenu_, nullptr);
  }
  openItem_ = statusMenu_->addAction(q(L("menu.open_main_window")));
  openItem_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_0));
  connect(openItem_, &QAction::triggered, this, [this] { openMainWindow(); });
  statusMenu_->addSeparator();
  quitItem_ = statusMenu_->addAction(q(L("menu.quit")));
  quitItem_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  connect(quitItem_, &QAction::triggered, this, [] { QCoreApplication::exit(0); });

  presentation_ = makeMenuPresentation(PermissionState{true, true}, std::nullopt, std::nullopt);
  trayPresent_ = options_.trayAvailable();
  if (trayPresent_) createTrayIcon();
}

void ShellApp::createTrayIcon() {
  tray_ = new QSystemTrayIcon(this);
  tray_->setIcon(trayIconFor(presentation_));
  tray_->setToolTip(q(presentation_.buttonToolTip));
  tray_->setContextMenu(statusMenu_);
  // A left click pops the same menu up.
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger && statusMenu_) statusMenu_->popup(QCursor::pos());
  });
  tray_->show();
}

void ShellApp::setupMainMenu() {
  // The application menu: the main window's menu bar, one menu named after
  // the program.
  appMenu_ = new QMenu;
  appMenu_->setObjectName(QStringLiteral("applicationMenu"));
  appOpenItem_ = appMenu_->addAction(QString());
  appOpenItem_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_0));
  connect(appOpenItem_, &QAction::triggered, this, [this] { openMainWindow(); });
  appShowQRItem_ = appMenu_->addAction(QString());
  connect(appShowQRItem_, &QAction::triggered, this, [this] { openMainWindow(MainWindowTab::pairing); });
  appCheckUpdatesItem_ = appMenu_->addAction(QString());
  connect(appCheckUpdatesItem_, &QAction::triggered, this, [this] { checkForUpdates(); });
  // Without an updater a check would do nothing: the entry says so by being off.
  appCheckUpdatesItem_->setEnabled(options_.updates != nullptr);
  appMenu_->addSeparator();
  appQuitItem_ = appMenu_->addAction(QString());
  appQuitItem_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  connect(appQuitItem_, &QAction::triggered, this, [] { QCoreApplication::exit(0); });
  MainWindowController::shared().setApplicationMenu(appMenu_);
  applyLocalizedMenuItemTitles();

  // Ctrl+Q and Ctrl+0 act whenever the program has the keyboard: with a
  // menu open, in the main window or in a prompt. Qt's own shortcut contexts
  // cannot say that (an open tray menu belongs to no window), so one
  // application-wide filter serves both keys and the menus only show them.
  for (QAction* action : {openItem_, quitItem_, appOpenItem_, appQuitItem_}) {
    if (action != nullptr) action->setShortcutContext(Qt::WidgetShortcut);
  }
  shortcuts_ = new ProgramShortcuts({openItem_, quitItem_}, this);
  qApp->installEventFilter(shortcuts_);
}

/// The start thread's result, for whichever comes first: the main thread
/// adopting it, or a quit that must stop it.
struct ShellApp::RuntimeStart {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;                      // the start returned or threw
  std::shared_ptr<ShellRuntime> runtime;  // started and not yet taken
};

void ShellApp::launchRuntime() {
  if (!options_.startRuntime || startThread_.joinable()) return;
  QPointer<ShellApp> self(this);
  auto start = options_.startRuntime;
  auto handOver = std::make_shared<RuntimeStart>();
  start_ = handOver;
  startThread_ = std::thread([self, start, handOver] {
    setCurrentThreadName("qmz.shell.start");
    std::shared_ptr<ShellRuntime> started;
    std::optional<std::string> error;
    try {
      started = start();
    } catch (const std::exception& e) {
      error = e.what();
    }
    {
      std::lock_guard lock(handOver->mutex);
      handOver->runtime = started;
      handOver->done = true;
    }
    handOver->finished.notify_all();
    started.reset();
    postToMainThread([self, handOver, error] {
      if (!self || self->stopped_) return;  // the quit took the runtime to stop it
      std::shared_ptr<ShellRuntime> started;
      {
        std::lock_guard lock(handOver->mutex);
        started = std::move(handOver->runtime);
        handOver->runtime.reset();
      }
      if (started) {
        self->runtime_ = started;
        self->lastRuntimeError_.reset();
        self->startMenuRefresh();
        Q_EMIT self->runtimeStarted();
      } else {
        self->lastRuntimeError_ = error.value_or("unknown error");
        if (self->model_ != nullptr) self->model_->setRuntimeError(self->lastRuntimeError_);
        self->updateMenuPresentation();
        std::cerr << "ZiziZuv failed: " << escapeForLog(*self->lastRuntimeError_) << "\n";
        Q_EMIT self->runtimeFailed();
      }
    });
  });
}

void ShellApp::startMenuRefresh() {
  updateMenuPresentation();
  refreshTimer_.start();
}

void ShellApp::updateMenuPresentation(std::function<void()> done) {
  struct Probed {
    PermissionState permission;
    std::optional<NetworkInfo::PairingEndpointInventory> inventory;
  };
  QPointer<ShellApp> self(this);
  auto permissions = options_.permissions;
  auto inventory = options_.inventory;
  options_.background([self, permissions, inventory, done = std::move(done)]() mutable {
    auto probed = std::make_shared<Probed>();
    if (permissions) probed->permission = permissions->currentState();
    probed->inventory = inventory();
    postToMainThread([self, probed, done = std::move(done)] {
      if (!self) return;
      std::optional<HostStatusSnapshot> snapshot;
      if (self->runtime_) snapshot = self->runtime_->statusSnapshot();
      self->presentation_ = makeMenuPresentation(probed->permission, snapshot, self->lastRuntimeError_);
      int port = self->runtime_ ? self->runtime_->lanPort() : MainWindowModel::kDefaultLanPort;
      self->statusItem_->setText(q(self->presentation_.statusTitle));
      self->detailItem_->setText(q(self->presentation_.detailTitle));
      const QString routes = q(endpointMenuMultilineTitle(probed->inventory, port));
      self->endpointItem_->setText(routes);
      if (auto* label = qobject_cast<QLabel*>(static_cast<QWidgetAction*>(self->endpointItem_)->defaultWidget())) {
        label->setText(routes);
      }
      if (self->tray_) {
        self->tray_->setIcon(trayIconFor(self->presentation_));
        self->tray_->setToolTip(q(self->presentation_.buttonToolTip));
      }
      if (done) done();
    });
  });
}

void ShellApp::applyLocalizedMenuItemTitles() {
  if (qrItem_) qrItem_->setText(q(L("menu.show_qr")));
  if (openItem_) openItem_->setText(q(L("menu.open_main_window")));
  if (quitItem_) quitItem_->setText(q(L("menu.quit")));
  if (appMenu_) appMenu_->setTitle(q(L("main.window.title")));
  appOpenItem_->setText(q(L("menu.open_main_window")));
  appShowQRItem_->setText(q(L("menu.show_qr")));
  appCheckUpdatesItem_->setText(q(L("menu.check_for_updates")));
  appQuitItem_->setText(q(L("menu.quit")));
  if (updateMenu_ != nullptr) updateMenu_->reloadLocalizedTitles();
}

void ShellApp::handleLanguageDidChange() {
  applyLocalizedMenuItemTitles();
  WhatsNewWindow::shared().close();
  updateMenuPresentation();
}

void ShellApp::openMainWindow(std::optional<MainWindowTab> tab) {
  hideOnceTrayAppears_ = false;  // asked for: it stays
  attachModel();
  MainWindowController::shared().show(tab);
  model_->refresh();
}

void ShellApp::attachModel() {
  if (model_ == nullptr) {
    MainWindowModel::Services services = options_.modelServices;
    QPointer<ShellApp> self(this);
    services.runtimeProvider = [self] { return self ? self->runtime_ : std::shared_ptr<ShellRuntime>(); };
    services.updates = options_.updates;
    if (!services.permissions) services.permissions = options_.permissions;
    if (!services.openUrl) services.openUrl = options_.openUrl;
    if (services.preferences == nullptr) services.preferences = options_.preferences;
    model_ = new MainWindowModel(std::move(services), this);
    model_->setRuntimeError(lastRuntimeError_);
    MainWindowController::shared().attach(model_);
  }
}

void ShellApp::openQR() {
  // The image goes through an owner-only file, never a browser address with
  // the token in it.
  if (!runtime_) return;
  auto* fetcher = new PairingQRFetcher(this);
  QPointer<ShellApp> self(this);
  fetcher->fetch(pairingQRAddress(runtime_->aiPort(), runtime_->localAPIToken()),
                 [self, fetcher](const PairingQRResult& result) {
                   fetcher->deleteLater();
                   if (!self || result.image.isNull()) return;
                   if (auto file = writePrivateQRFile(result.png)) {
                     self->options_.openUrl(QUrl::fromLocalFile(QString::fromStdString(file->string())));
                   }
                 });
}

void ShellApp::checkForUpdates() {
  if (options_.updates) options_.updates->checkForUpdates(true);
}

void ShellApp::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  if (languageObserver_ != 0) HostAppL10n::removeLanguageObserver(languageObserver_);
  languageObserver_ = 0;
  refreshTimer_.stop();
  trayWatch_.stop();
  // A download under way would otherwise keep the process alive until it
  // ends; cancelled, it lets go within about a second.
  if (options_.updates) options_.updates->stop();
  auto runtime = std::move(runtime_);
  runtime_.reset();
  // A start still under way would otherwise go on building the runtime
  // while the program exits: wait for it, then stop what it built.
  if (auto handOver = std::move(start_)) {
    std::unique_lock lock(handOver->mutex);
    if (handOver->finished.wait_for(lock, options_.startWait, [&] { return handOver->done; })) {
      if (!runtime) runtime = std::move(handOver->runtime);
      handOver->runtime.reset();
      lock.unlock();
      startThread_.join();
    } else {
      lock.unlock();
      if (options_.startGivenUp) options_.startGivenUp();
      std::cerr << "[Shell] runtime start did not finish in time; exiting\n";
      startThread_.detach();
    }
  }
  if (!runtime || !options_.stopRuntime) return;
  // Waits a few seconds at most: a stop that hangs must not keep a quit
  // from ending the program.
  auto stopped = std::make_shared<std::promise<void>>();
  auto future = stopped->get_future();
  std::thread stopper([runtime = std::move(runtime), stop = options_.stopRuntime, stopped]() mutable {
    setCurrentThreadName("qmz.shell.stop");
    try {
      stop(runtime);
    } catch (const std::exception& e) {
      std::cerr << "[Shell] runtime stop failed: " << escapeForLog(e.what()) << "\n";
    }
    // Let go here, before the quit goes on: when this was the last
    // reference, the runtime and its threads end on this thread.
    runtime.reset();
    stopped->set_value();
  });
  if (future.wait_for(options_.stopWait) == std::future_status::ready) {
    stopper.join();
  } else {
    std::cerr << "[Shell] runtime stop did not finish in time; exiting\n";
    stopper.detach();
  }
}

}  // namespace qmz
