/*
 * Drives the Qt side of the shell on the offscreen platform. It covers the update prompt and
 * what's-new windows, the update menu controller against a fake updater, and ShellApp with a fake
 * runtime, permission probe, login item and updater passed in through its Options. Model work runs
 * inline through the options, but the runtime start does not finish before launch returns: tests
 * that care block it with promises and wait for signals with waitFor. The prompt, what's-new
 * window and main-window controller are shared instances, so each test finishes or closes what it
 * opened, and ShellAppTest resets the controller in TearDown.
 */
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <atomic>
#include <future>
#include <thread>

#include "shell/QtTestMain.hpp"
#include "shell/ShellApp.hpp"
#include "shell/ShellFakes.hpp"
#include "shell/SingleInstance.hpp"
#include "shell/UpdateMenuController.hpp"
#include "shell/UpdatePromptWindow.hpp"
#include "shell/WhatsNewWindow.hpp"

namespace qmz {
namespace {

// Registering at static initialisation makes gtest call SetUp, which creates the QApplication,
// before the first test, and TearDown after the last; gtest takes ownership of the environment.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::QtEnvironment);

// Key clicks reach only an active window, so the wait fails the test instead of typing into
// nothing. processEvents then runs what the key queued before the caller checks.
void press(QWidget* window, Qt::Key key) {
  window->activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(window, test::kPatienceMs));
  QTest::keyClick(window, key);
  QApplication::processEvents();
}

TEST(UpdatePrompt, ReturnEscapeAndClose) {
  test::ScopedShellL10n l10n;
  auto& prompt = UpdatePromptWindow::shared();
  std::vector<UpdatePromptWindow::Choice> answers;
  // The notes hold a blank line between two items, so two note labels are expected.
  auto release = *test::availableState("2.0", std::string("- first\n\n  - second")).release;
  prompt.present(release, "1.0", "title", [&](auto choice) { answers.push_back(choice); });
  auto lines = prompt.window()->findChildren<QLabel*>("noteLine");
  ASSERT_EQ(lines.size(), 2);
  // A note line keeps its leading indentation in the label.
  EXPECT_EQ(lines[1]->text(), "  - second");
  // Return answers install, and answering closes the window, so window() becomes null.
  press(prompt.window(), Qt::Key_Return);
  EXPECT_EQ(answers, (std::vector{UpdatePromptWindow::Choice::install}));
  EXPECT_EQ(prompt.window(), nullptr);

  prompt.present(release, "?", "title", [&](auto choice) { answers.push_back(choice); });
  press(prompt.window(), Qt::Key_Escape);
  EXPECT_EQ(answers.back(), UpdatePromptWindow::Choice::later);

  // The close button gives no answer; the completion waits for the next prompt.
  prompt.present(release, "?", "title", [&](auto choice) { answers.push_back(choice); });
  prompt.window()->close();
  EXPECT_EQ(answers.size(), 2u);
  // The completion is kept, not called, until a later prompt or choice answers.
  EXPECT_TRUE(prompt.hasCompletion());

  // A second prompt replaces the first without answering it.
  auto noNotes = *test::availableState("2.1", std::string(" \n ")).release;
  // Notes of white space only give one placeholder label instead of note lines.
  prompt.present(noNotes, "?", "title", [&](auto choice) { answers.push_back(choice); });
  auto only = prompt.window()->findChildren<QLabel*>("noteLine");
  ASSERT_EQ(only.size(), 1);
  EXPECT_EQ(only[0]->text(), "No release notes for this version.");
  // Only the replacing prompt's completion runs, so two prompts pending add a single answer, three
  // in all.
  prompt.laterButton()->click();
  EXPECT_EQ(answers.size(), 3u);
}

TEST(UpdatePrompt, LongNotesStayReadable) {
  // The window keeps its size; notes that do not fit scroll instead of being
  // squeezed over each other.
  test::ScopedShellL10n l10n;
  auto& prompt = UpdatePromptWindow::shared();
  std::string notes;
  // Twenty lines that each wrap, far more than the fixed window can show at once.
  for (int i = 1; i <= 20; ++i) notes += "Note " + std::to_string(i) + ": a line long enough to wrap onto a second line here\n";
  prompt.present(*test::availableState("3.0", notes).release, "1.0", "title", [](auto) {});
  QWidget* window = prompt.window();
  window->grab();  // lays the window out
  auto lines = window->findChildren<QLabel*>("noteLine");
  ASSERT_EQ(lines.size(), 20);
  for (auto* line : lines) {
    // Each label is at least as tall as its wrapped text needs at its actual width.
    EXPECT_GE(line->height(), line->heightForWidth(line->width())) << line->text().toStdString();
  }
  // The first label ends above where the second begins, so they do not overlap.
  EXPECT_LT(lines[0]->mapTo(window, QPoint(0, 0)).y() + lines[0]->height(), lines[1]->mapTo(window, QPoint(0, 0)).y());
  QRect install(prompt.installButton()->mapTo(window, QPoint(0, 0)), prompt.installButton()->size());
  EXPECT_TRUE(window->rect().contains(install));
  // The size stays fixed at 460 by 420 however long the notes are.
  EXPECT_EQ(window->size(), QSize(460, 420));
  // Closes the shared prompt so the next test starts without one.
  prompt.finish(UpdatePromptWindow::Choice::later);
}

TEST(UpdatePrompt, ButtonTitlesHaveRoomAroundThem) {
  // However narrow the style draws a push button, its title keeps a margin
  // to the button's edges, in either language.
  auto release = *test::availableState("2.0", std::nullopt).release;
  for (const char* language : {"en-US", "ja-JP"}) {
    // A fresh scope per language, so the button titles are built in that language.
    test::ScopedShellL10n l10n({language});
    auto& prompt = UpdatePromptWindow::shared();
    prompt.present(release, "1.0", "title", [](auto) {});
    prompt.window()->grab();  // lays the window out
    for (QPushButton* button : {prompt.laterButton(), prompt.installButton()}) {
      // Room is the button width less the title's advance: at least 24 pixels shared between both
      // sides.
      const int room = button->width() - button->fontMetrics().horizontalAdvance(button->text());
      EXPECT_GE(room, 24) << language << ": " << button->text().toStdString();
    }
    prompt.finish(UpdatePromptWindow::Choice::later);
  }
}

TEST(WhatsNew, ShowMarksSeenAndReturnContinues) {
  test::ScopedShellL10n l10n;
  auto& window = WhatsNewWindow::shared();
  int marks = 0;
  std::vector<ChangelogVersion> versions;
  // The source pairs a provider of versions with the callback that marks the latest as seen.
  window.setSource({[&] { return versions; }, [&] { ++marks; }});
  // Closed (a language change) before it ever was the active window: not seen.
  window.show();
  window.close();
  QApplication::processEvents();
  EXPECT_EQ(marks, 0);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.window(), test::kPatienceMs));
  EXPECT_EQ(marks, 1);  // seen once it was in front
  // With no versions, the label shows an em dash and an empty-state title appears.
  EXPECT_EQ(window.window()->findChild<QLabel*>("label")->text(), "\u2014");
  EXPECT_NE(window.window()->findChild<QLabel*>("emptyTitle"), nullptr);
  QWidget* first = window.window();
  window.show();  // visible: only brought forward
  EXPECT_EQ(window.window(), first);
  EXPECT_EQ(marks, 1);
  // Return continues, which closes the window.
  press(window.window(), Qt::Key_Return);
  EXPECT_EQ(window.window(), nullptr);

  // One version with two items gives two feature cards.
  versions = {{"1.5", "today", {"One", "Two"}}};
  window.show();
  EXPECT_EQ(window.window()->findChildren<QFrame*>("feature").size(), 2);
  EXPECT_GE(window.window()->minimumWidth(), 380);
  window.continueButton()->click();  // chosen at once: seen all the same
  EXPECT_EQ(window.window(), nullptr);
  EXPECT_EQ(marks, 2);
}

TEST(WhatsNew, ManyItemsStayReadable) {
  test::ScopedShellL10n l10n;
  auto& window = WhatsNewWindow::shared();
  std::vector<std::string> items;
  // Twelve items long enough to wrap, so the cards must grow or scroll.
  for (int i = 1; i <= 12; ++i) items.push_back("Item " + std::to_string(i) + ": long enough to wrap onto another line in its card");
  window.setSource({[&] { return std::vector<ChangelogVersion>{{"2.0", "today", items}}; }, [] {}});
  window.show();
  QWidget* w = window.window();
  w->grab();  // lays the window out
  auto cards = w->findChildren<QFrame*>("feature");
  ASSERT_EQ(cards.size(), 12);
  for (auto* card : cards) EXPECT_GE(card->height(), card->heightForWidth(card->width()));
  QRect button(window.continueButton()->mapTo(w, QPoint(0, 0)), window.continueButton()->size());
  EXPECT_TRUE(w->rect().contains(button));
  // Closes the shared window without going through the button.
  window.continueAction();
}

// Each test gets fresh texts and preferences, a manual clock and a fake updater. alerts records
// each alert's warning flag and title, and terminations counts terminate requests.
class UpdateMenuTest : public ::testing::Test {
 protected:
  test::ScopedShellL10n l10n;
  ManualClock clock;
  std::shared_ptr<test::FakeUpdates> updates = std::make_shared<test::FakeUpdates>();
  std::vector<std::pair<bool, QString>> alerts;
  int terminations = 0;

  std::unique_ptr<UpdateMenuController> make() {
    auto menu = std::make_unique<UpdateMenuController>(updates, std::make_shared<HostUpdaterStrings>(),
                                                       static_cast<Preferences&>(l10n.preferences()), "1.0");
    menu->setAlert([this](bool warning, const QString& title, const QString&) { alerts.emplace_back(warning, title); });
    menu->setTerminate([this] { ++terminations; });
    // The manual clock makes the stored last-checked time predictable for the comparison below.
    menu->setClock(&clock);
    return menu;
  }
};

// The user asked for a check and is offered the release whose swap failed
// at the last start: the prompt says so before they go round again.
TEST_F(UpdateMenuTest, AnOfferOfTheReleaseWhoseSwapFailedSaysSo) {
  auto menu = make();
  // Past swap failures exist for two versions. The notice must name the one matching the offered
  // version exactly, and none for 2.1.
  updates->failures = {SwapOutcome{"2.0.1", "the swap was interrupted"},
                       SwapOutcome{"2.0", "the new host did not start"}};
  struct Case {
    const char* offered;
    QString notice;  // empty: none shown
  };
  for (const Case& k : {Case{"2.0", "The update to 2.0 could not be installed: the new host did not start"},
                        Case{"2.0.1", "The update to 2.0.1 could not be installed: the swap was interrupted"},
                        Case{"2.1", QString()}}) {
    SCOPED_TRACE(k.offered);
    updates->checkOutcome = {test::availableState(k.offered, std::nullopt)};
    menu->checkForUpdatesAction();
    QWidget* window = UpdatePromptWindow::shared().window();
    ASSERT_NE(window, nullptr);
    auto* notice = window->findChild<QLabel*>("notice");
    // A missing notice label counts as empty text, so the 2.1 case passes only when none is shown.
    EXPECT_EQ(notice != nullptr ? notice->text() : QString(), k.notice);
    UpdatePromptWindow::shared().finish(UpdatePromptWindow::Choice::later);
  }
}

TEST_F(UpdateMenuTest, OffersUnlessSkippedAndInstallsOnRequest) {
  auto menu = make();
  // A stored skipped version suppresses both the prompt and any alert when exactly that version is
  // offered.
  l10n.preferences().setString(UpdateMenuController::kSkippedVersionKey, "2.0");
  updates->checkOutcome = {test::availableState("2.0", std::nullopt)};
  menu->checkForUpdatesAction();
  EXPECT_EQ(UpdatePromptWindow::shared().window(), nullptr);
  EXPECT_TRUE(alerts.empty());
  updates->checkOutcome = {test::availableState("2.1", std::nullopt)};
  menu->checkForUpdatesAction();
  ASSERT_NE(UpdatePromptWindow::shared().window(), nullptr);
  // Install stages the version that was offered, once.
  UpdatePromptWindow::shared().installButton()->click();
  EXPECT_EQ(updates->staged, (std::vector<std::string>{"2.1"}));
}

TEST_F(UpdateMenuTest, UpToDateStoresTheTimeThenAlerts) {
  auto menu = make();
  ShellUpdateState upToDate;
  upToDate.kind = ShellUpdateState::Kind::upToDate;
  updates->checkOutcome = {upToDate};
  std::optional<double> storedAtAlert;
  // Replaces the alert to read the preference at the moment the alert is shown, proving the time
  // is stored before alerting.
  menu->setAlert([&](bool warning, const QString& title, const QString&) {
    storedAtAlert = l10n.preferences().number(UpdateMenuController::kLastCheckedAtKey);
    alerts.emplace_back(warning, title);
  });
  menu->checkForUpdatesAction();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_FALSE(alerts[0].first);
  EXPECT_EQ(alerts[0].second, "You're up to date");
  ASSERT_TRUE(storedAtAlert.has_value());
  // The stored value is the clock's seconds since the epoch as a double.
  EXPECT_DOUBLE_EQ(*storedAtAlert, std::chrono::duration<double>(clock.now().time_since_epoch()).count());
}

TEST_F(UpdateMenuTest, FailureIsLoggedNotShownAndApplyQuits) {
  auto menu = make();
  ShellUpdateState failed;
  failed.kind = ShellUpdateState::Kind::failed;
  failed.message = "badStatus(404)";
  updates->checkOutcome = {failed};
  ::testing::internal::CaptureStderr();
  menu->checkForUpdatesAction();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[Updater] state failed: badStatus(404)"),
            std::string::npos);
  EXPECT_TRUE(alerts.empty());

  ShellUpdateState ready;
  ready.kind = ShellUpdateState::Kind::readyToApply;
  // A failing apply gives a warning alert and no termination. A working apply terminates, possibly
  // after the call returns, hence waitFor.
  updates->failApply = true;
  updates->publish(ready);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_TRUE(alerts[0].first);
  EXPECT_EQ(terminations, 0);
  updates->failApply = false;
  updates->publish(ready);
  EXPECT_TRUE(test::waitFor([&] { return terminations == 1; }));
}

TEST_F(UpdateMenuTest, Schedule) {
  auto menu = make();
  menu->startScheduledChecks();
  EXPECT_TRUE(menu->launchTimer().isActive());
  // The default fake gives a launch check after 60 000 ms and a periodic one every 86 400 000 ms,
  // which is 24 hours.
  EXPECT_EQ(menu->launchTimer().interval(), 60000);
  EXPECT_TRUE(menu->periodicTimer().isActive());
  EXPECT_EQ(menu->periodicTimer().interval(), 86400000);
  auto quiet = std::make_shared<test::FakeUpdates>();
  quiet->launchCheck = false;
  // With the launch check off, an absent, zero or negative interval starts neither timer.
  for (std::optional<double> interval : {std::optional<double>(), std::optional<double>(0), std::optional<double>(-5)}) {
    quiet->interval = interval;
    UpdateMenuController other(quiet, std::make_shared<HostUpdaterStrings>(), l10n.preferences(), "1.0");
    other.startScheduledChecks();
    EXPECT_FALSE(other.launchTimer().isActive());
    EXPECT_FALSE(other.periodicTimer().isActive());
  }
}

class ShellAppTest : public ::testing::Test {
 protected:
  void TearDown() override { MainWindowController::shared().reset(); }

  // Work given to background runs inline, so refreshes finish before assertions. The tray is
  // reported absent, opening a URL always succeeds and the inventory holds one LAN address. The
  // model services share the same inventory.
  ShellApp::Options options() {
    ShellApp::Options o;
    o.permissions = std::make_shared<PermissionManager>(probe);
    o.inventory = [] {
      return std::optional<NetworkInfo::PairingEndpointInventory>(
          NetworkInfo::PairingEndpointInventory{"10.0.0.2", "10.0.0.2", std::nullopt, std::nullopt, {}});
    };
    o.background = [](std::function<void()> work) { work(); };
    o.preferences = &l10n.preferences();
    o.trayAvailable = [] { return false; };
    o.openUrl = [](const QUrl&) { return true; };
    o.modelServices.background = [](std::function<void()> work) { work(); };
    o.modelServices.tailscaleProbe = [] { return TailscaleStatus::unknown(); };
    o.modelServices.inventory = o.inventory;
    o.modelServices.loginItem = std::make_shared<test::FakeLoginItem>();
    return o;
  }
  // Separators become "---" and disabled actions get " (off)", so menu state compares as text.
  static QStringList titles(QMenu* menu) {
    QStringList out;
    for (auto* a : menu->actions()) out << (a->isSeparator() ? QString("---") : a->text()) + (a->isEnabled() ? "" : " (off)");
    return out;
  }

  test::ScopedShellL10n l10n;
  std::shared_ptr<test::FakePermissionProbe> probe = std::make_shared<test::FakePermissionProbe>();
};

TEST_F(ShellAppTest, MenuForStartingListeningAndFailedRuntime) {
  auto runtime = std::make_shared<test::FakeShellRuntime>();
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto o = options();
  o.updates = std::make_shared<test::FakeUpdates>();
  // The start blocks on the shared future until the test releases it, so the menu can be checked
  // in its starting state.
  o.startRuntime = [runtime, gate] {
    gate.wait();
    return runtime;
  };
  bool stopped = false;
  o.stopRuntime = [&](std::shared_ptr<ShellRuntime>) { stopped = true; };
  // Start minimised is asked for, but with no tray the window must still be shown.
  l10n.preferences().setBool(MainWindowModel::kStartMinimizedKey, true);
  ShellApp app(o);
  app.launch();
  // Without a tray the window is there (minimised: the only way in) even
  // when asked to start minimised.
  ASSERT_NE(MainWindowController::shared().window(), nullptr);
  EXPECT_TRUE(MainWindowController::shared().window()->isVisible());
  // The first refresh has run: the boot row until the runtime runs, and the
  // routes with the default port.
  EXPECT_EQ(titles(app.statusMenu()),
            (QStringList{"Starting… (off)", "The host is starting up (off)", "---",
                         "Routes\n  LAN    10.0.0.2:47910 (off)", "Show Pairing QR Code", "Check for Updates…",
                         "Open Quillmere", "---", "Quit Quillmere Host"}));
  // Quit carries Ctrl+Q.
  EXPECT_EQ(app.quitItem()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

  QSignalSpy started(&app, &ShellApp::runtimeStarted);
  release.set_value();
  // Releasing the gate lets the start return the runtime; runtimeStarted fires once it is adopted.
  ASSERT_TRUE(test::waitFor([&] { return started.count() == 1; }));
  // A new LAN port on the fake runtime shows in the routes after the next refresh.
  runtime->lan = 47999;
  app.updateMenuPresentation();
  EXPECT_EQ(app.statusItem()->text(), "Ready");
  EXPECT_FALSE(app.statusItem()->isEnabled());
  EXPECT_EQ(app.endpointItem()->text(), "Routes\n  LAN    10.0.0.2:47999");

  // The language change relabels items already in the menus, with no relaunch.
  HostAppL10n::setLanguageOverride("ja");
  EXPECT_EQ(app.openItem()->text(), "Quillmere を開く");
  EXPECT_EQ(app.updateMenuController()->checkForUpdatesItem()->text(), "アップデートを確認…");
  EXPECT_EQ(app.statusItem()->text(), "準備完了");
  // Shutdown hands the runtime to stopRuntime.
  app.shutdown();
  EXPECT_TRUE(stopped);
}

TEST_F(ShellAppTest, FailedStartIsShownAndNothingIsRetried) {
  auto o = options();
  int starts = 0;
  // The start throws every time; the counter proves it was called only once.
  o.startRuntime = [&starts]() -> std::shared_ptr<ShellRuntime> {
    ++starts;
    throw std::runtime_error("address in use");
  };
  ShellApp app(o);
  QSignalSpy failed(&app, &ShellApp::runtimeFailed);
  ::testing::internal::CaptureStderr();
  app.launch();
  ASSERT_TRUE(test::waitFor([&] { return failed.count() == 1; }));
  // The start's exception text reaches stderr and, below, the detail item.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("ZiziZuv failed: address in use"), std::string::npos);
  EXPECT_EQ(app.statusItem()->text(), "Host failed to start");
  EXPECT_EQ(app.detailItem()->text(), "address in use");
  EXPECT_EQ(app.presentation().tone, MenuBarTone::critical);
  EXPECT_EQ(starts, 1);
  // No updater: the window's check entry is off (and would do nothing); the
  // window opens on the pairing tab.
  EXPECT_FALSE(app.appCheckUpdatesItem()->isEnabled());
  EXPECT_EQ(app.updateMenuController(), nullptr);  // nor one in the tray menu
  // Without an updater the check has nothing to call; it must simply return.
  app.checkForUpdates();
  app.appShowQRItem()->trigger();
  EXPECT_EQ(app.mainWindowModel()->selectedTab(), MainWindowTab::pairing);
  EXPECT_EQ(app.mainWindowModel()->connection().status.kind, ConnectionSnapshot::Kind::error);
}

TEST_F(ShellAppTest, QuitStopsTheUpdaterOnceEvenWithoutARuntime) {
  auto o = options();
  auto updates = std::make_shared<test::FakeUpdates>();
  o.updates = updates;
  o.startRuntime = []() -> std::shared_ptr<ShellRuntime> { throw std::runtime_error("address in use"); };
  ShellApp app(o);
  QSignalSpy failed(&app, &ShellApp::runtimeFailed);
  ::testing::internal::CaptureStderr();
  app.launch();
  ASSERT_TRUE(test::waitFor([&] { return failed.count() == 1; }));
  ::testing::internal::GetCapturedStderr();
  app.shutdown();
  // A second shutdown must not stop the updater again.
  app.shutdown();
  EXPECT_EQ(updates->stops, 1);
}

TEST_F(ShellAppTest, QuitDoesNotWaitForeverForAHangingStop) {
  auto o = options();
  auto runtime = std::make_shared<test::FakeShellRuntime>();
  o.startRuntime = [runtime] { return runtime; };
  auto hang = std::make_shared<std::promise<void>>();
  auto wait = hang->get_future().share();
  // The stop blocks until released. stopWait caps how long shutdown waits, and the overrun is
  // logged.
  o.stopRuntime = [wait](std::shared_ptr<ShellRuntime>) { wait.wait(); };
  o.stopWait = std::chrono::milliseconds(50);
  ShellApp app(o);
  QSignalSpy started(&app, &ShellApp::runtimeStarted);
  app.launch();
  ASSERT_TRUE(test::waitFor([&] { return started.count() == 1; }));
  ::testing::internal::CaptureStderr();
  app.shutdown();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("did not finish in time"), std::string::npos);
  // Releases the blocked stop so it does not outlive the test.
  hang->set_value();
}

// A quit while the runtime is still being built must not let the program
// end under the start thread: it waits for the start, then stops the runtime
// that start built (which the main thread never got to adopt).
TEST_F(ShellAppTest, QuitWhileTheRuntimeStartsWaitsForTheStartAndStopsWhatItBuilt) {
  auto runtime = std::make_shared<test::FakeShellRuntime>();
  std::promise<void> entered;
  auto inStart = entered.get_future();
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> startEnded{false};
  auto o = options();
  // Signals that the start has begun, then blocks until released.
  o.startRuntime = [&entered, &startEnded, runtime, gate] {
    entered.set_value();
    gate.wait();
    startEnded = true;
    return runtime;
  };
  std::vector<std::shared_ptr<ShellRuntime>> stopped;
  o.stopRuntime = [&stopped](std::shared_ptr<ShellRuntime> r) { stopped.push_back(std::move(r)); };
  ShellApp app(o);
  QSignalSpy started(&app, &ShellApp::runtimeStarted);
  app.launch();
  // Waiting here guarantees shutdown begins while the start is still running.
  inStart.wait();
  // Released while the quit waits, or just before: either way the quit
  // returns only once the start has ended.
  std::thread releaser([&release] { release.set_value(); });
  app.shutdown();
  EXPECT_TRUE(startEnded);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0], runtime);
  releaser.join();
  // The start's own hand-over arrives after the quit and adopts nothing.
  QCoreApplication::processEvents();
  // The late hand-over emits no runtimeStarted and leaves runtime() null.
  EXPECT_EQ(started.count(), 0);
  EXPECT_EQ(app.runtime(), nullptr);
}

TEST_F(ShellAppTest, QuitDoesNotWaitForeverForAStartThatHangs) {
  auto o = options();
  auto hang = std::make_shared<std::promise<void>>();
  auto gate = hang->get_future().share();
  o.startRuntime = [gate]() -> std::shared_ptr<ShellRuntime> {
    gate.wait();
    return std::make_shared<test::FakeShellRuntime>();
  };
  // startWait caps how long shutdown waits for a start that never ends.
  o.startWait = std::chrono::milliseconds(50);
  ShellApp app(o);
  app.launch();
  ::testing::internal::CaptureStderr();
  app.shutdown();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("runtime start did not finish in time"), std::string::npos);
  hang->set_value();
}

TEST_F(ShellAppTest, UnseenReleaseNotesOpenInFrontOfTheMainWindowAndCountAsSeenOnceThere) {
  auto o = options();
  int marks = 0;
  // Unseen notes make launch open the what's-new window showing the versions provider's contents.
  o.hasUnseenReleaseNotes = [] { return true; };
  o.releaseNotes.versions = [] { return std::vector<ChangelogVersion>{{"4.2", "today", {"One", "Two"}}}; };
  o.releaseNotes.markLatestAsSeen = [&marks] { ++marks; };
  ShellApp app(o);
  app.launch();
  QWidget* notes = WhatsNewWindow::shared().window();
  QWidget* main = MainWindowController::shared().window();
  ASSERT_NE(notes, nullptr);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(notes->findChild<QLabel*>("label")->text(), "4.2");
  EXPECT_EQ(notes->findChildren<QFrame*>("feature").size(), 2);
  EXPECT_EQ(marks, 0) << "marked seen before it was in front";
  // The main window came first; the notes are the active window, kept above it.
  EXPECT_TRUE(test::waitFor([&] { return QApplication::activeWindow() == notes; }))
      << "active: " << (QApplication::activeWindow() ? QApplication::activeWindow()->metaObject()->className() : "none");
  EXPECT_TRUE(main->isVisible());
  // Parented to the main window, so the notes stay above it.
  EXPECT_EQ(notes->parentWidget(), main);
  EXPECT_EQ(marks, 1);  // seen, so the next launch shows nothing
  WhatsNewWindow::shared().continueAction();
  // Continuing after it was already marked does not mark again.
  EXPECT_EQ(marks, 1);
}

TEST_F(ShellAppTest, ATrayThatComesLaterGetsTheIconAndClosingNeverStrandsTheProgram) {
  auto o = options();
  bool tray = false;
  o.trayAvailable = [&tray] { return tray; };
  // The tray is polled every 10 ms, so the changes below are noticed quickly.
  o.trayWatchInterval = std::chrono::milliseconds(10);
  l10n.preferences().setBool(MainWindowModel::kStartMinimizedKey, true);
  ShellApp app(o);
  app.launch();
  EXPECT_EQ(app.trayIcon(), nullptr);
  QWidget* window = MainWindowController::shared().window();
  ASSERT_NE(window, nullptr);  // no tray: the window is the way in
  ASSERT_TRUE(window->isVisible());
  // No tray: a close keeps the window within reach, minimised.
  window->close();
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->isMinimized());
  // Opening the main window restores it from minimised.
  app.openMainWindow();
  EXPECT_FALSE(window->isMinimized());

  // The watcher sees the tray appear and makes an icon whose context menu is the status menu.
  tray = true;
  ASSERT_TRUE(test::waitFor([&] { return app.trayIcon() != nullptr; })) << "no icon for the tray that came";
  EXPECT_TRUE(app.trayIcon()->isVisible());
  EXPECT_EQ(app.trayIcon()->contextMenu(), app.statusMenu());
  window->close();  // the tray leads back now: hidden
  EXPECT_FALSE(window->isVisible());

  // The tray goes away with the window hidden: the window comes back, minimised.
  tray = false;
  ASSERT_TRUE(test::waitFor([&] { return window->isVisible(); }));
  EXPECT_TRUE(window->isMinimized());
  app.shutdown();
}

TEST_F(ShellAppTest, SecondLaunchAsksTheFirstToReopen) {
  // The socket sits in the scope's folder, which is created before listening.
  QString path = QString::fromStdString((l10n.folder() / "shell.sock").string());
  std::filesystem::create_directories(l10n.folder());
  SingleInstance first(path);
  int reopened = 0;
  ASSERT_TRUE(first.listen([&] { ++reopened; }));
  SingleInstance second(path);
  bool answered = false;
  // The second launch's request is served by the first one's event loop.
  QTimer::singleShot(0, [&] { answered = second.notifyRunningInstance(); });
  ASSERT_TRUE(test::waitFor([&] { return reopened == 1; }));
  EXPECT_TRUE(answered);
  SingleInstance lonely(QString::fromStdString((l10n.folder() / "none.sock").string()));
  // No one listens on this path, so the request fails within the given timeout.
  EXPECT_FALSE(lonely.notifyRunningInstance(100));
}

}  // namespace
}  // namespace qmz

namespace qmz {
namespace {

TEST_F(ShellAppTest, QuitEndsTheProgramWhileTheWindowIsOpen) {
  // The main window hides instead of closing; quitting must not be cancelled
  // by that.
  auto o = options();
  ShellApp app(o);
  app.launch();
  ASSERT_TRUE(MainWindowController::shared().window()->isVisible());
  bool stoppedLoop = false;
  // Quit is triggered from inside the event loop that exec starts below.
  QTimer::singleShot(0, [&] { app.quitItem()->trigger(); });
  // Only a deadline: a quit that works ends the loop long before.
  QTimer::singleShot(test::kPatienceMs, [&] { QCoreApplication::exit(1); });
  // The deadline exits with 1, so 0 means the quit itself ended the loop.
  stoppedLoop = QCoreApplication::exec() == 0;
  EXPECT_TRUE(stoppedLoop);
}

}  // namespace
}  // namespace qmz

namespace qmz {
namespace {

/// Titles of a menu's entries, with their shortcuts after a tab.
QStringList entries(QMenu* menu) {
  QStringList out;
  for (auto* a : menu->actions()) {
    if (a->isSeparator()) {
      out << "---";
    } else {
      // The shortcut follows a tab in its portable text form, so shortcuts compare as text.
      out << a->text() + (a->shortcut().isEmpty() ? QString() : "\t" + a->shortcut().toString());
    }
  }
  return out;
}

TEST_F(ShellAppTest, ApplicationMenuIsTheWindowsMenuBarInEitherLanguage) {
  auto o = options();
  auto updates = std::make_shared<test::FakeUpdates>();
  o.updates = updates;
  ShellApp app(o);
  app.launch();
  auto& controller = MainWindowController::shared();
  ASSERT_NE(controller.menuBar(), nullptr);
  EXPECT_TRUE(controller.menuBar()->isVisible());
  auto menus = controller.menuBar()->actions();
  // The bar holds only the application menu.
  ASSERT_EQ(menus.size(), 1);
  ASSERT_EQ(menus[0]->menu(), app.applicationMenu());
  EXPECT_EQ(menus[0]->text(), "Quillmere");
  EXPECT_EQ(entries(app.applicationMenu()),
            (QStringList{"Open Quillmere\tCtrl+0", "Show Pairing QR Code", "Check for Updates…", "---",
                         "Quit Quillmere Host\tCtrl+Q"}));
  // The bar comes on top of the content, which keeps its size.
  EXPECT_EQ(controller.root()->size(), QSize(740, 520));
  // The window's height is the content's 520 plus the bar's height.
  EXPECT_EQ(controller.window()->height(), 520 + controller.menuBar()->height());

  HostAppL10n::setLanguageOverride("ja");
  EXPECT_EQ(entries(app.applicationMenu()),
            (QStringList{"Quillmere を開く\tCtrl+0", "ペアリング用QRコードを表示", "アップデートを確認…", "---",
                         "Quillmere Host を終了\tCtrl+Q"}));
  HostAppL10n::setLanguageOverride(std::nullopt);

  // Show QR opens the window on the pairing tab; the check goes to the updater.
  EXPECT_TRUE(app.appCheckUpdatesItem()->isEnabled());
  app.appShowQRItem()->trigger();
  EXPECT_EQ(app.mainWindowModel()->selectedTab(), MainWindowTab::pairing);
  app.appCheckUpdatesItem()->trigger();
  // The window's check entry reaches the updater, counted once.
  EXPECT_EQ(updates->checks, 1);
}

TEST_F(ShellAppTest, QuitAndOpenShortcutsWorkWhereverTheProgramHasTheKeyboard) {
  auto o = options();
  l10n.preferences().setBool(MainWindowModel::kStartMinimizedKey, true);
  ShellApp app(o);
  app.launch();
  QWidget* window = MainWindowController::shared().window();
  ASSERT_NE(window, nullptr);
  window->hide();

  // Ctrl+0 with the tray menu open: the menu closes and the window opens.
  QMenu* menu = app.statusMenu();
  menu->popup(QPoint(10, 10));
  ASSERT_TRUE(test::waitFor([&] { return menu->isVisible(); }));
  // Ctrl+0 works while the popup has the keyboard: it closes the menu and shows the window.
  QTest::keyClick(menu, Qt::Key_0, Qt::ControlModifier);
  EXPECT_FALSE(menu->isVisible());
  EXPECT_TRUE(window->isVisible());

  // Ctrl+Q: from the open tray menu, the main window and the update prompt,
  // each ends the event loop as choosing Quit does.
  auto quitsFrom = [](std::function<QWidget*()> focus) {
    int code = -1;
    // The click is queued, since exec below blocks; it runs once the loop is turning.
    QTimer::singleShot(0, [&] {
      QWidget* target = focus();
      ASSERT_NE(target, nullptr);
      QTest::keyClick(target, Qt::Key_Q, Qt::ControlModifier);
    });
    QTimer guard;
    guard.setSingleShot(true);
    // Exit code 7 marks a timeout, distinct from the 0 a quit gives.
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    guard.start(test::kPatienceMs);  // a deadline only: a working Ctrl+Q ends the loop at once
    code = QCoreApplication::exec();
    // True only when the loop ended with 0, that is through Quit.
    return code == 0;
  };
  EXPECT_TRUE(quitsFrom([&]() -> QWidget* {
    menu->popup(QPoint(10, 10));
    return menu;
  })) << "tray menu";
  // The popup may still be open after the quit, so it is hidden before the next case.
  menu->hide();
  EXPECT_TRUE(quitsFrom([&]() -> QWidget* { return MainWindowController::shared().root(); })) << "main window";
  auto release = *test::availableState("2.0", std::nullopt).release;
  EXPECT_TRUE(quitsFrom([&]() -> QWidget* {
    UpdatePromptWindow::shared().present(release, "1.0", "title", [](auto) {});
    return UpdatePromptWindow::shared().installButton();
  })) << "update prompt";
  // Closes the prompt opened for the last case.
  UpdatePromptWindow::shared().finish(UpdatePromptWindow::Choice::later);

  // A modal box keeps the key until it closes.
  bool quit = false;
  // Records any trigger of Quit, which must not happen while the box is modal.
  QObject::connect(app.quitItem(), &QAction::triggered, [&] { quit = true; });
  // Queued because QMessageBox::information blocks in its own loop; by then the box is the active
  // modal widget.
  QTimer::singleShot(0, [&] {
    QWidget* box = QApplication::activeModalWidget();
    ASSERT_NE(box, nullptr);
    QTest::keyClick(box, Qt::Key_Q, Qt::ControlModifier);
    box->close();
  });
  // Returns when the queued code closes the box, after Ctrl+Q was pressed on it.
  QMessageBox::information(window, "modal", "modal");
  EXPECT_FALSE(quit);
}

}  // namespace
}  // namespace qmz
