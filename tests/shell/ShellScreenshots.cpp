// Renders the tray menu, the application menu open in the main window's
// menu bar, the update prompt, the what's-new window and the six tabs of the
// main window, in English and Japanese, light and dark, to PNG files, from a
// fake host in a rich state (and the devices and connection tabs and the
// tray menu again with a very long device name and a failed device server);
// and the tray icon of each state on a light and on a dark panel. Runs on the offscreen
// platform; usage: qmz_shell_screenshots <output folder>.

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <filesystem>
#include <iostream>

#include "pairing/QRCode.hpp"
#include "shell/HostAppL10n.hpp"
#include "shell/LoopbackImageServer.hpp"
#include "shell/MainWindow.hpp"
#include "shell/Preferences.hpp"
#include "shell/ShellApp.hpp"
#include "shell/ShellFakes.hpp"
#include "shell/Theme.hpp"
#include "shell/UpdatePromptWindow.hpp"
#include "shell/WhatsNewWindow.hpp"

using namespace qmz;

namespace {

// Runs a nested event loop for ms milliseconds, so queued layouts, paints and timers are processed
// before a grab.
void settle(int ms = 60) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Settles first so the widget is laid out and painted. A failed write is reported, but the run
// goes on.
void save(QWidget* widget, const QString& file) {
  settle();
  if (!widget->grab().save(file)) std::cerr << "could not write " << file.toStdString() << "\n";
}

/// The main window with its application menu open below the menu bar.
void saveApplicationMenu(ShellApp& shell, const QString& file) {
  // The open menu is a separate popup and is not part of window->grab(). It is therefore grabbed
  // on its own and painted onto the window image, one pixel below the menu bar entry.
  QWidget* window = MainWindowController::shared().window();
  QMenuBar* bar = MainWindowController::shared().menuBar();
  QMenu* menu = shell.applicationMenu();
  // The entry's rectangle is in menu bar coordinates. mapTo converts its bottom-left corner into
  // window coordinates for the overlay.
  const QRect entry = bar->actionGeometry(menu->menuAction());
  bar->setActiveAction(menu->menuAction());
  settle();
  QPixmap canvas = window->grab();
  if (menu->isVisible()) {
    QPainter painter(&canvas);
    painter.drawPixmap(bar->mapTo(window, entry.bottomLeft()) + QPoint(0, 1), menu->grab());
  } else {
    std::cerr << "the application menu did not open\n";
  }
  // The menu is closed and the bar deactivated, so later shots of the window do not show it open.
  menu->hide();
  bar->setActiveAction(nullptr);
  if (!canvas.save(file)) std::cerr << "could not write " << file.toStdString() << "\n";
}

/// The tray icon of every state (neutral, positive, warning, critical) at
/// the usual panel sizes, on a panel of colour `panel`.
void saveTrayIcons(const QColor& panel, const QString& file) {
  // Rows are sizes and columns are tones. Each cell is 32 + 12 = 44 pixels with a 12-pixel margin,
  // so the canvas is 4 * 44 + 12 = 188 by 3 * 44 + 12 = 144.
  const int sizes[] = {16, 22, 32};
  const MenuBarTone tones[] = {MenuBarTone::neutral, MenuBarTone::positive, MenuBarTone::warning,
                               MenuBarTone::critical};
  QImage canvas(4 * (32 + 12) + 12, 3 * (32 + 12) + 12, QImage::Format_RGB32);
  canvas.fill(panel);
  QPainter painter(&canvas);
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 4; ++column) {
      MenuPresentation presentation{"desktopcomputer", tones[column], {}, {}, {}};
      const int size = sizes[row];
      // Centres each icon in its 32-pixel cell. A 16-pixel icon in column 1, row 0 is drawn at x =
      // 12 + 44 + 8 = 64, y = 12 + 8 = 20.
      painter.drawImage(12 + column * 44 + (32 - size) / 2, 12 + row * 44 + (32 - size) / 2,
                        trayImage(presentation, size));
    }
  }
  // Ends painting so the canvas is complete before it is copied by scaled().
  painter.end();
  // Four times as large as well, to see the pixels.
  QImage large = canvas.scaled(canvas.size() * 4, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  if (!large.save(file)) std::cerr << "could not write " << file.toStdString() << "\n";
}

// The Fusion standard palette is light. This one sets the window, text, button, highlight and
// tooltip roles dark, with grey text for disabled widgets.
QPalette darkPalette() {
  QPalette p;
  p.setColor(QPalette::Window, QColor(37, 37, 37));
  p.setColor(QPalette::WindowText, Qt::white);
  p.setColor(QPalette::Base, QColor(48, 48, 48));
  p.setColor(QPalette::AlternateBase, QColor(44, 44, 44));
  p.setColor(QPalette::Text, Qt::white);
  p.setColor(QPalette::Button, QColor(58, 58, 58));
  p.setColor(QPalette::ButtonText, Qt::white);
  p.setColor(QPalette::Highlight, QColor(19, 128, 236));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::ToolTipBase, QColor(48, 48, 48));
  p.setColor(QPalette::ToolTipText, Qt::white);
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(140, 140, 140));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(140, 140, 140));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(140, 140, 140));
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: qmz_shell_screenshots <output folder>\n";
    return 2;
  }
  // Must be set before QApplication is constructed, because the platform plugin is chosen then.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // A fixed style keeps the images independent of the machine's style. Its standard palette is
  // kept so each light pass can restore it after a dark one.
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  const QPalette lightPalette = QApplication::style()->standardPalette();
  registerBundledFonts();
  QDir out(QString::fromLocal8Bit(argv[1]));
  // Creates the output folder itself, including missing parents.
  out.mkpath(QStringLiteral("."));

  // A folder named after the process ID keeps parallel runs from sharing a preference file. It is
  // removed at the end.
  auto folder = std::filesystem::temp_directory_path() / ("qmz-screens-" + std::to_string(::getpid()));
  Preferences preferences(folder / "preferences.json");
  HostAppL10n::usePreferences(&preferences);

  const Date now = SystemClock::shared().now();
  auto runtime = std::make_shared<test::FakeShellRuntime>();
  runtime->snapshot = {true, HostTransportState::connected};
  runtime->devices = {
      test::makeDevice("5F0C2D8E-1B7A-4C55-9E21-7D3A64B0C9F1", "Ana's iPhone", "iPhone16,2", "a4:83:e7:12:9c:40",
                       now - std::chrono::seconds(40)),
      test::makeDevice("B2E9A4C7-66D1-4F0A-8B3E-0C5D7F9A1E24", std::nullopt, "iPad14,1", std::nullopt,
                       now - std::chrono::hours(30)),
  };
  // The loopback server serves a generated QR PNG. The fake runtime reports the server's port as
  // its AI port, so anything the shell fetches from that port receives this image.
  test::LoopbackImageServer server;
  auto png = QRCode::pngData("qmz://pair?host=192.168.1.20&port=47910&code=482913", 512);
  server.body = QByteArray(reinterpret_cast<const char*>(png.data()), static_cast<int>(png.size()));
  runtime->ai = server.port();
  auto probe = std::make_shared<test::FakePermissionProbe>();
  // One permission is reported as missing, so the permissions tab shows both granted and missing
  // states.
  probe->accessibility = false;
  auto permissions = std::make_shared<PermissionManager>(probe);
  auto updates = std::make_shared<test::FakeUpdates>();
  updates->current = test::availableState("1.4.0", "Faster window switching\n  - Sharper text in snapshots\nFixes for the pairing code");

  NetworkInfo::PairingEndpointInventory inventory{"192.168.1.20", "192.168.1.20", "100.101.7.4", "studio.tail0c3.ts.net", {}};
  // Runs work at once on the calling thread, so background jobs finish before the call returns and
  // the shots need no extra waiting.
  auto inline_ = [](std::function<void()> work) { work(); };

  ShellApp::Options options;
  options.startRuntime = [runtime] { return runtime; };
  options.permissions = permissions;
  options.inventory = [inventory] { return inventory; };
  options.updates = updates;
  options.background = inline_;
  options.preferences = &preferences;
  options.trayAvailable = [] { return false; };
  options.openUrl = [](const QUrl&) { return true; };
  options.modelServices.background = inline_;
  options.modelServices.inventory = [inventory] { return inventory; };
  options.modelServices.tailscaleProbe = [] { return TailscaleStatus::running("100.101.7.4"); };
  options.modelServices.hostLine = [] { return std::string("Studio Desk \u00B7 ana"); };
  options.modelServices.loginItem = std::make_shared<test::FakeLoginItem>();
  options.modelServices.currentVersion = "1.3.2";
  options.modelServices.build = "412";
  options.releaseNotes.versions = [] {
    return std::vector<ChangelogVersion>{{"1.3.2", "2026-11-30",
                                          {"Pairing from the tray: the QR code opens in your image viewer.",
                                           "Japanese translation of every window.",
                                           "The host starts without waiting for the network."}}};
  };
  // Stored before ShellApp is constructed, so the preference is already in place when it launches.
  preferences.setBool(MainWindowModel::kStartMinimizedKey, true);

  ShellApp shell(options);
  shell.launch();
  // Polls up to 50 times, 20 ms apart (about one second), until the runtime has started.
  for (int i = 0; i < 50 && !shell.runtime(); ++i) settle(20);
  shell.openMainWindow();
  shell.mainWindowModel()->refresh();
  settle(200);

  // Two languages times two appearances gives four passes, each writing files with a suffix such
  // as "-ja-dark".
  for (const char* language : {"en", "ja"}) {
    // Through the settings picker, so it shows the chosen language too.
    shell.mainWindowModel()->chooseLanguage(std::string_view(language) == "ja" ? LanguageOption::japanese
                                                                               : LanguageOption::english);
    for (bool dark : {false, true}) {
      Palette::setDarkOverride(dark);
      // Sets both the shell's own dark override and Qt's palette, so custom-drawn and standard
      // widgets agree.
      QApplication::setPalette(dark ? darkPalette() : lightPalette);
      const QString suffix = QStringLiteral("-%1-%2").arg(language, dark ? "dark" : "light");
      shell.updateMenuPresentation();
      settle();
      for (auto tab : kAllMainWindowTabs) {
        MainWindowController::shared().show(tab);
        settle(tab == MainWindowTab::pairing ? 400 : 80);
        // Indexed by the enum value of the tab, so this list must follow the order of
        // MainWindowTab, and a new tab needs a name here.
        static const char* names[] = {"connection", "pairing", "devices", "updates", "permissions", "settings"};
        save(MainWindowController::shared().window(),
             out.filePath(QStringLiteral("main-%1%2.png").arg(names[static_cast<int>(tab)], suffix)));
      }
      saveApplicationMenu(shell, out.filePath(QStringLiteral("app-menu%1.png").arg(suffix)));
      // Tray icons are written only in the English pass, so each appearance produces one pair of
      // files rather than one per language.
      if (std::string_view(language) == "en") {
        const QString appearance = dark ? QStringLiteral("dark") : QStringLiteral("light");
        saveTrayIcons(QColor(236, 236, 236), out.filePath(QStringLiteral("tray-light-panel-%1.png").arg(appearance)));
        saveTrayIcons(QColor(32, 32, 32), out.filePath(QStringLiteral("tray-dark-panel-%1.png").arg(appearance)));
      }
      QMenu* menu = shell.statusMenu();
      menu->popup(QPoint(0, 0));
      save(menu, out.filePath(QStringLiteral("tray-menu%1.png").arg(suffix)));
      menu->hide();
      // Presented with a callback that does nothing, then closed with "later", so the prompt is
      // gone before the next window is shown.
      UpdatePromptWindow::shared().present(*updates->current.release, "1.3.2", "update", [](auto) {});
      save(UpdatePromptWindow::shared().window(), out.filePath(QStringLiteral("update-prompt%1.png").arg(suffix)));
      UpdatePromptWindow::shared().finish(UpdatePromptWindow::Choice::later);
      WhatsNewWindow::shared().setSource(options.releaseNotes);
      WhatsNewWindow::shared().show();
      save(WhatsNewWindow::shared().window(), out.filePath(QStringLiteral("whats-new%1.png").arg(suffix)));
      WhatsNewWindow::shared().continueAction();

      // Texts nobody controls: a phone that named itself at length, and the
      // device server down after a certificate change, in the window and
      // in the tray menu.
      const auto usual = runtime->devices;
      // Inserted first, so the long name is at the top of the list in the shots.
      runtime->devices.insert(runtime->devices.begin(),
                              test::makeDevice("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
                                               "Ana's iPhone 15 Pro Max from the design studio on the third floor, north",
                                               "iPhone16,2", "a4:83:e7:12:9c:41", now - std::chrono::seconds(5)));
      runtime->snapshot.deviceServerFailure =
          "device server unavailable after a certificate change: bind 0.0.0.0:47910 failed: Address already in "
          "use (another program holds the port)";
      // The window model and the tray menu are both refreshed, so the failure text and the long
      // name appear in each.
      shell.mainWindowModel()->refresh();
      shell.updateMenuPresentation();
      for (auto tab : {MainWindowTab::devices, MainWindowTab::connection}) {
        MainWindowController::shared().show(tab);
        settle(80);
        save(MainWindowController::shared().window(),
             out.filePath(QStringLiteral("main-%1-long%2.png")
                              .arg(tab == MainWindowTab::devices ? "devices" : "connection", suffix)));
      }
      menu->popup(QPoint(0, 0));
      save(menu, out.filePath(QStringLiteral("tray-menu-device-server-down%1.png").arg(suffix)));
      menu->hide();
      // Restored before the next pass, whose regular shots must not show the long name or the
      // failure. The menu presentation is refreshed again at the start of that pass.
      runtime->devices = usual;
      runtime->snapshot.deviceServerFailure.reset();
      shell.mainWindowModel()->refresh();
    }
  }
  // Shuts down and detaches the localisation from preferences before preferences is destroyed at
  // the end of main.
  shell.shutdown();
  HostAppL10n::usePreferences(nullptr);
  std::error_code ec;
  // The error_code overload reports a failed removal in ec instead of throwing.
  std::filesystem::remove_all(folder, ec);
  std::cout << "screenshots in " << out.absolutePath().toStdString() << "\n";
  return 0;
}
