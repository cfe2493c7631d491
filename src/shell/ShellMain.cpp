#include "shell/ShellMain.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <memory>

#include "base/DataFolderLock.hpp"
#include "base/LogText.hpp"
#include "base/StartedNotice.hpp"
#include "shell/SingleInstance.hpp"
#include "shell/Theme.hpp"

namespace qmz {
namespace {

int signalPipe[2] = {-1, -1};
volatile sig_atomic_t quitSignalled = 0;  // a stop was asked for

void onQuitSignal(int) {
  quitSignalled = 1;
  char byte = 1;
  [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

/// SIGINT and SIGTERM end the event loop normally, so the runtime is stopped
/// on the way out. (Every quit uses exit(): quit() asks each window to
/// close first, and ours hide instead, which would cancel it.) One that came
/// earlier, while the program started with both blocked, arrives now.
void quitOnSignals(QApplication& app) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
    // No way to hear of them in the event loop: they end the program as
    // they would any other.
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    return;
  }
  ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
    char byte;
    [[maybe_unused]] auto got = ::read(signalPipe[0], &byte, 1);
    QCoreApplication::exit(0);
  });
  struct sigaction action {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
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
  quitOnSignals(app);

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
  // any other stop.
  if (quitSignalled) {
    std::printf("[Host] stopped\n");
    std::fflush(stdout);
    return 0;
  }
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
