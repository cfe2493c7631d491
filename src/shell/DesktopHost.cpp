#include "shell/DesktopHost.hpp"

#include <cstdlib>
#include <memory>

#include "host/HostPlatform.hpp"
#include "host/HostRuntime.hpp"
#include "runtime/ZiziZuvCoreResources.hpp"
#include "shell/Preferences.hpp"
#include "shell/ShellMain.hpp"
#include "shell/UpdateControllerAdapter.hpp"
#include "shell/UpdateMenuController.hpp"
#include "updater/ChangelogStore.hpp"
#include "updater/HostUpdaterConfiguration.hpp"

namespace qmz {
namespace {

/// The started runtime as the shell sees it.
class HostRuntimeAdapter final : public ShellRuntime {
 public:
  explicit HostRuntimeAdapter(std::unique_ptr<HostRuntime> runtime) : runtime_(std::move(runtime)) {}

  HostStatusSnapshot statusSnapshot() override { return runtime_->statusSnapshot(); }
  std::vector<PairedDevice> listPairedDevices() override { return runtime_->listPairedDevices(); }
  void removePairedDevice(const std::string& deviceID) override { runtime_->removePairedDevice(deviceID); }
  std::string localAPIToken() override { return runtime_->localAPIToken(); }
  int lanPort() override { return static_cast<int>(runtime_->lanPort()); }
  int aiPort() override { return runtime_->boundAiPort(); }
  void stop() { runtime_->stop(); }

 private:
  std::unique_ptr<HostRuntime> runtime_;
};

}  // namespace

bool desktopSessionAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  return platform != nullptr && platform[0] != '\0';
}

int runDesktopHost(int argc, char** argv, const HostProgramOptions& options) {
  ShellApp::Options shell;
  // One permission manager for the process: a capture confirmed by the
  // shell's check counts for the runtime too, and the other way round. The
  // shell has it from the start, so the tray shows the state before the
  // runtime runs.
  if (auto platform = HostPlatform::system(); platform.makePermissionManager) {
    shell.permissions = platform.makePermissionManager();
  }
  shell.startRuntime = [options, permissions = shell.permissions]() -> std::shared_ptr<ShellRuntime> {
    auto runtimeOptions = hostRuntimeOptions(options);
    if (permissions) runtimeOptions.platform.makePermissionManager = [permissions] { return permissions; };
    auto runtime = std::make_unique<HostRuntime>(options.environment(), std::move(runtimeOptions));
    runtime->start();
    return std::make_shared<HostRuntimeAdapter>(std::move(runtime));
  };
  shell.stopRuntime = [](std::shared_ptr<ShellRuntime> runtime) {
    if (auto* host = dynamic_cast<HostRuntimeAdapter*>(runtime.get())) host->stop();
  };
  // The updater exists when the host runs from an installed bundle.
  shell.updates = UpdateControllerAdapter::makeDefault(std::make_shared<HostUpdaterStrings>());
  auto preferences = Preferences::standardShared();
  auto releaseNotes = std::make_shared<ChangelogStore>(preferences, ZiziZuvCoreResources::bundle());
  shell.hasUnseenReleaseNotes = [releaseNotes] { return releaseNotes->hasUnseenVersion(); };
  shell.releaseNotes.versions = [releaseNotes] { return releaseNotes->versions(); };
  shell.releaseNotes.markLatestAsSeen = [releaseNotes] { releaseNotes->markLatestAsSeen(); };
  shell.preferences = preferences.get();
  shell.modelServices = MainWindowModel::Services::defaults();
  auto program = std::filesystem::read_symlink("/proc/self/exe");
  shell.modelServices.loginItem =
      std::make_shared<AutostartEntry>(AutostartEntry::forCurrentUser("quillmere-host", program));
  // The version the updater compares with, shown in the windows and the prompt.
  auto shown = shownVersion(HostUpdaterConfiguration::currentBundleURL(), hostProgramVersion(),
                            shell.modelServices.build);
  shell.modelServices.currentVersion = shown.version;
  shell.modelServices.build = shown.build;
  return runShell(argc, argv, std::move(shell), options.dataFolder());
}

}  // namespace qmz
