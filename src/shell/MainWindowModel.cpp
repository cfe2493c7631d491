/*
 * Holds the main window's state and carries out what its tabs ask for. Services bundle the outside
 * world (runtime, probes, preferences, login item, update controller, URL opener, background
 * runner); the constructor fills each unset callable from Services::defaults() and reads the
 * starting settings. A two-second timer drives refresh, which runs the slow probes through
 * inBackground and applies their results on the main thread through setters that emit a change
 * signal only when the value differs. Every callback arriving later from a background thread, the
 * QR fetcher or the update controller checks a QPointer to the model first, so a model destroyed
 * meanwhile is left alone.
 */
#include "shell/MainWindowModel.hpp"

#include <QDesktopServices>
#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QThreadPool>
#include <iostream>

#include "base/LogText.hpp"
#include "shell/HostAppL10n.hpp"
#include "shell/PairingQRFetcher.hpp"
#include "shell/Preferences.hpp"

#ifndef QMZ_WEBSITE_ROOT
#define QMZ_WEBSITE_ROOT "https://quillmere.invalid/"
#endif
#ifndef QMZ_VERSION
// Empty version and build strings are shown as a dash through orDash.
#define QMZ_VERSION ""
#endif
#ifndef QMZ_BUILD
#define QMZ_BUILD ""
#endif

namespace qmz {
// On the main thread the task runs at once; from another thread it is queued to the application's
// event loop; with no application object it is dropped.
void postToMainThread(std::function<void()> task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  if (QThread::currentThread() == app->thread()) {
    task();
    return;
  }
  QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

namespace {

/// Shows the bundle's help page on what the X11 host needs, in the current
/// language; the settings addresses of other systems mean nothing here.
bool openPermissionHelp(const std::string&) {
  // The help page in the resolved language, else the English one, else false with nothing opened.
  auto page = ZiziZuvAppResources::resource(HostAppL10n::resolvedLanguageCode() + ".lproj/Permissions.html");
  if (!page) page = ZiziZuvAppResources::resource("en.lproj/Permissions.html");
  if (!page) return false;
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(page->string())));
}

std::string orDash(const std::string& text) { return text.empty() ? "\u2014" : text; }

/// Stores `value` in `field`; true when that changed it.
template <typename T>
bool assignIfChanged(T& field, T value) {
  // Setters rely on the false result to emit only on a real change; T needs an == operator.
  if (field == value) return false;
  field = std::move(value);
  return true;
}

}  // namespace

MainWindowModel::Services MainWindowModel::Services::defaults() {
  Services s;
  // An empty pointer means no runtime; every caller then reports it unavailable or uses fallbacks.
  s.runtimeProvider = [] { return std::shared_ptr<ShellRuntime>(); };
  s.tailscaleProbe = [] {
    DefaultTailscaleCommandRunner runner;
    return TailscaleHealthProbe::probe(runner);
  };
  s.inventory = [] { return NetworkInfo::pairingEndpointInventory(); };
  s.background = [](std::function<void()> work) { QThreadPool::globalInstance()->start(std::move(work)); };
  s.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  s.openSettings = openPermissionHelp;
  s.hostLine = currentHostLine;
  s.preferredLanguages = HostAppL10n::systemPreferredLanguages;
  s.websiteRoot = QMZ_WEBSITE_ROOT;
  s.currentVersion = QMZ_VERSION;
  s.build = QMZ_BUILD;
  return s;
}

MainWindowModel::MainWindowModel(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)), fetcher_(new PairingQRFetcher(this)) {
  // Each callable left empty is replaced by its default, and so is an empty websiteRoot;
  // currentVersion and build are not filled in.
  Services d = Services::defaults();
  if (!services_.runtimeProvider) services_.runtimeProvider = d.runtimeProvider;
  if (!services_.tailscaleProbe) services_.tailscaleProbe = d.tailscaleProbe;
  if (!services_.inventory) services_.inventory = d.inventory;
  if (!services_.background) services_.background = d.background;
  if (!services_.openUrl) services_.openUrl = d.openUrl;
  if (!services_.openSettings) services_.openSettings = d.openSettings;
  if (!services_.hostLine) services_.hostLine = d.hostLine;
  if (!services_.preferredLanguages) services_.preferredLanguages = d.preferredLanguages;
  if (services_.websiteRoot.empty()) services_.websiteRoot = d.websiteRoot;
  if (services_.preferences == nullptr) services_.preferences = &HostAppL10n::preferences();

  // No login item reads as off.
  launchAtLogin_ = services_.loginItem && services_.loginItem->isEnabled();
  startMinimized_ = services_.preferences->boolean(kStartMinimizedKey);
  languageOverride_ = languageOptionFromCode(HostAppL10n::languageOverrideCode());
  updateInfo_.currentVersion = orDash(services_.currentVersion);
  updateInfo_.build = orDash(services_.build);
  if (services_.updates) {
    updateInfo_.state = services_.updates->state();
    updateInfo_.failedSwaps = services_.updates->swapFailures();
  }
  // Installed after the update state is copied, so later states replace the one read here.
  observeUpdates();

  // refresh runs every 2000 ms from here on, besides explicit calls.
  refreshTimer_.setInterval(2000);
  connect(&refreshTimer_, &QTimer::timeout, this, [this] { refresh(); });
  refreshTimer_.start();
}

MainWindowModel::~MainWindowModel() = default;

Date MainWindowModel::now() const {
  // An injected clock wins, so device ages can be tested at fixed times.
  return services_.clock != nullptr ? services_.clock->now() : SystemClock::shared().now();
}

std::shared_ptr<ShellRuntime> MainWindowModel::runtime() const { return services_.runtimeProvider(); }

template <typename T>
void MainWindowModel::inBackground(std::function<T()> work, std::function<void(T)> then) {
  // The result lands through the application object, which outlives the
  // model; whether the model still exists is asked on the main thread only.
  QPointer<MainWindowModel> self(this);
  services_.background([self, work = std::move(work), then = std::move(then)]() mutable {
    // The result sits in a shared_ptr so the posted task stays copyable for std::function without
    // copying T; it is moved out once when applied.
    auto result = std::make_shared<T>(work());
    postToMainThread([self, result, then = std::move(then)] {
      if (self) then(std::move(*result));
    });
  });
}

void MainWindowModel::observeUpdates() {
  if (!services_.updates) return;
  // The handler installed before is kept and called first, so the model chains onto it.
  UpdateStateHandler previous = services_.updates->stateHandler();
  QPointer<MainWindowModel> self(this);
  ShellUpdates* updates = services_.updates.get();
  services_.updates->setStateHandler([self, previous, updates](const ShellUpdateState& state) {
    if (self && previous) previous(state);
    if (!self) return;
    // The earlier handler may have driven the controller on (readyToApply
    // starts the swap, which publishes applying through this same handler):
    // a state that is no longer the controller's latest must not overwrite
    // the newer one already shown.
    if (!(updates->state() == state)) return;
    // Non-checking states notify twice: once with the state, once more after lastChecked is
    // stamped; a checking state leaves lastChecked unchanged.
    self->updateInfo_.state = state;
    Q_EMIT self->updateInfoChanged();
    if (state.kind != ShellUpdateState::Kind::checking) {
      self->updateInfo_.lastChecked = self->now();
      Q_EMIT self->updateInfoChanged();
    }
  });
}

void MainWindowModel::setConnection(ConnectionSnapshot value) {
  if (assignIfChanged(connection_, std::move(value))) Q_EMIT connectionChanged();
}

void MainWindowModel::setPairedDevices(std::vector<PairedDeviceRow> value) {
  if (assignIfChanged(pairedDevices_, std::move(value))) Q_EMIT pairedDevicesChanged();
}

void MainWindowModel::setPermissions(PermissionState state) {
  if (assignIfChanged(permissions_, std::move(state))) Q_EMIT permissionsChanged();
}

void MainWindowModel::setLanPort(int value) {
  if (assignIfChanged(lanPort_, value)) Q_EMIT lanPortChanged();
}

void MainWindowModel::setTailscaleStatus(TailscaleStatus value) {
  if (assignIfChanged(tailscaleStatus_, std::move(value))) Q_EMIT tailscaleStatusChanged();
}

void MainWindowModel::setLaunchAtLoginValue(bool value) {
  if (assignIfChanged(launchAtLogin_, value)) Q_EMIT launchAtLoginChanged();
}

// Always emits, even when the image and error are the same.
void MainWindowModel::setQR(QImage image, std::optional<QString> error) {
  pairingQRCode_ = std::move(image);
  pairingQRError_ = std::move(error);
  Q_EMIT pairingQRChanged();
}

void MainWindowModel::setSelectedTab(MainWindowTab tab) {
  if (assignIfChanged(selectedTab_, tab)) Q_EMIT selectedTabChanged();
}

void MainWindowModel::chooseLanguage(LanguageOption option) {
  // The override is written and observers are told on every call, but languageOverrideChanged
  // fires only when the option differs.
  bool changed = languageOverride_ != option;
  languageOverride_ = option;
  HostAppL10n::setLanguageOverride(overrideCode(option));
  if (changed) Q_EMIT languageOverrideChanged();
}

void MainWindowModel::chooseStartMinimized(bool on) {
  // The preference is written even when the value is unchanged; the signal fires only on a change.
  services_.preferences->setBool(kStartMinimizedKey, on);
  if (assignIfChanged(startMinimized_, on)) Q_EMIT startMinimizedChanged();
}

// Emits nothing; the next refresh puts the error into the connection snapshot.
void MainWindowModel::setRuntimeError(std::optional<std::string> error) { runtimeError_ = std::move(error); }

void MainWindowModel::refresh(std::function<void()> done) {
  // The permission check, the mesh-VPN probe and the address inventory may
  // wait on the display server, a command or a reverse lookup: they run in
  // the background; the rest is read here when they are back.
  struct Probed {
    PermissionState permissions;
    TailscaleStatus tailscale = TailscaleStatus::unknown();
    std::optional<NetworkInfo::PairingEndpointInventory> inventory;
    std::string hostLine;
  };
  // The services are copied into the background work, so that work never touches the model.
  auto permissions = services_.permissions;
  auto probe = services_.tailscaleProbe;
  auto inventory = services_.inventory;
  auto hostLine = services_.hostLine;
  inBackground<Probed>(
      [permissions, probe, inventory, hostLine] {
        Probed p;
        // Without a permissions service the default PermissionState is kept.
        if (permissions) p.permissions = permissions->currentState();
        p.tailscale = probe();
        p.inventory = inventory();
        p.hostLine = hostLine();
        return p;
      },
      [this, done = std::move(done)](Probed p) {
        setPermissions(p.permissions);
        // The runtime is asked for again before each step, so one that appears or goes mid-refresh
        // is seen by the later steps.
        auto rt = runtime();
        setLanPort(rt ? rt->lanPort() : kDefaultLanPort);
        setTailscaleStatus(p.tailscale);
        rt = runtime();
        std::optional<HostStatusSnapshot> snapshot;
        if (rt) snapshot = rt->statusSnapshot();
        // Uses lanPort_ as just set, kDefaultLanPort when there was no runtime.
        setConnection(ConnectionSnapshot::make(snapshot, p.inventory, lanPort_, runtimeError_, p.hostLine));
        rt = runtime();
        std::vector<PairedDeviceRow> rows;
        if (rt) {
          // One timestamp for every row, so all devices are aged against the same moment.
          const Date at = now();
          for (const auto& device : rt->listPairedDevices()) rows.push_back(PairedDeviceRow::make(device, at));
        }
        setPairedDevices(std::move(rows));
        setLaunchAtLoginValue(services_.loginItem && services_.loginItem->isEnabled());
        // Emitted after all setters whether anything changed or not; done runs after the signal.
        Q_EMIT refreshed();
        if (done) done();
      });
}

void MainWindowModel::refreshPermissions(std::function<void()> done) {
  auto permissions = services_.permissions;
  inBackground<PermissionState>([permissions] { return permissions ? permissions->refreshedState() : PermissionState{}; },
                                [this, done = std::move(done)](PermissionState state) {
                                  setPermissions(state);
                                  if (done) done();
                                });
}

void MainWindowModel::refreshPairingQRCode(std::function<void()> done) {
  auto rt = runtime();
  // No runtime: the image is cleared and the error shown straight away, with no fetch.
  if (!rt) {
    setQR(QImage(), QString::fromStdString(L("main.pairing.error.runtime_unavailable")));
    if (done) done();
    return;
  }
  QPointer<MainWindowModel> self(this);
  fetcher_->fetch(pairingQRAddress(rt->aiPort(), rt->localAPIToken()),
                  [self, done = std::move(done)](const PairingQRResult& result) {
                    if (!self) return;
                    // A transport error shows the fetcher's message; a decoded image clears the
                    // error; a reply with neither shows the generic QR failure text.
                    if (result.transportError) {
                      self->setQR(QImage(), result.error);
                    } else if (!result.image.isNull()) {
                      self->setQR(result.image, std::nullopt);
                    } else {
                      self->setQR(QImage(), QString::fromStdString(L("main.pairing.error.qr_failed")));
                    }
                    if (done) done();
                  });
}

void MainWindowModel::openPairingQRInBrowser(std::function<void()> done) {
  // The token never goes into a browser address (other users can read a
  // program's arguments, and browsers keep a history): the image is fetched
  // here, written to an owner-only file, and that file is opened.
  auto rt = runtime();
  if (!rt) {
    // Only the error changes here; an image already shown stays.
    pairingQRError_ = QString::fromStdString(L("main.pairing.error.runtime_unavailable"));
    Q_EMIT pairingQRChanged();
    if (done) done();
    return;
  }
  QPointer<MainWindowModel> self(this);
  fetcher_->fetch(pairingQRAddress(rt->aiPort(), rt->localAPIToken()),
                  [self, done = std::move(done)](const PairingQRResult& result) {
                    if (!self) return;
                    if (!result.image.isNull()) {
                      // Opened only when an image came back and the file could be written;
                      // otherwise nothing is opened or reported, and done still runs.
                      if (auto file = writePrivateQRFile(result.png)) {
                        self->services_.openUrl(QUrl::fromLocalFile(QString::fromStdString(file->string())));
                      }
                    }
                    if (done) done();
                  });
}

void MainWindowModel::removeDevice(const std::string& id, std::function<void()> done) {
  auto rt = runtime();
  // No runtime: nothing is removed and done runs at once.
  if (!rt) {
    if (done) done();
    return;
  }
  // The removal writes the store and closes the session: it runs in the
  // background, so the window keeps drawing and answering meanwhile, and the
  // list is read again here once it is done.
  inBackground<std::optional<std::string>>(
      [rt, id]() -> std::optional<std::string> {
        // The exception is turned into a message so it never leaves the pool thread; the main
        // thread logs it.
        try {
          rt->removePairedDevice(id);
          return std::nullopt;
        } catch (const std::exception& e) {
          return std::string(e.what());
        }
      },
      [this, done = std::move(done)](std::optional<std::string> failure) mutable {
        if (failure) {
          std::cerr << "[MainWindowModel] removeDevice failed: " << escapeForLog(*failure) << "\n";
          // On failure the list is not read again.
          if (done) done();
          return;
        }
        // done is handed on, so it runs only once the refreshed list is in.
        refresh(std::move(done));
      });
}

void MainWindowModel::checkForUpdates() {
  if (services_.updates) services_.updates->checkForUpdates(true);
}

bool MainWindowModel::setLaunchAtLogin(bool enabled) {
  if (services_.loginItem) {
    try {
      services_.loginItem->setEnabled(enabled);
    } catch (const std::exception& e) {
      std::cerr << "[MainWindowModel] launchAtLogin toggle failed: " << escapeForLog(e.what()) << "\n";
    }
  } else {
    std::cerr << "[MainWindowModel] launchAtLogin toggle failed: no login item\n";
  }
  // Always published, so a switch the user moved snaps back when the change
  // did not take.
  launchAtLogin_ = services_.loginItem && services_.loginItem->isEnabled();
  Q_EMIT launchAtLoginChanged();
  return launchAtLogin_;
}

bool MainWindowModel::openScreenRecordingSettings() {
  // Permissions are read again here, on the calling thread, before deciding.
  if (services_.permissions) setPermissions(services_.permissions->currentState());
  // Already granted: false, and nothing is opened.
  if (permissions_.screenRecording) return false;
  // The result of openSettings is ignored; true means the help was asked for. The default handler
  // ignores this address argument.
  services_.openSettings(kScreenRecordingSettings);
  return true;
}

bool MainWindowModel::openAccessibilitySettings() {
  if (services_.permissions) setPermissions(services_.permissions->currentState());
  if (permissions_.accessibility) return false;
  services_.openSettings(kAccessibilitySettings);
  return true;
}

std::string MainWindowModel::siteLocale() const {
  // Combines the stored override with the preferred-language source from the services.
  return siteLocalePath(HostAppL10n::languageOverrideCode(), services_.preferredLanguages());
}

void MainWindowModel::openWebsite() {
  QUrl url(QString::fromStdString(services_.websiteRoot + siteLocale() + "/"));
  if (url.isValid()) services_.openUrl(url);
}

void MainWindowModel::openSupport() {
  QUrl url(QString::fromStdString(services_.websiteRoot + siteLocale() + "/support/"));
  if (url.isValid()) services_.openUrl(url);
}

void MainWindowModel::openOssLicenses() {
  // Looked for in the bundle's Fonts folder, then at the bundle's top; nothing opens when both are
  // missing.
  auto file = ZiziZuvAppResources::resource("Fonts/Inter-OFL.txt");
  if (!file) file = ZiziZuvAppResources::resource("Inter-OFL.txt");
  if (file) services_.openUrl(QUrl::fromLocalFile(QString::fromStdString(file->string())));
}

}  // namespace qmz
