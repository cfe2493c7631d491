// The desktop program on a private X desktop with an XEmbed tray (trayer):
// the tray icon is embedded with a real geometry, start-minimised keeps the
// window closed while a tray exists, a second launch's reopen shows it
// centred frame and all, and Ctrl+Q typed into the open tray menu quits.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QScreen>
#include <iostream>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include "shell/MainWindow.hpp"
#include "shell/ShellApp.hpp"
#include "shell/ShellFakes.hpp"
#include "shell/ShellTestSupport.hpp"
#include "shell/SingleInstance.hpp"
#include "support/VirtualDesktop.hpp"

namespace qmz {
namespace {

TEST(ShellDesktop, TrayIconEmbedsAndReopenShowsTheWindow) {
  QMZ_REQUIRE_DESKTOP();
  if (QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty()) {
    GTEST_SKIP() << "trayer (an XEmbed tray) is not installed";
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  static int argc = 1;
  static char name[] = "qmz_shell_desktop_tests";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);

  // A panel of one solid colour: dark first, light later.
  auto startTray = [](QProcess& tray, const char* colour) {
    tray.start(QStringLiteral("trayer"),
               {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120", "--height", "24",
                "--SetDockType", "true", "--transparent", "true", "--alpha", "0", "--tint", colour});
    return tray.waitForStarted(5000);
  };
  QProcess tray;
  ASSERT_TRUE(startTray(tray, "0x202020"));
  ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));

  test::ScopedShellL10n l10n;
  l10n.preferences().setBool(MainWindowModel::kStartMinimizedKey, true);
  auto runtime = std::make_shared<test::FakeShellRuntime>();
  ShellApp::Options options;
  options.startRuntime = [runtime] { return runtime; };
  options.permissions = std::make_shared<PermissionManager>(std::make_shared<test::FakePermissionProbe>());
  options.inventory = [] { return std::optional<NetworkInfo::PairingEndpointInventory>(); };
  options.preferences = &l10n.preferences();
  options.modelServices.inventory = options.inventory;
  options.modelServices.tailscaleProbe = [] { return TailscaleStatus::unknown(); };
  options.modelServices.loginItem = std::make_shared<test::FakeLoginItem>();
  {
    ShellApp shell(options);
    shell.launch();
    ASSERT_NE(shell.trayIcon(), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shell.trayIcon()->geometry().isEmpty(); }, 10000))
        << "the tray icon was not embedded";
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell.runtime() != nullptr; }, 5000));
    EXPECT_EQ(MainWindowController::shared().window(), nullptr);  // start minimised, tray present

    // The neutral "Ready" glyph, as the screen shows it on the dark panel and
    // then on a light one: enough of its pixels stand out from the panel
    // (the panel's colour is read beside the icon).
    auto luminance = [](QRgb c) { return 0.299 * qRed(c) + 0.587 * qGreen(c) + 0.114 * qBlue(c); };
    struct Seen {
      double panel = -1;
      int standingOut = 0;
    };
    auto look = [&] {
      Seen seen;
      const QRect icon = shell.trayIcon()->geometry();
      if (icon.isEmpty()) return seen;
      QImage shot = QGuiApplication::primaryScreen()
                        ->grabWindow(0, icon.x() - 4, icon.y(), icon.width() + 4, icon.height())
                        .toImage();
      seen.panel = luminance(shot.pixel(1, shot.height() / 2));
      for (int y = 0; y < shot.height(); ++y) {
        for (int x = 4; x < shot.width(); ++x) {
          if (std::abs(luminance(shot.pixel(x, y)) - seen.panel) >= 100) ++seen.standingOut;
        }
      }
      return seen;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.presentation().statusTitle == "Ready"; }, 5000));
    for (auto [colour, dark] : {std::pair{"0x202020", true}, std::pair{"0xececec", false}}) {
      if (!dark) {
        tray.kill();
        tray.waitForFinished(3000);
        ASSERT_TRUE(startTray(tray, colour));
      }
      Seen seen;
      EXPECT_TRUE(QTest::qWaitFor([&] {
        seen = look();
        return seen.panel >= 0 && (dark ? seen.panel < 64 : seen.panel > 192) && seen.standingOut >= 40;
      }, 10000)) << (dark ? "dark" : "light") << " panel (luminance " << seen.panel << "): " << seen.standingOut
                 << " pixels stand out";
    }

    QString socket = QString::fromStdString((l10n.folder() / "shell.sock").string());
    SingleInstance first(socket);
    ASSERT_TRUE(first.listen([&] { shell.openMainWindow(); }));
    SingleInstance second(socket);
    QTimer::singleShot(0, [&] { second.notifyRunningInstance(); });
    ASSERT_TRUE(QTest::qWaitFor([] {
      auto* w = MainWindowController::shared().window();
      return w != nullptr && w->isVisible();
    }, 5000));

    // Centred with the frame the window manager drew around it.
    QWidget* window = MainWindowController::shared().window();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    auto centred = [&] {
      const QRect frame = window->frameGeometry();
      const QPoint wanted(area.left() + (area.width() - frame.width()) / 2,
                          area.top() + (area.height() - frame.height()) / 2);
      return frame.size() != window->size() && (frame.topLeft() - wanted).manhattanLength() <= 1;
    };
    EXPECT_TRUE(QTest::qWaitFor(centred, 5000))
        << "frame at " << window->frameGeometry().x() << "," << window->frameGeometry().y() << " size "
        << window->frameGeometry().width() << "x" << window->frameGeometry().height();

    // Ctrl+Q typed while the tray's menu is open quits, as choosing Quit does.
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
      std::cerr << "xdotool is not installed: Ctrl+Q in the open tray menu is not tried\n";
    } else {
      window->hide();
      const QPoint icon = shell.trayIcon()->geometry().center();
      QProcess::execute(QStringLiteral("xdotool"),
                        {"mousemove", "--sync", QString::number(icon.x()), QString::number(icon.y()), "click", "1"});
      ASSERT_TRUE(QTest::qWaitFor([&] { return shell.statusMenu()->isVisible(); }, 5000))
          << "a click on the tray icon did not open its menu";
      QTimer::singleShot(0, [] { QProcess::execute(QStringLiteral("xdotool"), {"key", "ctrl+q"}); });
      QTimer::singleShot(10000, [] { QCoreApplication::exit(7); });
      EXPECT_EQ(QCoreApplication::exec(), 0) << "Ctrl+Q in the open tray menu did not quit";
    }
    shell.shutdown();
    MainWindowController::shared().reset();
  }
  tray.kill();
  tray.waitForFinished(3000);
}

}  // namespace
}  // namespace qmz
