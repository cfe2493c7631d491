#include "shell/DesktopHost.hpp"

#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/LogText.hpp"
#include "base/RunWithin.hpp"
#include "base/StopSignals.hpp"
#include "desktop/XConnection.hpp"
#include "host/HostPlatform.hpp"
#include "host/HostRuntime.hpp"
#include "host/ProgramFiles.hpp"
#include "runtime/ZiziZuvCoreResources.hpp"
#include "shell/HostAppL10n.hpp"
#include "shell/Preferences.hpp"
#include "shell/ShellMain.hpp"
#include "shell/UpdateControllerAdapter.hpp"
#include "shell/UpdateMenuController.hpp"
#include "updater/ChangelogStore.hpp"
#include "updater/HostUpdaterConfiguration.hpp"

namespace qmz {
namespace {

/// Set once "[Host] stopped" is said.
std::atomic<bool> saidStopped{false};

/// The started runtime as the shell sees it. stop() ends it for good: the
/// runtime is destroyed there, on the stopping thread, so every thread it
/// started has ended when the stop returns, whoever still holds this
/// adapter; the facade then answers as a host that is not running.
class HostRuntimeAdapter final : public ShellRuntime {
 public:
  explicit HostRuntimeAdapter(std::unique_ptr<HostRuntime> runtime)
      : destroyed_(std::make_shared<std::promise<void>>()),
        runtime_(runtime.release(), [destroyed = destroyed_](HostRuntime* host) {
          delete host;
          destroyed->set_value();
        }),
        // Typing ends at a stop signal, first of all, before the event loop
        // has even heard of it.
        endTyping_(StopSignals::process().onStop(endCommandsAtOnce(runtime_), /*first=*/true)) {}

  HostStatusSnapshot statusSnapshot() override {
    auto runtime = current();
    return runtime ? runtime->statusSnapshot() : HostStatusSnapshot{};
  }
  std::vector<PairedDevice> listPairedDevices() override {
    auto runtime = current();
    return runtime ? runtime->listPairedDevices() : std::vector<PairedDevice>{};
  }
  void removePairedDevice(const std::string& deviceID) override {
    if (auto runtime = current()) runtime->removePairedDevice(deviceID);
  }
  std::string localAPIToken() override {
    auto runtime = current();
    return runtime ? runtime->localAPIToken() : std::string();
  }
  int lanPort() override {
    auto runtime = current();
    return runtime ? static_cast<int>(runtime->lanPort()) : 0;
  }
  int aiPort() override {
    auto runtime = current();
    return runtime ? runtime->boundAiPort() : 0;
  }
  void stop() {
    std::shared_ptr<HostRuntime> runtime;
    {
      std::lock_guard lock(mutex_);
      runtime = std::move(runtime_);
      runtime_.reset();
    }
    if (!runtime) return;
    StopSignals::process().remove(endTyping_);
    runtime->stop();
    // A facade call under way holds its own reference and the last one
    // out destroys the runtime; wait for that rather than let the runtime's
    // threads outlive the stop.
    runtime.reset();
    destroyed_->get_future().wait();
    saidStopped.store(true);
    std::printf("[Host] stopped\n");
    std::fflush(stdout);
  }

 private:
  std::shared_ptr<HostRuntime> current() {
    std::lock_guard lock(mutex_);
    return runtime_;
  }

  std::shared_ptr<std::promise<void>> destroyed_;  // set once the runtime is destroyed
  std::mutex mutex_;                               // guards runtime_
  std::shared_ptr<HostRuntime> runtime_;           // null once stopped
  std::uint64_t endTyping_;                        // the stop signal's action
};

std::string displayName() {
  const char* value = std::getenv("DISPLAY");
  return value != nullptr ? value : "";
}

/// The runtime while it runs, for a stop on an exit nobody planned.
std::mutex liveRuntimeMutex;
std::weak_ptr<HostRuntimeAdapter> liveRuntime;  // guarded by liveRuntimeMutex

/// The display whose server went away first, once.
std::mutex lostDisplayMutex;
std::optional<std::string> lostDisplay;  // guarded by lostDisplayMutex

/// How long the stop after a lost display may take.
constexpr std::chrono::seconds lostDisplayStopLimit = kHostStopLimit;

/// How long a quit waits for a start under way before it gives up on it (a
/// start waiting on an X server that answers nobody returns at once once
/// the stop has given up on that server).
constexpr std::chrono::milliseconds startGiveUpLimit{1500};

/// The runtime's start: whether one is under way, and what it does now.
std::mutex startMutex;
std::condition_variable startEnded;
bool starting = false;                  // guarded by startMutex
std::string startStep = "the runtime";  // guarded by startMutex

std::string currentStartStep() {
  std::lock_guard lock(startMutex);
  return startStep;
}

void sayDisplayIsGone(const std::string& display) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  writeLogLine("[Host] the X display " + display + " is gone; stopping");
}

/// Stops the runtime in order, then ends the process with status 1: the
/// X server of the desktop went away and the host goes with it. Runs on the
/// main thread, where the toolkit found its connection broken and is about
/// to end the process itself, straight from its event loop; the runtime's
/// threads must not race the libraries' exit-time teardown that would run.
[[noreturn]] void stopForLostDisplay() {
  // A stop that gave up on an X server that answered nobody cut the
  // toolkit's connection itself: the program stops as asked, status 0.
  const bool asked = StopSignals::process().requested() && xServersAbandoned();
  if (!asked) {
    std::optional<std::string> display;
    {
      std::lock_guard lock(lostDisplayMutex);
      if (!lostDisplay) lostDisplay = displayName();
      display = lostDisplay;
    }
    sayDisplayIsGone(*display);
  } else {
    // A start under way returns at once now that nothing waits on X; one
    // that still waits on something else is given up on.
    std::unique_lock lock(startMutex);
    if (!startEnded.wait_for(lock, startGiveUpLimit, [] { return !starting; })) {
      const std::string step = startStep;
      lock.unlock();
      endGivenUpStart(step);
    }
  }
  std::shared_ptr<HostRuntimeAdapter> runtime;
  {
    std::lock_guard lock(liveRuntimeMutex);
    runtime = liveRuntime.lock();
    liveRuntime.reset();
  }
  // Bounded like a quit's stop: past the limit the exit check names the
  // threads left and ends the process without teardown.
  if (runtime && !runWithin(lostDisplayStopLimit, "qmz.shell.stop", [runtime]() mutable {
        runtime->stop();
        runtime.reset();
      })) {
    std::printf("[Host] the stop did not finish in time\n");
  }
  runtime.reset();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(finishHostProgram(asked ? 0 : 1));
}

QtMessageHandler toolkitMessages = nullptr;  // the handler ours passes every message on to

/// Watches the toolkit's messages for the one it writes just before it
/// ends the process on a broken X connection.
void watchToolkitMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (toolkitMessages != nullptr) toolkitMessages(type, context, message);
  // The toolkit gives up when a stop cut its connection while it was still
  // connecting to an X server that answers nobody: nothing was started yet.
  if (type == QtFatalMsg && StopSignals::process().requested() && xServersAbandoned()) {
    std::printf("[Host] stopped\n");
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(finishHostProgram(0));
  }
  // Only the main thread's: there the toolkit ends the process next.
  auto* app = QCoreApplication::instance();
  if (type == QtWarningMsg && message.startsWith(QStringLiteral("The X11 connection broke")) && app != nullptr &&
      QThread::currentThread() == app->thread()) {
    stopForLostDisplay();
  }
}

}  // namespace

std::optional<std::string> desktopUnavailableReason() {
  // The host is an X11 program: whatever toolkit platform the environment
  // names (a Wayland session's "wayland;xcb", offscreen), the tray and the
  // windows need an X display, as the screen and the input do.
  const std::string display = displayName();
  if (display.empty()) return "no X display is set (DISPLAY is empty)";
  try {
    XConnection probe(display);
    return std::nullopt;
  } catch (const DesktopError&) {
    return "cannot open the X display " + display;
  }
}

bool desktopSessionAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  return platform != nullptr && platform[0] != '\0';
}

int runDesktopHost(int argc, char** argv, const HostProgramOptions& options) {
  // The windows' texts, fonts and symbols: without them there is no tray
  // program to show, and saying where they were looked for beats a crash.
  if (!ZiziZuvAppResources::location()) {
    writeLogLine("[Host] " + ZiziZuvAppResources::missingLine());
    return 1;
  }
  // The windows go where the screen is shared from: the X display. Another
  // platform named in the environment would end the toolkit at start (one
  // that is not there) or draw where nobody sees it.
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  // The host ends with its display: a lost X server quits in order, with
  // status 1.
  setDisplayLostHandler([](const std::string& display) {
    {
      std::lock_guard lock(lostDisplayMutex);
      if (lostDisplay) return;
      lostDisplay = display;
    }
    postToMainThread([display] {
      sayDisplayIsGone(display);
      QCoreApplication::exit(1);
    });
  });
  toolkitMessages = qInstallMessageHandler(watchToolkitMessages);

  ShellApp::Options shell;
  // One permission manager for the process: a capture confirmed by the
  // shell's check counts for the runtime too, and the other way round. The
  // shell has it from the start, so the tray shows the state before the
  // runtime runs.
  if (auto platform = HostPlatform::system(); platform.makePermissionManager) {
    shell.permissions = platform.makePermissionManager();
  }
  shell.startRuntime = [options, permissions = shell.permissions]() -> std::shared_ptr<ShellRuntime> {
    {
      std::lock_guard lock(startMutex);
      starting = true;
    }
    struct StartEnds {
      ~StartEnds() {
        {
          std::lock_guard lock(startMutex);
          starting = false;
        }
        startEnded.notify_all();
      }
    } startEnds;
    auto runtimeOptions = hostRuntimeOptions(options);
    if (permissions) runtimeOptions.platform.makePermissionManager = [permissions] { return permissions; };
    runtimeOptions.progress = startProgress([](const std::string& step) {
      std::lock_guard lock(startMutex);
      startStep = step;
    });
    auto runtime = std::make_unique<HostRuntime>(options.environment(), std::move(runtimeOptions));
    runtime->start();
    auto adapter = std::make_shared<HostRuntimeAdapter>(std::move(runtime));
    std::lock_guard lock(liveRuntimeMutex);
    liveRuntime = adapter;
    return adapter;
  };
  // A stop while the start still waits: it gets a moment to return, and is
  // then given up on with a line naming what it waited on.
  shell.startWait = startGiveUpLimit;
  shell.startGivenUp = [] { endGivenUpStart(currentStartStep()); };
  // The stop signal's watch gives up on an X server that cannot serve
  // before this limit, so a stop ends within it.
  shell.stopWait = kHostStopLimit;
  shell.stopRuntime = [](std::shared_ptr<ShellRuntime> runtime) {
    auto* host = dynamic_cast<HostRuntimeAdapter*>(runtime.get());
    if (host == nullptr) return;
    {
      std::lock_guard lock(liveRuntimeMutex);
      liveRuntime.reset();
    }
    host->stop();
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
  // A login starts what users run: the launcher beside this program.
  auto program = std::filesystem::read_symlink("/proc/self/exe");
  if (auto launcher = program.parent_path() / kLauncherFileName; ::access(launcher.c_str(), X_OK) == 0) {
    program = launcher;
  }
  shell.modelServices.loginItem =
      std::make_shared<AutostartEntry>(AutostartEntry::forCurrentUser("quillmere-host", program));
  // The version the updater compares with, shown in the windows and the prompt.
  auto shown = shownVersion(HostUpdaterConfiguration::currentBundleURL(), hostProgramVersion(),
                            shell.modelServices.build);
  shell.modelServices.currentVersion = shown.version;
  shell.modelServices.build = shown.build;
  // The toolkit's own X connection: when its server goes, the program stops
  // in order from there too, rather than Xlib ending it without a word.
  auto watchToolkitConnection = [] {
    if (auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>(); x11 != nullptr) {
      stopOnLossOf(x11->display(), [] { stopForLostDisplay(); });
    }
  };
  const int status = runShell(argc, argv, std::move(shell), options.dataFolder(), watchToolkitConnection);
  // A stop that came during the start ended it before it had a runtime to stop.
  if (StopSignals::process().requested() && !saidStopped.load()) {
    std::printf("[Host] stopped\n");
    std::fflush(stdout);
  }
  return status;
}

}  // namespace qmz
