#pragma once

// The one source of state for the main window: polled every 2 seconds from
// its creation until the program ends, and the actions the tabs trigger.
// Main thread only; slow probes run in the background and come back.

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.hpp"
#include "capture/PermissionManager.hpp"
#include "network/NetworkInfo.hpp"
#include "network/TailscaleHealthProbe.hpp"
#include "shell/AutostartEntry.hpp"
#include "shell/MainWindowRecords.hpp"
#include "shell/ShellRuntime.hpp"
#include "shell/UpdateInfo.hpp"

namespace qmz {

class PairingQRFetcher;
class Preferences;

/// Runs `task` on the Qt main thread: at once when called there, else queued
/// through the application object.
void postToMainThread(std::function<void()> task);

class MainWindowModel : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kStartMinimizedKey = "qmz.hostStartMinimized";
  static constexpr int kDefaultLanPort = 47910;

  /// Everything the model reads or opens, replaceable in tests.
  struct Services {
    std::function<std::shared_ptr<ShellRuntime>()> runtimeProvider;  // none until started
    std::shared_ptr<PermissionManager> permissions;
    std::function<TailscaleStatus()> tailscaleProbe;
    std::function<std::optional<NetworkInfo::PairingEndpointInventory>()> inventory;
    /// Runs work off the main thread (tests may run it at once).
    std::function<void(std::function<void()>)> background;
    std::shared_ptr<LoginItem> loginItem;
    std::function<bool(const QUrl&)> openUrl;               // browser / default viewer
    std::function<bool(const std::string&)> openSettings;  // a permission settings address
    std::function<std::string()> hostLine;
    std::function<std::vector<std::string>()> preferredLanguages;
    Preferences* preferences = nullptr;  // null: the standard store
    const Clock* clock = nullptr;        // null: the system clock
    std::string websiteRoot;             // "https://…/", ends with a slash
    std::string currentVersion;          // empty: an em dash
    std::string build;
    std::shared_ptr<ShellUpdates> updates;  // none: no updater
    /// Defaults for whatever is left empty.
    static Services defaults();
  };

  static constexpr const char* kScreenRecordingSettings =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
  static constexpr const char* kAccessibilitySettings =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

  explicit MainWindowModel(Services services, QObject* parent = nullptr);
  ~MainWindowModel() override;

  const ConnectionSnapshot& connection() const { return connection_; }
  const std::vector<PairedDeviceRow>& pairedDevices() const { return pairedDevices_; }
  PermissionState permissions() const { return permissions_; }
  const UpdateInfo& updateInfo() const { return updateInfo_; }
  int lanPort() const { return lanPort_; }
  const std::optional<std::string>& runtimeError() const { return runtimeError_; }
  const QImage& pairingQRCode() const { return pairingQRCode_; }
  const std::optional<QString>& pairingQRError() const { return pairingQRError_; }
  const TailscaleStatus& tailscaleStatus() const { return tailscaleStatus_; }
  MainWindowTab selectedTab() const { return selectedTab_; }
  LanguageOption languageOverride() const { return languageOverride_; }
  bool startMinimized() const { return startMinimized_; }
  bool launchAtLogin() const { return launchAtLogin_; }
  bool hasUpdater() const { return services_.updates != nullptr; }
  Date now() const;

  void setSelectedTab(MainWindowTab tab);
  /// Sets the option, then stores its override code and announces the change.
  void chooseLanguage(LanguageOption option);
  /// Writes the preference first, then the property.
  void chooseStartMinimized(bool on);
  /// A failed start of the runtime, shown on the connection tab.
  void setRuntimeError(std::optional<std::string> error);
  /// Sets the permission state (the permissions tab's refresh).
  void setPermissions(PermissionState state);

  /// Polls everything once; `done` runs when the refresh has landed.
  void refresh(std::function<void()> done = {});
  void refreshPairingQRCode(std::function<void()> done = {});
  void openPairingQRInBrowser(std::function<void()> done = {});
  /// Removes the device in the background (a store write), then refreshes;
  /// `done` runs when that has landed, or at once without a runtime.
  void removeDevice(const std::string& id, std::function<void()> done = {});
  void checkForUpdates();
  bool setLaunchAtLogin(bool enabled);
  bool openScreenRecordingSettings();
  bool openAccessibilitySettings();
  void openWebsite();
  void openSupport();
  void openOssLicenses();
  /// Re-reads the permission state in the background (the permissions tab).
  void refreshPermissions(std::function<void()> done = {});

  std::string siteLocale() const;

 Q_SIGNALS:
  void connectionChanged();
  void pairedDevicesChanged();
  void permissionsChanged();
  void updateInfoChanged();
  void lanPortChanged();
  void pairingQRChanged();
  void tailscaleStatusChanged();
  void selectedTabChanged();
  void languageOverrideChanged();
  void startMinimizedChanged();
  void launchAtLoginChanged();
  /// A refresh has landed (relative times shown may have moved on).
  void refreshed();

 private:
  std::shared_ptr<ShellRuntime> runtime() const;
  void setConnection(ConnectionSnapshot value);
  void setPairedDevices(std::vector<PairedDeviceRow> value);
  void setLanPort(int value);
  void setTailscaleStatus(TailscaleStatus value);
  void setLaunchAtLoginValue(bool value);
  void setQR(QImage image, std::optional<QString> error);
  void observeUpdates();
  /// Runs `work` in the background and `then` with its result here, unless
  /// the model is gone by then.
  template <typename T>
  void inBackground(std::function<T()> work, std::function<void(T)> then);

  Services services_;
  ConnectionSnapshot connection_ = ConnectionSnapshot::boot();
  std::vector<PairedDeviceRow> pairedDevices_;
  PermissionState permissions_;
  UpdateInfo updateInfo_;
  int lanPort_ = kDefaultLanPort;
  std::optional<std::string> runtimeError_;
  QImage pairingQRCode_;
  std::optional<QString> pairingQRError_;
  TailscaleStatus tailscaleStatus_ = TailscaleStatus::unknown();
  MainWindowTab selectedTab_ = MainWindowTab::connection;
  LanguageOption languageOverride_ = LanguageOption::system;
  bool startMinimized_ = false;
  bool launchAtLogin_ = false;
  QTimer refreshTimer_;            // the 2-second poll, never stopped
  PairingQRFetcher* fetcher_;      // owned through the QObject tree
};

}  // namespace qmz
