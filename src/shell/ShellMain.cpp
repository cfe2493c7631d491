#include "shell/ShellMain.hpp"

#include <syslog.h>

#include <QApplication>
#include <QMetaObject>
#include <cstdio>
#include <memory>

#include "base/DataFolderLock.hpp"
#include "base/LogText.hpp"
#include "base/StartedNotice.hpp"
#include "base/StopSignals.hpp"
#include "shell/SingleInstance.hpp"
#include "shell/Theme.hpp"

namespace qmz {
namespace {

/// The stop signals (SIGINT, SIGTERM, SIGHUP) end the event loop normally,
/// so the runtime is stopped on the way out. (Every quit uses exit(): quit()
/// asks each window to close first, and ours hide instead, which would
/// cancel it.) The stop
/// signals' thread takes them, also one that came while the program
/// started; the action is gone when the returned guard goes.
std::shared_ptr<void> quitOnSignals(QApplication& app) {
  auto& stops = StopSignals::process();
  stops.watch();
  // Before the other actions: the quit is queued ahead of whatever a start
  // that ends at the signal posts.
  const auto handle = stops.onStop(
      [&app] { QMetaObject::invokeMethod(&app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection); },
      /*first=*/true);
  return std::shared_ptr<void>(nullptr, [handle](void*) { StopSignals::process().remove(handle); });
}

}  // namespace

int runShell(int argc, char** argv, ShellApp::Options options, std::optional<std::filesystem::path> dataFolder,
             std::function<void()> applicationCreated) {
  ::openlog("quillmere-host", LOG_PID, LOG_USER);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quillmere Host"));
  QApplication::setDesktopFileName(QStringLiteral("quillmere-host"));
  QApplication::setQuitOnLastWindowClosed(false);
  if (applicationCreated) applicationCreated();
  const auto quitting = quitOnSignals(app);

  SingleInstance instance(SingleInstance::defaultSocketPath());
  if (instance.notifyRunningInstance()) return 0;

  // After the check above, so a second launch beside a running tray still
  // only brings its window back; a host without a tray, or one of another
  // desktop session, holding the folder refuses this one. Released after
  // `shell`, which stops the runtime.
  std::unique_ptr<DataFolderLock> lock;
  if (dataFolder) {
    try {
      lock = std::make_unique<DataFolderLock>(*dataFolder);
    } catch (const DataFolderLockError& error) {
      writeLogLine(std::string("ZiziZuv failed: ") + error.what());
      return 1;
    }
  }

  registerBundledFonts();
  // Stopped before anything was started: nothing to stop, and as orderly as
  // any other stop (the caller says so).
  if (StopSignals::process().requested()) return 0;
  ShellApp shell(std::move(options));
  instance.listen([&shell] { shell.openMainWindow(); });
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &shell, [&shell] { shell.shutdown(); });
  // Both servers listen and the tray program runs: an update's swap may
  // keep this release.
  QObject::connect(&shell, &ShellApp::runtimeStarted, &shell, [] { announceServing(); });
  shell.launch();
  return app.exec();
}

}  // namespace qmz
