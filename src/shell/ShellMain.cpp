#include "shell/ShellMain.hpp"

#include <syslog.h>

#include <QApplication>

#include "shell/SingleInstance.hpp"
#include "shell/Theme.hpp"

namespace qmz {

int runShell(int argc, char** argv, ShellApp::Options options) {
  ::openlog("quillmere-host", LOG_PID, LOG_USER);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quillmere Host"));
  QApplication::setDesktopFileName(QStringLiteral("quillmere-host"));
  QApplication::setQuitOnLastWindowClosed(false);

  SingleInstance instance(SingleInstance::defaultSocketPath());
  if (instance.notifyRunningInstance()) return 0;

  registerBundledFonts();
  ShellApp shell(std::move(options));
  instance.listen([&shell] { shell.openMainWindow(); });
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &shell, [&shell] { shell.shutdown(); });
  shell.launch();
  return app.exec();
}

}  // namespace qmz
