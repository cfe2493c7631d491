// The desktop program on a private X desktop with an XEmbed tray (trayer):
// the tray icon is embedded with a real geometry, start-minimised keeps the
// window closed while a tray exists, a second launch's reopen shows it
// centred frame and all, and Ctrl+Q typed into the open tray menu quits; a
// tray started after the program gets the icon too; a tray that goes away
// leaves the window minimised within reach; "Open" brings the window
// back shown and active whatever the window manager did to it, centred when
// the user sees it for the first time; unseen release
// notes open in front of the main window.

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>
#include <QMenu>
#include <QScreen>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>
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

// Xlib last: its macros (None, Bool, …) clash with the toolkit's names.
#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status
#undef CursorShape
#undef KeyPress
#undef KeyRelease
#undef FocusIn
#undef FocusOut
#undef Expose

namespace qmz {
namespace {

/// The program's Qt application on the private desktop, made on first use
/// (after the desktop is up) and ended before the desktop stops.
class DesktopApplication : public ::testing::Environment {
 public:
  static QApplication& get() {
    if (!app_) {
      qputenv("QT_QPA_PLATFORM", "xcb");
      static int argc = 1;
      static char name[] = "qmz_shell_desktop_tests";
      static char* argv[] = {name, nullptr};
      app_ = std::make_unique<QApplication>(argc, argv);
      QApplication::setQuitOnLastWindowClosed(false);
    }
    return *app_;
  }
  void TearDown() override {
    MainWindowController::shared().reset();
    app_.reset();
  }

 private:
  static inline std::unique_ptr<QApplication> app_;
};

const auto* const kDesktopApplication = ::testing::AddGlobalTestEnvironment(new DesktopApplication);

/// An XEmbed tray (trayer): a panel of one solid colour at the top right.
bool startTray(QProcess& tray, const char* colour) {
  tray.start(QStringLiteral("trayer"),
             {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120", "--height", "24",
              "--SetDockType", "true", "--transparent", "true", "--alpha", "0", "--tint", colour});
  return tray.waitForStarted(test::kPatienceMs);
}

/// A tray started, and there for the program to find.
::testing::AssertionResult trayRuns(QProcess& tray, const char* colour) {
  if (!startTray(tray, colour)) return ::testing::AssertionFailure() << "trayer did not start";
  if (!QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, test::kPatienceMs)) {
    return ::testing::AssertionFailure() << "trayer started, but no tray is there";
  }
  return ::testing::AssertionSuccess();
}

void stopTray(QProcess& tray) {
  tray.kill();
  tray.waitForFinished(test::kPatienceMs);
}

/// The icon as the screen shows it: the panel's luminance beside the icon,
/// and how many of the icon's pixels stand out from it.
struct TraySight {
  double panel = -1;
  int standingOut = 0;
};

TraySight lookAt(QSystemTrayIcon* icon) {
  auto luminance = [](QRgb c) { return 0.299 * qRed(c) + 0.587 * qGreen(c) + 0.114 * qBlue(c); };
  TraySight seen;
  const QRect area = icon != nullptr ? icon->geometry() : QRect();
  if (area.isEmpty()) return seen;
  QImage shot =
      QGuiApplication::primaryScreen()->grabWindow(0, area.x() - 4, area.y(), area.width() + 4, area.height()).toImage();
  seen.panel = luminance(shot.pixel(1, shot.height() / 2));
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 4; x < shot.width(); ++x) {
      if (std::abs(luminance(shot.pixel(x, y)) - seen.panel) >= 100) ++seen.standingOut;
    }
  }
  return seen;
}

/// Waits until the icon is drawn in a tray whose panel is dark or light.
::testing::AssertionResult iconShows(ShellApp& shell, bool darkPanel) {
  TraySight seen;
  const bool shown = QTest::qWaitFor([&] {
    seen = lookAt(shell.trayIcon());
    return seen.panel >= 0 && (darkPanel ? seen.panel < 64 : seen.panel > 192) && seen.standingOut >= 40;
  }, test::kPatienceMs);
  if (shown) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << (darkPanel ? "dark" : "light") << " panel (luminance " << seen.panel
                                       << "): " << seen.standingOut << " pixels stand out";
}

ShellApp::Options desktopOptions(test::ScopedShellL10n& l10n) {
  auto runtime = std::make_shared<test::FakeShellRuntime>();
  ShellApp::Options options;
  options.startRuntime = [runtime] { return runtime; };
  options.permissions = std::make_shared<PermissionManager>(std::make_shared<test::FakePermissionProbe>());
  options.inventory = [] { return std::optional<NetworkInfo::PairingEndpointInventory>(); };
  options.preferences = &l10n.preferences();
  options.modelServices.inventory = options.inventory;
  options.modelServices.tailscaleProbe = [] { return TailscaleStatus::unknown(); };
  options.modelServices.loginItem = std::make_shared<test::FakeLoginItem>();
  return options;
}

#define QMZ_REQUIRE_TRAYER()                                                      \
  do {                                                                           \
    if (QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty()) {    \
      GTEST_SKIP() << "trayer (an XEmbed tray) is not installed";                \
    }                                                                            \
  } while (false)

/// What drives and reads the window manager as a user's clicks would.
#define QMZ_REQUIRE_WINDOW_TOOLS()                                                       \
  do {                                                                                  \
    for (const char* tool : {"xdotool", "xprop", "xwininfo"}) {                         \
      if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {         \
        GTEST_SKIP() << tool << " is not installed";                                    \
      }                                                                                 \
    }                                                                                   \
  } while (false)

/// Centred on the screen's free area with the frame the window manager drew
/// around it.
::testing::AssertionResult centredWithItsFrame(QWidget* window) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  auto centred = [&] {
    const QRect frame = window->frameGeometry();
    const QPoint wanted(area.left() + (area.width() - frame.width()) / 2,
                        area.top() + (area.height() - frame.height()) / 2);
    return frame.size() != window->size() && (frame.topLeft() - wanted).manhattanLength() <= 1;
  };
  if (QTest::qWaitFor(centred, test::kPatienceMs)) return ::testing::AssertionSuccess();
  const QRect frame = window->frameGeometry();
  return ::testing::AssertionFailure() << "frame at " << frame.x() << "," << frame.y() << " size " << frame.width()
                                       << "x" << frame.height() << ", window " << window->width() << "x"
                                       << window->height() << ", free area " << area.x() << "," << area.y() << " "
                                       << area.width() << "x" << area.height();
}

TEST(ShellDesktop, TrayIconEmbedsAndReopenShowsTheWindow) {
  QMZ_REQUIRE_DESKTOP();
  QMZ_REQUIRE_TRAYER();
  DesktopApplication::get();

  // A panel of one solid colour: dark first, light later.
  QProcess tray;
  ASSERT_TRUE(trayRuns(tray, "0x202020"));

  test::ScopedShellL10n l10n;
  l10n.preferences().setBool(MainWindowModel::kStartMinimizedKey, true);
  ShellApp::Options options = desktopOptions(l10n);
  {
    ShellApp shell(options);
    shell.launch();
    ASSERT_NE(shell.trayIcon(), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shell.trayIcon()->geometry().isEmpty(); }, test::kPatienceMs))
        << "the tray icon was not embedded";
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell.runtime() != nullptr; }, test::kPatienceMs));
    EXPECT_EQ(MainWindowController::shared().window(), nullptr);  // start minimised, tray present

    // The neutral "Ready" glyph, as the screen shows it on the dark panel and
    // then on a light one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.presentation().statusTitle == "Ready"; }, test::kPatienceMs));
    EXPECT_TRUE(iconShows(shell, true));
    stopTray(tray);
    ASSERT_TRUE(startTray(tray, "0xececec"));
    EXPECT_TRUE(iconShows(shell, false));

    QString socket = QString::fromStdString((l10n.folder() / "shell.sock").string());
    SingleInstance first(socket);
    ASSERT_TRUE(first.listen([&] { shell.openMainWindow(); }));
    SingleInstance second(socket);
    QTimer::singleShot(0, [&] { second.notifyRunningInstance(); });
    ASSERT_TRUE(QTest::qWaitFor([] {
      auto* w = MainWindowController::shared().window();
      return w != nullptr && w->isVisible();
    }, test::kPatienceMs));

    QWidget* window = MainWindowController::shared().window();
    EXPECT_TRUE(centredWithItsFrame(window));

    // Ctrl+Q typed while the tray's menu is open quits, as choosing Quit does.
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
      std::cerr << "xdotool is not installed: Ctrl+Q in the open tray menu is not tried\n";
    } else {
      window->hide();
      const QPoint icon = shell.trayIcon()->geometry().center();
      QProcess::execute(QStringLiteral("xdotool"),
                        {"mousemove", "--sync", QString::number(icon.x()), QString::number(icon.y()), "click", "1"});
      ASSERT_TRUE(QTest::qWaitFor([&] { return shell.statusMenu()->isVisible(); }, test::kPatienceMs))
          << "a click on the tray icon did not open its menu";
      QTimer::singleShot(0, [] { QProcess::execute(QStringLiteral("xdotool"), {"key", "ctrl+q"}); });
      QTimer::singleShot(test::kPatienceMs, [] { QCoreApplication::exit(7); });  // a deadline only
      EXPECT_EQ(QCoreApplication::exec(), 0) << "Ctrl+Q in the open tray menu did not quit";
    }
    shell.shutdown();
    MainWindowController::shared().reset();
  }
  stopTray(tray);
}

// At login the program often starts before the panel's tray: the icon
// appears when the tray does, and again when the tray comes back; while no
// tray exists, closing the main window leaves it within reach (minimised).
TEST(ShellDesktop, ATrayStartedAfterTheProgramGetsTheIcon) {
  QMZ_REQUIRE_DESKTOP();
  QMZ_REQUIRE_TRAYER();
  DesktopApplication::get();
  ASSERT_TRUE(QTest::qWaitFor([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, test::kPatienceMs))
      << "a tray is still there from before";

  test::ScopedShellL10n l10n;
  ShellApp::Options options = desktopOptions(l10n);
  options.trayWatchInterval = std::chrono::milliseconds(100);
  QProcess tray;
  {
    ShellApp shell(options);
    shell.launch();
    EXPECT_EQ(shell.trayIcon(), nullptr);
    QWidget* window = MainWindowController::shared().window();
    ASSERT_NE(window, nullptr) << "without a tray the window opens";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, test::kPatienceMs));
    window->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->isMinimized(); }, test::kPatienceMs));
    EXPECT_TRUE(window->isVisible()) << "closed without a tray, the window was hidden for good";

    ASSERT_TRUE(startTray(tray, "0x202020"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.trayIcon() != nullptr; }, test::kPatienceMs)) << "no icon for the tray";
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.presentation().statusTitle == "Ready"; }, test::kPatienceMs));
    EXPECT_TRUE(iconShows(shell, true));
    shell.openMainWindow();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isMinimized(); }, test::kPatienceMs));
    window->close();  // the tray leads back to it now
    EXPECT_FALSE(window->isVisible());

    // The tray goes away: the hidden window comes back, minimised; and the
    // icon returns with the tray.
    stopTray(tray);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->isVisible() && window->isMinimized(); }, test::kPatienceMs));
    ASSERT_TRUE(startTray(tray, "0xececec"));
    EXPECT_TRUE(iconShows(shell, false));
    shell.shutdown();
    MainWindowController::shared().reset();
  }
  stopTray(tray);
}

/// What the window manager and the X server say of a window, whatever the
/// toolkit believes: its ICCCM state ("Normal", "Iconic", or "" when it has
/// none, withdrawn), whether it is mapped, and whether it is the active one.
struct SeenWindow {
  std::string wmState;
  bool viewable = false;
  bool active = false;
};

/// A tool's standard output once it ended; a hung one is killed at the
/// deadline, which only catches a hang.
std::string runAndRead(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForFinished(test::kPatienceMs)) {
    process.kill();
    process.waitForFinished(test::kPatienceMs);
    return {};
  }
  return process.readAllStandardOutput().toStdString();
}

SeenWindow seeWindow(QWidget* window) {
  SeenWindow seen;
  const QString id = QString::number(window->winId());
  const std::string state = runAndRead(QStringLiteral("xprop"), {"-id", id, "WM_STATE"});
  if (auto at = state.find("window state: "); at != std::string::npos) {
    seen.wmState = state.substr(at + 14, state.find_first_of("\r\n", at) - at - 14);
  }
  seen.viewable = runAndRead(QStringLiteral("xwininfo"), {"-id", id}).find("IsViewable") != std::string::npos;
  seen.active = runAndRead(QStringLiteral("xdotool"), {"getactivewindow"}) == id.toStdString() + "\n";
  return seen;
}

::testing::AssertionResult shownRaisedAndActive(QWidget* window) {
  SeenWindow seen;
  if (QTest::qWaitFor([&] {
        seen = seeWindow(window);
        return seen.wmState == "Normal" && seen.viewable && seen.active && window->isVisible() &&
               !window->isMinimized();
      }, test::kPatienceMs)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "window manager state \"" << seen.wmState << "\", "
                                       << (seen.viewable ? "mapped" : "not mapped") << ", "
                                       << (seen.active ? "active" : "not active") << "; the toolkit thinks it "
                                       << (window->isVisible() ? "visible" : "hidden")
                                       << (window->isMinimized() ? " and minimised" : "");
}

::testing::AssertionResult windowManagerSays(QWidget* window, const std::string& wmState) {
  SeenWindow seen;
  if (QTest::qWaitFor([&] { return (seen = seeWindow(window)).wmState == wmState; }, test::kPatienceMs)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "window manager state \"" << seen.wmState << "\", wanted \"" << wmState
                                       << "\"";
}

/// A close through the window manager, as its title-bar button or a
/// taskbar's "Close" asks for it (_NET_CLOSE_WINDOW): the window manager
/// sends the window its WM_DELETE_WINDOW. Alt+F4 typed through XTEST was at
/// times never turned into that request by a window manager under load.
void askWindowManagerToClose(QWidget* window) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(window->winId());
  event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // from a pager or taskbar, as a user's click
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XCloseDisplay(display);  // flushes
}

/// Runs xdotool to its end (its --sync waits have no limit of their own).
void xdotool(const QStringList& arguments) { runAndRead(QStringLiteral("xdotool"), arguments); }

// Whatever the window went through — minimised while no tray was there,
// restored by the window manager (a taskbar click), closed into the tray —
// "Open" and a second launch bring it back shown, on top and active.
TEST(ShellDesktop, OpenAlwaysShowsTheWindowWhateverHappenedToItBefore) {
  QMZ_REQUIRE_DESKTOP();
  QMZ_REQUIRE_TRAYER();
  QMZ_REQUIRE_WINDOW_TOOLS();
  DesktopApplication::get();
  QProcess tray;
  ASSERT_TRUE(trayRuns(tray, "0x202020"));

  test::ScopedShellL10n l10n;
  ShellApp::Options options = desktopOptions(l10n);
  options.trayWatchInterval = std::chrono::milliseconds(100);
  {
    ShellApp shell(options);
    shell.launch();
    QWidget* window = MainWindowController::shared().window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(shownRaisedAndActive(window));
    const QString id = QString::number(window->winId());
    auto closeAsTheUserDoes = [&] { askWindowManagerToClose(window); };

    SingleInstance first(QString::fromStdString((l10n.folder() / "shell.sock").string()));
    ASSERT_TRUE(first.listen([&] { shell.openMainWindow(); }));
    const std::vector<std::pair<std::string, std::function<void()>>> openings = {
        {"Open in the tray menu", [&] { shell.openItem()->trigger(); }},
        {"a second launch", [&] {
           SingleInstance second(QString::fromStdString((l10n.folder() / "shell.sock").string()));
           second.notifyRunningInstance();
         }},
    };
    for (const auto& [name, open] : openings) {
      SCOPED_TRACE(name);
      // No tray: closing minimises.
      stopTray(tray);
      ASSERT_TRUE(QTest::qWaitFor([] { return !MainWindowController::shared().closeHides(); }, test::kPatienceMs));
      closeAsTheUserDoes();
      ASSERT_TRUE(windowManagerSays(window, "Iconic"));
      // The tray is back; the window manager restores the window, as a
      // taskbar click does.
      ASSERT_TRUE(startTray(tray, "0x202020"));
      ASSERT_TRUE(QTest::qWaitFor([] { return MainWindowController::shared().closeHides(); }, test::kPatienceMs));
      xdotool({"windowactivate", "--sync", id});
      ASSERT_TRUE(windowManagerSays(window, "Normal"));
      // Closed with a tray: hidden.
      closeAsTheUserDoes();
      ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, test::kPatienceMs));
      open();
      EXPECT_TRUE(shownRaisedAndActive(window));
    }
    shell.shutdown();
    MainWindowController::shared().reset();
  }
  stopTray(tray);
}

// With "Start minimised" on and the panel's tray slower than the program,
// the window waits minimised (the only way back to it while there is no
// tray) and goes into the tray once the icon appears, as at a start with a
// tray; unless the user brought it up meanwhile.
TEST(ShellDesktop, StartMinimisedWithALateTrayGoesIntoTheTrayOnceItAppears) {
  QMZ_REQUIRE_DESKTOP();
  QMZ_REQUIRE_TRAYER();
  QMZ_REQUIRE_WINDOW_TOOLS();
  DesktopApplication::get();
  for (const bool broughtUp : {false, true}) {
    SCOPED_TRACE(broughtUp ? "brought up before the tray came" : "left alone");
    ASSERT_TRUE(QTest::qWaitFor([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, test::kPatienceMs))
        << "a tray is still there from before";
    test::ScopedShellL10n l10n;
    l10n.preferences().setBool(MainWindowModel::kStartMinimizedKey, true);
    ShellApp::Options options = desktopOptions(l10n);
    options.trayWatchInterval = std::chrono::milliseconds(100);
    QProcess tray;
    {
      ShellApp shell(options);
      shell.launch();
      QWidget* window = MainWindowController::shared().window();
      ASSERT_NE(window, nullptr) << "without a tray the window must be within reach";
      EXPECT_TRUE(windowManagerSays(window, "Iconic"));
      if (broughtUp) {
        xdotool({"windowactivate", "--sync", QString::number(window->winId())});  // a taskbar click
        ASSERT_TRUE(windowManagerSays(window, "Normal"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isMinimized(); }, test::kPatienceMs));
      }
      ASSERT_TRUE(startTray(tray, "0x202020"));
      // The icon is made and the window goes into the tray in one step.
      ASSERT_TRUE(QTest::qWaitFor([&] { return shell.trayIcon() != nullptr; }, test::kPatienceMs));
      if (broughtUp) {
        EXPECT_TRUE(shownRaisedAndActive(window));
      } else {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, test::kPatienceMs));
        EXPECT_TRUE(windowManagerSays(window, "")) << "still managed by the window manager";
        shell.openMainWindow();
        EXPECT_TRUE(shownRaisedAndActive(window));
        // Placed while it only waited minimised, on a screen without the
        // tray's panel: seen for the first time now, it is centred now.
        EXPECT_TRUE(centredWithItsFrame(window));
      }
      shell.shutdown();
      MainWindowController::shared().reset();
    }
    stopTray(tray);
  }
}

// Started minimised into a tray, no window was ever made: when the tray goes
// away, the window appears minimised all the same (the only way back to the
// program), and goes into the tray again once one comes.
TEST(ShellDesktop, StartedMinimisedIntoATrayThatGoesAwayTheWindowAppearsMinimised) {
  QMZ_REQUIRE_DESKTOP();
  QMZ_REQUIRE_TRAYER();
  QMZ_REQUIRE_WINDOW_TOOLS();
  DesktopApplication::get();
  QProcess tray;
  ASSERT_TRUE(trayRuns(tray, "0x202020"));
  test::ScopedShellL10n l10n;
  l10n.preferences().setBool(MainWindowModel::kStartMinimizedKey, true);
  ShellApp::Options options = desktopOptions(l10n);
  options.trayWatchInterval = std::chrono::milliseconds(100);
  {
    ShellApp shell(options);
    shell.launch();
    ASSERT_NE(shell.trayIcon(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell.trayIcon()->geometry().isEmpty(); }, test::kPatienceMs))
        << "the tray icon was not embedded";
    EXPECT_EQ(MainWindowController::shared().window(), nullptr);

    stopTray(tray);
    ASSERT_TRUE(QTest::qWaitFor([] { return MainWindowController::shared().window() != nullptr; }, test::kPatienceMs))
        << "the tray went away and no window was made";
    QWidget* window = MainWindowController::shared().window();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->isVisible() && window->isMinimized(); }, test::kPatienceMs));
    EXPECT_TRUE(windowManagerSays(window, "Iconic"));

    ASSERT_TRUE(startTray(tray, "0x202020"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, test::kPatienceMs))
        << "the window did not go into the tray that came back";
    EXPECT_TRUE(iconShows(shell, true));
    shell.openMainWindow();
    EXPECT_TRUE(shownRaisedAndActive(window));
    EXPECT_TRUE(centredWithItsFrame(window)) << "placed while it only waited minimised";
    shell.shutdown();
    MainWindowController::shared().reset();
  }
  stopTray(tray);
}

// On a fresh data folder the release notes open with the main window: in
// front of it, as the X server stacks them, and seen once they were there.
TEST(ShellDesktop, ReleaseNotesOpenInFrontOfTheMainWindow) {
  QMZ_REQUIRE_DESKTOP();
  DesktopApplication::get();
  test::ScopedShellL10n l10n;
  ShellApp::Options options = desktopOptions(l10n);
  int marks = 0;
  options.hasUnseenReleaseNotes = [] { return true; };
  options.releaseNotes.versions = [] { return std::vector<ChangelogVersion>{{"4.2", "today", {"One", "Two"}}}; };
  options.releaseNotes.markLatestAsSeen = [&marks] { ++marks; };
  {
    ShellApp shell(options);
    shell.launch();
    QWidget* main = MainWindowController::shared().window();
    QWidget* notes = WhatsNewWindow::shared().window();
    ASSERT_NE(main, nullptr);
    ASSERT_NE(notes, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main, test::kPatienceMs));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(notes, test::kPatienceMs));
    const QPoint centre = notes->mapToGlobal(notes->rect().center());
    ASSERT_TRUE(QRect(main->mapToGlobal(QPoint(0, 0)), main->size()).contains(centre)) << "the windows do not overlap";
    QWidget* top = nullptr;
    EXPECT_TRUE(QTest::qWaitFor([&] {
      top = QApplication::topLevelAt(centre);
      return top == notes;
    }, test::kPatienceMs)) << "on top: " << (top == main ? "the main window" : top == nullptr ? "nothing of ours" : "another");
    EXPECT_TRUE(QTest::qWaitFor([&] { return marks == 1; }, test::kPatienceMs)) << "not marked seen once in front";
    WhatsNewWindow::shared().continueAction();
    EXPECT_EQ(marks, 1);
    shell.shutdown();
    MainWindowController::shared().reset();
  }
}

}  // namespace
}  // namespace qmz
