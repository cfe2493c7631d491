/*
 * Drives the shell's main window model and its tab widgets against fakes. ModelTest builds a
 * MainWindowModel from Services whose callbacks read the fixture's own fields (started, inventory,
 * probe, runtime, login, updates), so a test changes a field, calls refresh() or publishes an
 * update state, and then checks the model's values, the signals it emitted, and the texts,
 * colours, geometry and focus of the widgets listening to it. Background work runs inline unless a
 * test swaps in the thread pool, so most checks can follow their trigger directly. Tests that need
 * real painting, timers, modal boxes or a loopback HTTP server wait with test::waitFor or a zero
 * timer instead. The shared MainWindowController is reset after every fixture test.
 */
#include <QBuffer>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPainter>
#include <QMessageBox>
#include <QThreadPool>
#include <QTimer>
#include <condition_variable>
#include <mutex>
#include <set>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QStyleOptionComboBox>
#include <sstream>

#include "shell/ConnectionTab.hpp"
#include "shell/DevicesTab.hpp"
#include "shell/LoopbackImageServer.hpp"
#include "shell/PairingTab.hpp"
#include "shell/PermissionsTab.hpp"
#include "shell/QtTestMain.hpp"
#include "shell/SettingsTab.hpp"
#include "shell/ShellFakes.hpp"
#include "shell/UpdatesTab.hpp"

namespace qmz {
namespace {

// Registered during static initialization so gtest sets the Qt environment up before the first
// test runs; gtest takes ownership of the pointer, and the const variable only exists to force the
// call.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::QtEnvironment);

using Inventory = NetworkInfo::PairingEndpointInventory;

/// A model over fakes, everything run at once on the main thread.
class ModelTest : public ::testing::Test {
 protected:
  // Fresh fakes for every test. updates is left null here, so a model built before a test assigns
  // an updater has none; UpdatesTabWithoutAnUpdaterSaysSoAndOffersNoCheck relies on that.
  void SetUp() override {
    probe = std::make_shared<test::FakePermissionProbe>();
    runtime = std::make_shared<test::FakeShellRuntime>();
    login = std::make_shared<test::FakeLoginItem>();
  }
  // TearDown runs before the fixture's members are destroyed, so the process-wide controller drops
  // any window attached to this fixture's model before model_ is freed.
  void TearDown() override { MainWindowController::shared().reset(); }

  // Most callbacks capture this and read fields at call time, so later changes to started,
  // inventory or the fakes reach an existing model. The plain values (updates, websiteRoot,
  // version) are copied once, when the model is built.
  MainWindowModel::Services services() {
    MainWindowModel::Services s;
    // A null provider result stands for a host that has not started; RefreshWithAndWithoutRuntime
    // shows the model then falling back to the inventory alone and to the boot status.
    s.runtimeProvider = [this] { return started ? std::shared_ptr<ShellRuntime>(runtime) : nullptr; };
    s.permissions = std::make_shared<PermissionManager>(probe);
    s.tailscaleProbe = [] { return TailscaleStatus::stopped(); };
    s.inventory = [this] { return inventory; };
    // Runs every piece of background work on the calling thread before returning, so a refresh or
    // removal is complete when the call that started it returns.
    s.background = [](std::function<void()> work) { work(); };
    s.loginItem = login;
    // Records every URL and reports success, letting tests check exactly which pages were opened
    // and in what order.
    s.openUrl = [this](const QUrl& url) {
      opened.push_back(url);
      return true;
    };
    // Records each settings address; PermissionsTabLinksOnlyWhenMissing uses an empty list to
    // prove that nothing was opened.
    s.openSettings = [this](const std::string& address) {
      settingsOpened.push_back(address);
      return true;
    };
    s.hostLine = [] { return std::string("desk \u00B7 ana"); };
    s.preferredLanguages = [] { return std::vector<std::string>{"en-US"}; };
    // The preferences live in the scoped l10n fixture, so stored switches and the language
    // override are discarded together with it.
    s.preferences = &l10n.preferences();
    s.clock = &clock;
    s.websiteRoot = "https://example.invalid/";
    s.currentVersion = "1.2.3";
    s.build = "77";
    // Copied when the model is built: a test that needs an updater must assign updates before its
    // first call to model().
    s.updates = updates;
    return s;
  }
  // Builds the model lazily on first use, so a test can set any field first; every later call
  // returns the same instance.
  MainWindowModel& model() {
    if (!model_) model_ = std::make_unique<MainWindowModel>(services());
    return *model_;
  }

  test::ScopedShellL10n l10n;
  ManualClock clock;
  std::shared_ptr<test::FakePermissionProbe> probe;
  std::shared_ptr<test::FakeShellRuntime> runtime;
  std::shared_ptr<test::FakeLoginItem> login;
  std::shared_ptr<test::FakeUpdates> updates;
  std::optional<Inventory> inventory = Inventory{"192.168.1.9", "192.168.1.9", std::nullopt, std::nullopt, {}};
  // Read by runtimeProvider on each call; false makes the model see no runtime at all.
  bool started = true;
  std::vector<QUrl> opened;
  std::vector<std::string> settingsOpened;
  std::unique_ptr<MainWindowModel> model_;
};

// Without a runtime, the model reports port 47910 and the boot status, lists routes from the
// inventory alone and shows no devices. Once started, the runtime's port, snapshot and devices
// take over.
TEST_F(ModelTest, RefreshWithAndWithoutRuntime) {
  started = false;
  runtime->lan = 50000;
  runtime->snapshot = {true, HostTransportState::connected};
  // Last seen at clock.now(), which the model reports as connected recently.
  runtime->devices = {test::makeDevice("A", "Phone", "iPhone17,1", std::nullopt, clock.now())};
  model().refresh();
  EXPECT_EQ(model().lanPort(), 47910);
  EXPECT_EQ(model().connection().status.kind, ConnectionSnapshot::Kind::boot);
  ASSERT_EQ(model().connection().routes.size(), 1u);  // routes from the inventory alone
  EXPECT_TRUE(model().pairedDevices().empty());
  started = true;
  model().refresh();
  EXPECT_EQ(model().lanPort(), 50000);
  EXPECT_EQ(model().connection().status.kind, ConnectionSnapshot::Kind::connected);
  EXPECT_EQ(model().connection().routes.front().value, "192.168.1.9:50000");
  ASSERT_EQ(model().pairedDevices().size(), 1u);
  EXPECT_TRUE(model().pairedDevices().front().connectedRecently);
  EXPECT_EQ(model().tailscaleStatus(), TailscaleStatus::stopped());
  // The error is applied on the next refresh and outranks the connected snapshot still coming from
  // the runtime.
  model().setRuntimeError("bind failed");
  model().refresh();
  EXPECT_EQ(model().connection().status, (ConnectionSnapshot::Status{ConnectionSnapshot::Kind::error, "bind failed"}));
}

// A refresh that finds the same connection and device list emits nothing; one changed transport
// state emits connectionChanged exactly once.
TEST_F(ModelTest, UnchangedValuesAreNotPublishedAgain) {
  model().refresh();
  int connectionSignals = 0;
  int deviceSignals = 0;
  // Connected only after the first refresh, so the baseline values are already stored and the next
  // identical refresh has nothing new to publish.
  QObject::connect(&model(), &MainWindowModel::connectionChanged, [&] { ++connectionSignals; });
  QObject::connect(&model(), &MainWindowModel::pairedDevicesChanged, [&] { ++deviceSignals; });
  model().refresh();
  EXPECT_EQ(connectionSignals, 0);
  EXPECT_EQ(deviceSignals, 0);
  runtime->snapshot = {true, HostTransportState::recovering};
  model().refresh();
  EXPECT_EQ(connectionSignals, 1);
}

// The fake's state handler stands for the menu and must run before the model emits
// updateInfoChanged. lastChecked stays empty while checking and is set to the clock's time when
// upToDate arrives. 150 seconds later the header reads "2 min ago".
TEST_F(ModelTest, UpdateStatesReachTheMenuFirstAndStampTheCheck) {
  updates = std::make_shared<test::FakeUpdates>();
  std::vector<std::string> order;
  // Installed before model() builds the model, so the handler is already in the chain when the
  // model subscribes.
  updates->setStateHandler([&](const ShellUpdateState&) { order.push_back("menu"); });
  QObject::connect(&model(), &MainWindowModel::updateInfoChanged, [&] { order.push_back("model"); });
  EXPECT_EQ(model().updateInfo().state.kind, ShellUpdateState::Kind::idle);
  EXPECT_EQ(model().updateInfo().headerSummary(clock.now()).first, "Not checked yet");

  ShellUpdateState checking;
  checking.kind = ShellUpdateState::Kind::checking;
  updates->publish(checking);
  EXPECT_EQ(order, (std::vector<std::string>{"menu", "model"}));
  EXPECT_EQ(model().updateInfo().lastChecked, std::nullopt);
  clock.advance(std::chrono::seconds(10));
  ShellUpdateState upToDate;
  upToDate.kind = ShellUpdateState::Kind::upToDate;
  updates->publish(upToDate);
  EXPECT_EQ(model().updateInfo().lastChecked, clock.now());
  clock.advance(std::chrono::seconds(150));
  auto [text, tone] = model().updateInfo().headerSummary(clock.now());
  EXPECT_EQ(text, "Up to date \u00B7 checked 2 min ago");
  EXPECT_EQ(tone, StatusTone::positive);
}

// The host came back from swaps that failed (one start may put back two
// interrupted ones): the updates tab tells of each until a check brings news
// of its own.
TEST_F(ModelTest, TheUpdatesTabTellsOfTheSwapsThatFailed) {
  // Two failed swaps, both present before the model is built, so the first summary already reports
  // them.
  updates = std::make_shared<test::FakeUpdates>();
  updates->failures = {SwapOutcome{"3.1.0", "the swap was interrupted"},
                       SwapOutcome{"3.0.0", "the new host did not start"}};
  auto [text, tone] = model().updateInfo().headerSummary(clock.now());
  // One line per failure, in the order given, each naming the target version and its reason; the
  // tone is critical.
  EXPECT_EQ(text,
            "The update to 3.1.0 could not be installed: the swap was interrupted\n"
            "The update to 3.0.0 could not be installed: the new host did not start");
  EXPECT_EQ(tone, StatusTone::critical);
  ShellUpdateState upToDate;
  upToDate.kind = ShellUpdateState::Kind::upToDate;
  // An upToDate state is not news of its own, so the failure lines stay; an available release
  // replaces them.
  updates->publish(upToDate);  // a background check that held the release back
  EXPECT_EQ(model().updateInfo().headerSummary(clock.now()).first, text);
  updates->publish(test::availableState("3.0.0", std::nullopt));
  EXPECT_EQ(model().updateInfo().headerSummary(clock.now()).first, "Version 3.0.0 is available");
}

// The handler publishes applying from inside the delivery of readyToApply. The model must end on
// the newer state, not let the older one finish last and overwrite it.
TEST_F(ModelTest, AStaleStateDoesNotOverwriteTheNewerOne) {
  // The menu applies a staged update at once; the swap publishes applying
  // while readyToApply is still being handed down the chain.
  updates = std::make_shared<test::FakeUpdates>();
  updates->setStateHandler([this](const ShellUpdateState& state) {
    if (state.kind == ShellUpdateState::Kind::readyToApply) {
      ShellUpdateState applying;
      applying.kind = ShellUpdateState::Kind::applying;
      updates->publish(applying);
    }
  });
  // Builds the model before the first publish so it is subscribed when readyToApply goes out.
  model();
  ShellUpdateState ready;
  ready.kind = ShellUpdateState::Kind::readyToApply;
  updates->publish(ready);
  EXPECT_EQ(model().updateInfo().state.kind, ShellUpdateState::Kind::applying);
}

// Checks the header text and tone for every update state on a bare UpdateInfo, with no model
// involved; the lambda replaces the state and asks for the summary at the clock's time.
TEST_F(ModelTest, HeaderSummaryPerState) {
  using Kind = ShellUpdateState::Kind;
  UpdateInfo info;
  auto summary = [&](ShellUpdateState s) {
    info.state = std::move(s);
    return info.headerSummary(clock.now());
  };
  EXPECT_EQ(summary(test::availableState("2.0", std::nullopt)),
            std::make_pair(std::string("Version 2.0 is available"), StatusTone::warning));
  ShellUpdateState failed;
  failed.kind = Kind::failed;
  // A failure's message is shown exactly as given, with a critical tone.
  failed.message = "badStatus(404)";
  EXPECT_EQ(summary(failed), std::make_pair(std::string("badStatus(404)"), StatusTone::critical));
  // Downloading, verifying and applying all share one status text with a neutral tone.
  for (auto kind : {Kind::downloading, Kind::verifying, Kind::applying}) {
    ShellUpdateState s;
    s.kind = kind;
    EXPECT_EQ(summary(s), std::make_pair(L("host.neg.status"), StatusTone::neutral));
  }
  ShellUpdateState s;
  s.kind = Kind::readyToApply;
  EXPECT_EQ(summary(s).second, StatusTone::warning);
  s.kind = Kind::checking;
  EXPECT_EQ(summary(s).first, L("host.boot.status"));
  s.kind = Kind::upToDate;
  // upToDate with no lastChecked stamp falls back to the never-checked text rather than a
  // checked-ago line.
  EXPECT_EQ(summary(s), std::make_pair(L("main.updates.header.never_checked"), StatusTone::neutral));
}

// The language override goes into both site URLs; the licences link is a local file. A settings
// opener reports false and opens nothing when its permission is already granted, and true,
// recording its address, when the permission is missing.
TEST_F(ModelTest, SiteLinksAndSettingsOpeners) {
  HostAppL10n::setLanguageOverride("ja");
  model().openSupport();
  model().openWebsite();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].toString(), "https://example.invalid/ja/support/");
  EXPECT_EQ(opened[1].toString(), "https://example.invalid/ja/");
  model().openOssLicenses();
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_TRUE(opened[2].toLocalFile().endsWith("Fonts/Inter-OFL.txt"));

  probe->screen = true;
  EXPECT_FALSE(model().openScreenRecordingSettings());
  probe->accessibility = false;
  EXPECT_TRUE(model().openAccessibilitySettings());
  // The permission is read again after opening, and it still reports missing because the probe was
  // not changed.
  EXPECT_FALSE(model().permissions().accessibility);
  EXPECT_EQ(settingsOpened, (std::vector<std::string>{MainWindowModel::kAccessibilitySettings}));
}

// A refused toggle returns false, logs the reason to stderr and leaves launchAtLogin reading the
// real, unchanged state; the change signal still fires once so a bound switch moves back. After
// the refusal is lifted, the same call succeeds.
TEST_F(ModelTest, LaunchAtLoginFollowsTheRealState) {
  login->refuse = true;
  int published = 0;
  QObject::connect(&model(), &MainWindowModel::launchAtLoginChanged, [&] { ++published; });
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(model().setLaunchAtLogin(true));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[MainWindowModel] launchAtLogin toggle failed: refused"), std::string::npos);
  EXPECT_FALSE(model().launchAtLogin());
  EXPECT_EQ(published, 1);  // published anyway, so the switch snaps back
  login->refuse = false;
  EXPECT_TRUE(model().setLaunchAtLogin(true));
  EXPECT_TRUE(model().launchAtLogin());
}

// Each case sets whether the runtime exists, its snapshot and an optional error, refreshes, and
// checks the tab's status text and colour and the label's text against the table.
TEST_F(ModelTest, ConnectionTabStatusTexts) {
  ConnectionTab tab(model());
  struct Case {
    std::optional<HostStatusSnapshot> snapshot;
    std::optional<std::string> error;
    QString text;
    ColorRole color;
  };
  // A nullopt snapshot means no runtime and shows "Starting…". started but idle is still
  // connecting, recovering is reconnecting, and an error wins even over a connected snapshot.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "Starting…", Palette::textDim},
      {HostStatusSnapshot{false, HostTransportState::idle}, std::nullopt, "No device connected", Palette::textDim},
      {HostStatusSnapshot{true, HostTransportState::connected}, std::nullopt, "Device connected", Palette::green},
      {HostStatusSnapshot{true, HostTransportState::idle}, std::nullopt, "Connecting…", Palette::amber},
      {HostStatusSnapshot{true, HostTransportState::recovering}, std::nullopt, "Reconnecting…", Palette::amber},
      {HostStatusSnapshot{true, HostTransportState::connected}, "port busy", "Error: port busy", Palette::red},
  };
  for (const auto& c : cases) {
    started = c.snapshot.has_value();
    if (c.snapshot) runtime->snapshot = *c.snapshot;
    // Passing nullopt clears the error left by an earlier case, so each case starts from its own
    // row.
    model().setRuntimeError(c.error);
    model().refresh();
    EXPECT_EQ(tab.statusText(), c.text);
    EXPECT_EQ(tab.statusColor(), c.color) << c.text.toStdString();
    EXPECT_EQ(tab.findChild<ThemedLabel*>("status")->text(), c.text);
  }
  // With no inventory and no routes, the list shows its empty-state label.
  inventory.reset();
  model().refresh();
  auto* empty = tab.findChild<ThemedLabel*>("emptyRoutes");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->text(), "No network address available");
}

// Checks the device count pill, that a card title falls back to a model name when the device
// reports none, the dimmed placeholder for a missing MAC address, and the confirm-then-remove flow
// including a failed store save.
TEST_F(ModelTest, DevicesTabEmptyFilledAndRemoval) {
  DevicesTab tab(model());
  tab.show();
  model().refresh();
  EXPECT_EQ(tab.findChild<Pill*>("count")->text(), "0");
  // No cards at all before the runtime reports devices.
  EXPECT_TRUE(tab.findChildren<Card*>("deviceCard").isEmpty());

  runtime->devices = {test::makeDevice("A", "Office phone", "iPhone16,1", std::nullopt, clock.now()),
                      test::makeDevice("B", std::nullopt, "iPad13,1", "aa:bb:cc:dd:ee:ff", std::nullopt)};
  model().refresh();
  QApplication::processEvents();
  EXPECT_EQ(tab.findChild<Pill*>("count")->text(), "2");
  auto titles = tab.findChildren<ElidedLabel*>("deviceTitle");
  ASSERT_EQ(titles.size(), 2);
  EXPECT_EQ(titles[0]->fullText(), "Office phone");
  // Device B has no name of its own, so its title comes from its model identifier "iPad13,1".
  EXPECT_EQ(titles[1]->fullText(), "iPad Air (4th gen)");
  auto dim = tab.findChildren<ElidedValueLabel*>("detailDim");
  ASSERT_EQ(dim.size(), 1);  // only the device without a MAC address
  EXPECT_EQ(dim[0]->fullText(), "Not reported");
  EXPECT_EQ(dim[0]->role(), Palette::textDim);

  std::vector<QString> asked;
  bool answer = false;
  // The hook stands in for the confirmation dialog. It refreshes while "open", as the 2-second
  // timer might, so the removal must not depend on the card that was clicked still existing.
  tab.setConfirm([&](QWidget*, const QString& message, const QString& informative) {
    asked.push_back(message);
    EXPECT_EQ(informative, "This device will need to pair again to reconnect.");
    // The 2-second refresh may replace every card while the alert is open.
    model().refresh();
    return answer;
  });
  // The first answer is false, so nothing is removed; the second click, with answer true, removes
  // device "A" only.
  tab.findChildren<PillButton*>("remove")[0]->click();
  EXPECT_EQ(asked, (std::vector<QString>{"Remove Office phone?"}));
  EXPECT_TRUE(runtime->removed.empty());
  answer = true;
  tab.findChildren<PillButton*>("remove")[0]->click();
  EXPECT_EQ(runtime->removed, (std::vector<std::string>{"A"}));
  QApplication::processEvents();
  EXPECT_EQ(tab.findChild<Pill*>("count")->text(), "1");
  // Replaced cards may still exist until deletion, so the visible ones are counted; only the
  // remaining device's card may be shown.
  int shownCards = 0;  // the replaced cards leave the screen at once
  for (auto* card : tab.findChildren<Card*>("deviceCard")) shownCards += card->isVisibleTo(&tab) ? 1 : 0;
  EXPECT_EQ(shownCards, 1);

  // The fake's save fails, and the model logs the failure to stderr rather than throwing.
  runtime->failRemoval = true;
  ::testing::internal::CaptureStderr();
  // Goes straight to the removal path by identifier, with the confirm hook still answering true.
  tab.confirmRemove("B", "x");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[MainWindowModel] removeDevice failed: store save failed"),
            std::string::npos);
}

// Removing a device leaves the page where the user was: a removal near the
// top keeps the top in view, one further down keeps that place (as far as
// the shorter list allows), never a jump to the bottom.
TEST_F(ModelTest, RemovingADeviceKeepsThePageWhereItWas) {
  // The tab is placed in a margin-free layout inside a 539 by 400 window, so its scroll area is
  // shorter than ten cards and can scroll.
  QWidget window;
  auto* tab = new DevicesTab(model());
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(tab);
  window.resize(539, 400);
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, test::kPatienceMs));
  // Every removal is confirmed at once.
  tab->setConfirm([](QWidget*, const QString&, const QString&) { return true; });
  started = true;
  struct Case {
    const char* name;
    int removed;     // which card's button
    int scrolledTo;  // where the page was, in pixels from the top
  };
  // One case removes the first card with the page at the top; the other scrolls to 300 pixels and
  // removes the fifth card, below the top of the page.
  for (const Case& c : {Case{"at the top", 0, 0}, Case{"half way down", 4, 300}}) {
    SCOPED_TRACE(c.name);
    runtime->devices.clear();
    for (int i = 0; i < 10; ++i) {
      runtime->devices.push_back(test::makeDevice("D" + std::to_string(i), "Phone " + std::to_string(i), "iPhone16,1",
                                                  std::nullopt, std::nullopt));
    }
    model().refresh();
    QApplication::processEvents();
    QScrollBar* bar = tab->verticalScrollBar();
    // Waits until the list is more than 200 pixels taller than the page, so scrolling to the
    // case's position is possible and a jump would be visible.
    ASSERT_TRUE(test::waitFor([&] { return bar->maximum() > c.scrolledTo + 200; }))
        << "the list must be taller than the page: " << bar->maximum();
    bar->setValue(c.scrolledTo);
    auto* remove = tab->findChildren<PillButton*>("remove")[c.removed];
    // click() alone does not move the focus, so focus is given to the button by hand, as a mouse
    // click would.
    remove->setFocus(Qt::MouseFocusReason);  // where a click leaves the focus
    remove->click();
    // The inline background and refresh have already removed the device from the fake by the time
    // the click returns.
    ASSERT_EQ(runtime->devices.size(), 9u);
    // The tab rebuilds its cards asynchronously; waiting for nine remove buttons ensures the new
    // list is in place before the scroll position is read.
    ASSERT_TRUE(test::waitFor([&] { return tab->findChildren<PillButton*>("remove").size() == 9; }));
    QApplication::processEvents();
    // The position is kept as far as the shorter list allows: 0 stays 0, and 300 stays 300 unless
    // the new maximum is lower.
    EXPECT_EQ(bar->value(), std::min(c.scrolledTo, bar->maximum()));
  }
}

// If the removal ran on the main thread, beforeRemoval would block that thread, the zero timer
// could never fire, and the watchdog would release the removal after kPatienceMs and set
// watchdogFired.
TEST_F(ModelTest, ABlockingRemovalLeavesTheWindowsEventLoopRunning) {
  // The removal writes the store and closes the session; a slow disk must not
  // freeze the window. Here the removal can only finish once the event loop
  // has run a timer; a watchdog frees it otherwise, and says so.
  runtime->devices = {test::makeDevice("A", "Phone", "iPhone16,1", std::nullopt, clock.now())};
  started = true;
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  bool watchdogFired = false;
  bool finished = false;
  // Called inside the removal, on whatever thread the removal runs on. wait_for with a predicate
  // returns false only on timeout, and the watchdog then frees the removal itself.
  runtime->beforeRemoval = [&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::milliseconds(test::kPatienceMs), [&] { return released; })) {
      watchdogFired = true;
      released = true;
    }
  };
  auto s = services();
  // A copy of the services with the removal moved onto the global thread pool; the fixture's model
  // is not used here.
  s.background = [](std::function<void()> work) { QThreadPool::globalInstance()->start(std::move(work)); };
  MainWindowModel m(s);
  bool done = false;
  m.removeDevice("A", [&] { done = true; });
  // Fires only when the main event loop runs, which test::waitFor below lets it do.
  QTimer::singleShot(0, [&] {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  });
  ASSERT_TRUE(test::waitFor([&] { return done; }));
  {
    std::lock_guard lock(mutex);
    finished = released;
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(watchdogFired) << "the removal ran on the window's thread";
  EXPECT_EQ(runtime->removed, (std::vector<std::string>{"A"}));
  // The device list is read again after the removal completes, so the removed device is gone from
  // the model as well.
  EXPECT_TRUE(m.pairedDevices().empty());  // read again once the removal was done
  // Ensures the pool task, which captures locals by reference, has finished before they go out of
  // scope.
  QThreadPool::globalInstance()->waitForDone();
}

// Compares the picker's average lightness under the starting palette, a dark palette and the
// starting palette restored: above 160 counts as light and below 128 as dark, on the 0 to 255
// lightness scale.
TEST_F(ModelTest, LanguagePickerFollowsTheAppearance) {
  // Switching the desktop to dark while the window is open must not leave
  // the picker light (and the other way round).
  const QPalette saved = QApplication::palette();
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(37, 37, 37));
  dark.setColor(QPalette::WindowText, Qt::white);
  dark.setColor(QPalette::Base, QColor(48, 48, 48));
  dark.setColor(QPalette::Button, QColor(58, 58, 58));
  dark.setColor(QPalette::ButtonText, Qt::white);
  dark.setColor(QPalette::Text, Qt::white);
  // Grabs the picker and averages pixel lightness over the middle half of its rows and the left
  // half of its width from x=4, where the field background dominates over the arrow.
  auto pickerLightness = [](QComboBox* picker) {
    QApplication::processEvents();
    QImage image = picker->grab().toImage();
    long sum = 0;
    int n = 0;
    for (int y = image.height() / 4; y < image.height() * 3 / 4; ++y) {
      for (int x = 4; x < image.width() / 2; ++x) {
        sum += QColor(image.pixel(x, y)).lightness();
        ++n;
      }
    }
    // A picker with nothing to sample returns -1, which fails both the light and the dark check.
    return n == 0 ? -1 : static_cast<int>(sum / n);
  };
  SettingsTab tab(model());
  tab.resize(540, 700);
  tab.show();
  auto* picker = tab.findChild<QComboBox*>();
  ASSERT_NE(picker, nullptr);
  EXPECT_GT(pickerLightness(picker), 160);
  // Changing the application palette while the tab is shown must restyle the picker without it
  // being rebuilt.
  QApplication::setPalette(dark);
  EXPECT_LT(pickerLightness(picker), 128);
  // The saved palette is restored so later tests see the original appearance.
  QApplication::setPalette(saved);
  EXPECT_GT(pickerLightness(picker), 160);
}

// Renders the tray glyph at 16, 22 and 32 pixels on a light and a dark panel, with each neutral
// colour and every tone (48 images). Each image needs at least size times 3 pixels, e.g. 48 at
// size 16, that differ in luminance from the panel by 100 or more.
TEST(TrayGlyph, StandsOutOnLightAndDarkPanels) {
  // Counts, away from the status dot, the pixels that differ clearly from
  // the panel: the glyph must be seen on either, in each tone and with
  // either palette's neutral colour.
  auto luminance = [](QRgb c) { return 0.299 * qRed(c) + 0.587 * qGreen(c) + 0.114 * qBlue(c); };
  const QColor panels[] = {QColor(236, 236, 236), QColor(32, 32, 32)};
  const QColor neutrals[] = {QColor(40, 40, 40), QColor(Qt::white)};
  const MenuBarTone tones[] = {MenuBarTone::neutral, MenuBarTone::positive, MenuBarTone::warning,
                               MenuBarTone::critical};
  for (int size : {16, 22, 32}) {
    const int dot = statusDotDiameter(size, size);
    for (const QColor& panel : panels) {
      for (const QColor& neutral : neutrals) {
        for (MenuBarTone tone : tones) {
          QImage glyph = makeMenuBarImage("desktopcomputer", tone, size, neutral);
          ASSERT_EQ(glyph.size(), QSize(size, size));
          QImage shown(glyph.size(), QImage::Format_RGB32);
          shown.fill(panel);
          // The temporary painter composites the glyph, alpha included, over the panel and is
          // destroyed at the end of the statement, finishing the paint before the pixels are read.
          QPainter(&shown).drawImage(0, 0, glyph);
          int standingOut = 0;
          for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
              // For coloured tones, the top-right square of the status dot's diameter is skipped,
              // so the dot's own colour cannot make up for a glyph that is invisible.
              if (tone != MenuBarTone::neutral && x >= size - dot && y < dot) continue;
              if (std::abs(luminance(shown.pixel(x, y)) - luminance(panel.rgb())) >= 100) ++standingOut;
            }
          }
          EXPECT_GE(standingOut, size * 3) << "size " << size << ", panel " << panel.name().toStdString()
                                           << ", neutral " << neutral.name().toStdString() << ", tone "
                                           << static_cast<int>(tone);
        }
      }
    }
  }
}

// A device name and a runtime error both carry markup. The device title, the connection status and
// the removal alert must show it as plain text.
TEST_F(ModelTest, TextsFromOutsideAreShownAsPlainText) {
  // A phone names itself; an error carries what a peer said. Neither may be
  // read as markup (which would also load local images by path).
  const QString markup = "<h1>Big</h1><img src=\"/etc/x.png\">";
  // As markup it would be one large word ("Big"); as plain text it asks for
  // the width of every character of it.
  auto drawnLikePlainText = [&](QLabel* label) {
    // A label drawing the raw string needs at least the width of all its characters; rendered as
    // markup, it would show only the word "Big" and be narrower.
    return label->sizeHint().width() >= QFontMetrics(label->font()).horizontalAdvance(markup);
  };
  runtime->devices = {test::makeDevice("A", markup.toStdString(), "iPhone16,1", std::nullopt, clock.now())};
  DevicesTab devices(model());
  ConnectionTab connection(model());
  model().setRuntimeError(markup.toStdString());
  model().refresh();
  auto* title = devices.findChild<ElidedLabel*>("deviceTitle");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->fullText(), markup);
  EXPECT_TRUE(drawnLikePlainText(title));
  EXPECT_TRUE(drawnLikePlainText(connection.findChild<ThemedLabel*>("status")));

  // The removal alert names the device too.
  std::optional<Qt::TextFormat> alertFormat;
  // No confirm hook is set on this tab, so the click opens a real modal box. The zero timer runs
  // inside that box's event loop, records its text format and rejects it.
  QTimer::singleShot(0, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      alertFormat = box->textFormat();
      box->reject();
    }
  });
  devices.findChild<PillButton*>("remove")->click();
  ASSERT_TRUE(alertFormat.has_value());
  EXPECT_EQ(*alertFormat, Qt::PlainText);
  // Rejecting the alert cancels the removal.
  EXPECT_TRUE(runtime->removed.empty());
}

// Walks the route list from empty, to a LAN plus tailnet inventory, back to LAN only, then to
// empty again under a Japanese override, checking only the labels actually visible on the tab.
TEST_F(ModelTest, ReplacedRouteLinesVanishAtOnce) {
  // The route list is rebuilt when the routes change; what it replaced must
  // not stay on screen (or answer a language change) until it is deleted.
  auto visibleTexts = [](QWidget& tab) {
    QStringList texts;
    for (auto* list : tab.findChildren<RouteList*>()) {
      for (auto* label : list->findChildren<ThemedLabel*>()) {
        if (label->isVisibleTo(&tab)) texts << label->text();
      }
    }
    return texts;
  };
  ConnectionTab tab(model());
  tab.show();
  inventory.reset();
  model().refresh();
  QApplication::processEvents();
  EXPECT_EQ(visibleTexts(tab), QStringList{"No network address available"});
  inventory = Inventory{"10.0.0.2", "10.0.0.2", "100.1.2.3", std::nullopt, {}};
  model().refresh();
  // Checked before events are processed, so the old empty-state label must be hidden at once, not
  // only after deferred deletion.
  EXPECT_FALSE(visibleTexts(tab).contains("No network address available"));
  QApplication::processEvents();
  // The new inventory's tailnet address adds a route labelled "Tailnet".
  EXPECT_TRUE(visibleTexts(tab).contains("Tailnet"));
  inventory = Inventory{"10.0.0.2", "10.0.0.2", std::nullopt, std::nullopt, {}};
  model().refresh();
  EXPECT_FALSE(visibleTexts(tab).contains("Tailnet"));
  inventory.reset();
  model().refresh();
  HostAppL10n::setLanguageOverride(std::string("ja"));
  tab.retranslate();
  QApplication::processEvents();
  // After the language change only the current empty-state label may be visible and translated; a
  // stale one answering the language change would add a second entry.
  ASSERT_EQ(visibleTexts(tab).size(), 1);
  EXPECT_NE(visibleTexts(tab).front(), "No network address available");
}

// At 120 pixels the monospace identifier is shortened in the middle, keeping its start and end.
// Both the copy shortcut and the context menu's first action copy the full value, and at 2000
// pixels the text is shown whole.
TEST_F(ModelTest, LongValuesAreCutInTheMiddleAndCopiedWhole) {
  ElidedValueLabel label(monospaceFont(11), Palette::textMid);
  const QString id = QStringLiteral("5F0C2D8E-1B7A-4C55-9E21-7D3A64B0C9F1-AND-A-LONG-TAIL");
  label.setFullText(id);
  label.resize(120, 20);
  label.show();
  EXPECT_TRUE(label.text().contains(QChar(0x2026)));
  EXPECT_TRUE(label.text().startsWith("5F0C"));
  EXPECT_TRUE(label.text().endsWith("TAIL"));
  label.setFocus();
  QTest::keySequence(&label, QKeySequence::Copy);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), id);
  // Cleared so the menu's copy must put the value there again, not leave the earlier copy in
  // place.
  QGuiApplication::clipboard()->clear();
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2), label.mapToGlobal(QPoint(2, 2)));
  QApplication::sendEvent(&label, &event);
  auto* menu = label.findChild<QMenu*>();
  ASSERT_NE(menu, nullptr);
  menu->actions().front()->trigger();  // "Copy" copies the whole value too
  EXPECT_EQ(QGuiApplication::clipboard()->text(), id);
  menu->close();
  label.resize(2000, 20);
  EXPECT_EQ(label.text(), id);
}

// Opens a value's context menu on the first card, then drops a device so the refresh replaces the
// cards. The menu must close together with its card, leaving no popup and no crash.
TEST_F(ModelTest, TheCopyMenuOutlivesNoCardItBelongsTo) {
  // A value's copy menu is open when the 2-second refresh replaces the device
  // cards; the card, the value and its menu go without taking the program.
  // The steps follow each other directly, and each waits for what it needs:
  // timers plus fixed waits let a busy machine reorder or skip them.
  DevicesTab tab(model());
  tab.resize(540, 500);
  tab.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&tab, test::kPatienceMs));
  auto* count = tab.findChild<Pill*>("count");
  runtime->devices = {test::makeDevice("A", "Office phone", "iPhone16,1", std::nullopt, clock.now()),
                      test::makeDevice("B", std::nullopt, "iPad13,1", "aa:bb:cc:dd:ee:ff", std::nullopt)};
  model().refresh();
  ASSERT_TRUE(test::waitFor([&] { return count->text() == "2"; })) << "the two cards never came";
  // The first "detail" value label, which belongs to the first card.
  auto* value = tab.findChildren<ElidedValueLabel*>("detail")[0];
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), value->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(value, &event);
  // sendEvent returns with the menu shown as the active popup, so the label opens it without
  // blocking in a nested loop.
  ASSERT_NE(qobject_cast<QMenu*>(QApplication::activePopupWidget()), nullptr) << "the copy menu did not open";
  // Removing the last device makes the next refresh replace the cards while the menu is still
  // open.
  runtime->devices.pop_back();
  model().refresh();
  EXPECT_TRUE(test::waitFor([&] { return count->text() == "1"; })) << "the count shows " << count->text().toStdString();
  // The replaced card is deleted later, and its open menu with it.
  EXPECT_TRUE(test::waitFor([] { return QApplication::activePopupWidget() == nullptr; }))
      << "the menu outlived its card";
}

// The check button is disabled and busy only while checking; for downloading, verifying, applying
// and failed it is enabled and not busy. A click asks the updater for one check, and an available
// state updates the summary.
TEST_F(ModelTest, UpdatesTabCheckButton) {
  updates = std::make_shared<test::FakeUpdates>();
  UpdatesTab tab(model());
  auto* check = tab.findChild<PillButton*>("check");
  EXPECT_TRUE(check->isEnabled());
  using Kind = ShellUpdateState::Kind;
  for (auto kind : {Kind::checking, Kind::downloading, Kind::verifying, Kind::applying, Kind::failed}) {
    ShellUpdateState s;
    s.kind = kind;
    updates->publish(s);
    EXPECT_EQ(check->isEnabled(), kind != Kind::checking);
    EXPECT_EQ(check->isBusy(), kind == Kind::checking);
  }
  check->click();
  EXPECT_EQ(updates->checks, 1);
  updates->publish(test::availableState("3.1", std::nullopt));
  EXPECT_EQ(tab.findChild<ThemedLabel*>("summary")->text(), "Version 3.1 is available");
}

// Without an updater, the button stays disabled and the summary explains why, in English and again
// after retranslating to Japanese.
TEST_F(ModelTest, UpdatesTabWithoutAnUpdaterSaysSoAndOffersNoCheck) {
  UpdatesTab tab(model());  // no updater: a build that was not installed as a release
  auto* check = tab.findChild<PillButton*>("check");
  auto* summary = tab.findChild<ThemedLabel*>("summary");
  EXPECT_FALSE(check->isEnabled());
  EXPECT_EQ(summary->text(), "Updates are not available for this copy of Quillmere Host");
  HostAppL10n::setLanguageOverride("ja");
  tab.retranslate();
  EXPECT_FALSE(check->isEnabled());
  EXPECT_EQ(summary->text(), "この Quillmere Host ではアップデートを利用できません");
}

/// Whether everything on a tab page is inside the page, whole: no page
/// wider than its window, no widget running off its right edge, no button,
/// pill or one-line label narrower than its text (texts that may be long
/// wrap or end in "…" instead).
void expectFitsTheWindow(TabPage* page, const std::string& what) {
  // room is the viewport's width; QRect::right() is x plus width minus 1, so a widget ending
  // exactly at the viewport edge passes.
  QWidget* content = page->widget();
  const int room = page->viewport()->width();
  EXPECT_LE(content->width(), room) << what << ": the page is wider than the window";
  for (auto* widget : content->findChildren<QWidget*>()) {
    // Hidden or zero-sized widgets take no space on screen and are skipped.
    if (!widget->isVisibleTo(content) || widget->size().isEmpty()) continue;
    const QRect area(widget->mapTo(content, QPoint(0, 0)), widget->size());
    const QString name = widget->objectName().isEmpty() ? widget->metaObject()->className() : widget->objectName();
    EXPECT_LE(area.right(), room - 1) << what << ": " << name.toStdString() << " runs off the right edge";
    auto* label = qobject_cast<ThemedLabel*>(widget);
    // Only pills, pill buttons and one-line labels that neither elide nor wrap must be at least as
    // wide as their size hint; eliding and wrapping labels may be narrower by design.
    const bool fitsItsText = qobject_cast<PillButton*>(widget) != nullptr || qobject_cast<Pill*>(widget) != nullptr ||
                             (label != nullptr && qobject_cast<ElidedLabel*>(widget) == nullptr &&
                              qobject_cast<WrappingLabel*>(widget) == nullptr && !label->wordWrap());
    if (fitsItsText) {
      EXPECT_GE(widget->width(), widget->sizeHint().width())
          << what << ": " << name.toStdString() << " is cut (" << (label ? label->text().toStdString() : "") << ")";
    }
    // A wrapping label must be as tall as its width needs for all of its lines.
    if (auto* wrapping = qobject_cast<WrappingLabel*>(widget)) {
      EXPECT_GE(wrapping->height(), wrapping->heightForWidth(wrapping->width()))
          << what << ": " << name.toStdString() << " shows only part of its lines";
    }
  }
}

// A 72-character device name and a long failure text are shown on every tab in English and
// Japanese. Every page must fit its window, the name must elide on one line within its card, and
// the failure must wrap onto at least two lines.
TEST_F(ModelTest, LongNamesAndMessagesNeverWidenAPage) {
  // A phone that named itself at length and a failure text that names an
  // address: both used to push every page's right edge out of the window.
  const std::string longName = "Ana's iPhone 15 Pro Max from the design studio on the third floor, north";
  // Guards the name's length, so a shorter edit cannot make the test pass trivially.
  ASSERT_EQ(longName.size(), 72u);
  const std::string failure =
      "device server unavailable after a certificate change: bind 0.0.0.0:47910 failed: Address already in use "
      "(another program holds the port)";
  runtime->devices = {test::makeDevice("5F0C2D8E-1B7A-4C55-9E21-7D3A64B0C9F1", longName, "iPhone16,2",
                                       "a4:83:e7:12:9c:40", clock.now()),
                      test::makeDevice("B2E9A4C7-66D1-4F0A-8B3E-0C5D7F9A1E24", std::nullopt, "iPad14,1",
                                       std::nullopt, std::nullopt)};
  // The snapshot's third field carries the failure text, which the connection status shows through
  // the error format.
  runtime->snapshot = {false, HostTransportState::idle, failure};
  probe->accessibility = true;
  auto& controller = MainWindowController::shared();
  controller.attach(&model());
  for (const char* language : {"en", "ja"}) {
    HostAppL10n::setLanguageOverride(std::string(language));
    for (auto tab : kAllMainWindowTabs) {
      controller.show(tab);
      model().refresh();
      QApplication::processEvents();
      auto* page = controller.root()->page(tab);
      // grab() forces layout and painting, so widget sizes are final before they are measured.
      page->widget()->grab();  // lays the page out
      expectFitsTheWindow(page, std::string(language) + " " + title(tab));
    }
    auto* devices = controller.root()->page(MainWindowTab::devices);
    // Replaced cards may still exist until their deletion, so only the visible ones are collected.
    QList<Card*> cards;  // the shown ones (replaced cards wait for their deletion)
    for (auto* card : devices->findChildren<Card*>("deviceCard")) {
      if (card->isVisibleTo(devices)) cards << card;
    }
    ASSERT_EQ(cards.size(), 2) << language;
    auto* name = cards[0]->findChild<ElidedLabel*>("deviceTitle");
    EXPECT_EQ(name->fullText().toStdString(), longName);
    EXPECT_TRUE(name->text().endsWith(QChar(0x2026))) << name->text().toStdString();
    EXPECT_EQ(name->height(), name->sizeHint().height()) << "one line";
    for (const char* part : {"deviceState", "remove"}) {
      auto* widget = cards[0]->findChild<QWidget*>(part);
      const QRect inCard(widget->mapTo(cards[0], QPoint(0, 0)), widget->size());
      EXPECT_TRUE(cards[0]->rect().contains(inCard)) << language << " " << part;
    }
    auto* status = controller.root()->page(MainWindowTab::connection)->findChild<WrappingLabel*>("status");
    EXPECT_EQ(status->text().toStdString(), HostAppL10n::format("main.connection.status.error_fmt", {failure}));
    EXPECT_GE(status->height(), 2 * QFontMetrics(status->font()).height()) << "the message wraps";
  }
  // Clears the override so the language does not leak into later tests.
  HostAppL10n::setLanguageOverride(std::nullopt);
}

// A 60-character word must not widen the label: its minimum width is under 60 pixels. At its size
// hint it takes one line, and at the width of 20 characters it needs at least 3 lines, since 60
// characters alone fill three lines of 20.
TEST(WrappingLabel, BreaksAWordLongerThanALine) {
  test::ScopedShellL10n l10n;
  WrappingLabel label(interFont(12, FontWeight::regular), Palette::textMid);
  label.setText(QString(60, QLatin1Char('x')) + " and more");
  const int oneLine = QFontMetrics(label.font()).height();
  EXPECT_LT(label.minimumSizeHint().width(), 60);
  EXPECT_EQ(label.heightForWidth(label.sizeHint().width()), oneLine);
  const int narrow = QFontMetrics(label.font()).horizontalAdvance(QString(20, QLatin1Char('x')));
  EXPECT_GE(label.heightForWidth(narrow), 3 * oneLine);
}

// Showing the tab re-checks permissions. Screen recording is missing and shows its open link,
// while accessibility is granted and shows none. Clicking the link after access was granted
// refreshes the card and opens nothing.
TEST_F(ModelTest, PermissionsTabLinksOnlyWhenMissing) {
  probe->screen = false;
  probe->fetch = false;
  PermissionsTab tab(model());
  tab.show();  // showing re-checks the permissions
  EXPECT_TRUE(tab.screenCard().open->isVisibleTo(&tab));
  EXPECT_FALSE(tab.accessibilityCard().open->isVisibleTo(&tab));
  EXPECT_EQ(tab.screenCard().pill->text(), "Not granted");
  EXPECT_EQ(tab.accessibilityCard().pill->text(), "Granted");
  EXPECT_EQ(tab.findChild<ThemedLabel*>("listening")->text(), "Listening for devices on port 47910");
  // Granted in the meantime: the click refreshes the card and opens nothing.
  probe->screen = true;
  tab.screenCard().open->click();
  EXPECT_TRUE(settingsOpened.empty());
  EXPECT_FALSE(tab.screenCard().open->isVisibleTo(&tab));
}

// Each switch click stores the preference before startMinimizedChanged is emitted, and the second
// click stores false rather than deleting the key. Picking entry 2 sets the "ja" override and
// retranslates the sidebar, the picker and the connection tab; entry 0 clears it.
TEST_F(ModelTest, SettingsTabSwitchesAndLanguage) {
  MainWindowController::shared().attach(&model());
  MainWindowController::shared().show(MainWindowTab::settings);
  auto* root = MainWindowController::shared().root();
  ASSERT_NE(root, nullptr);
  auto* settings = static_cast<SettingsTab*>(root->page(MainWindowTab::settings));

  bool storedWhenPublished = false;
  QObject::connect(&model(), &MainWindowModel::startMinimizedChanged, [&] {
    // Read inside the signal, so it shows what was stored at the moment of publication.
    storedWhenPublished = l10n.preferences().boolean(MainWindowModel::kStartMinimizedKey);
  });
  settings->startMinimizedSwitch()->click();
  EXPECT_TRUE(storedWhenPublished);
  EXPECT_TRUE(model().startMinimized());
  settings->startMinimizedSwitch()->click();
  EXPECT_TRUE(l10n.preferences().contains(MainWindowModel::kStartMinimizedKey));  // set to false, not removed
  EXPECT_FALSE(l10n.preferences().boolean(MainWindowModel::kStartMinimizedKey));

  auto* picker = settings->languagePicker();
  ASSERT_EQ(picker->count(), 3);
  EXPECT_EQ(picker->itemText(0), "System language");
  auto* connectionRow = root->row(MainWindowTab::connection);
  EXPECT_EQ(connectionRow->text(), "Connection");
  picker->setCurrentIndex(2);
  // setCurrentIndex does not emit activated, which Qt raises only for user selection, so the
  // signal is emitted by hand to reach the tab's handler.
  Q_EMIT picker->activated(2);
  EXPECT_EQ(HostAppL10n::languageOverrideCode(), "ja");
  EXPECT_EQ(connectionRow->text(), "接続");
  EXPECT_EQ(picker->itemText(0), "システムの言語");
  auto* connectionTab = static_cast<ConnectionTab*>(root->page(MainWindowTab::connection));
  EXPECT_EQ(connectionTab->statusText(), "接続しているデバイスはありません");
  picker->setCurrentIndex(0);
  Q_EMIT picker->activated(0);
  EXPECT_EQ(HostAppL10n::languageOverrideCode(), std::nullopt);
  EXPECT_EQ(connectionRow->text(), "Connection");
  // The language round trip must leave the window at its 740 by 520 size.
  EXPECT_EQ(MainWindowController::shared().root()->size(), QSize(740, 520));
}

// With a 12 pt application font, the picker must be at least 160 pixels wide, and its edit field
// must fit every entry's text in both languages. The original font is restored at the end.
TEST_F(ModelTest, LanguagePickerShowsItsLongestEntryWholeInALargeDesktopFont) {
  // A desktop font of 12 pt (a common default) is much larger than ours.
  const QFont original = QApplication::font();
  QFont large = original;
  large.setPointSizeF(12);
  QApplication::setFont(large);
  for (const char* language : {"en", "ja"}) {
    HostAppL10n::setLanguageOverride(std::string(language));
    SettingsTab tab(model());
    tab.resize(539, 520);
    tab.show();
    QApplication::processEvents();
    tab.widget()->grab();
    auto* picker = tab.languagePicker();
    EXPECT_GE(picker->width(), 160) << language;
    for (int i = 0; i < picker->count(); ++i) {
      QStyleOptionComboBox option;
      option.initFrom(picker);
      option.currentText = picker->itemText(i);
      // The style's edit-field rectangle is the text area inside the combo's frame and arrow, so
      // each item's advance is compared against that width, not the whole picker.
      const QRect text =
          picker->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, picker);
      EXPECT_GE(text.width(), picker->fontMetrics().horizontalAdvance(picker->itemText(i)))
          << language << ": " << picker->itemText(i).toStdString() << " is cut";
    }
  }
  HostAppL10n::setLanguageOverride(std::nullopt);
  QApplication::setFont(original);
}

// Showing before any model is attached creates a window without a root view. Closing it only hides
// it. After attaching, the same window returns at its moved position with the devices tab
// selected, and a show() with no tab keeps that selection.
TEST_F(ModelTest, WindowShowsPlaceholderUntilAModelIsAttached) {
  MainWindowController::shared().show();
  EXPECT_EQ(MainWindowController::shared().root(), nullptr);
  QWidget* window = MainWindowController::shared().window();
  window->move(33, 44);
  window->close();  // hides, keeps the window
  EXPECT_FALSE(window->isVisible());
  MainWindowController::shared().attach(&model());
  MainWindowController::shared().show(MainWindowTab::devices);
  EXPECT_EQ(MainWindowController::shared().window(), window);
  EXPECT_EQ(window->pos(), QPoint(33, 44));  // centred only when created
  ASSERT_NE(MainWindowController::shared().root(), nullptr);
  EXPECT_EQ(model().selectedTab(), MainWindowTab::devices);
  MainWindowController::shared().show();  // no tab: stays where it was
  EXPECT_EQ(model().selectedTab(), MainWindowTab::devices);
  EXPECT_TRUE(MainWindowController::shared().root()->row(MainWindowTab::devices)->isSelected());
}

TEST_F(ModelTest, PairingTabFetchesFromTheLoopbackServer) {
  test::LoopbackImageServer server;
  QImage qr(21, 21, QImage::Format_RGB32);
  qr.fill(Qt::white);
  // A 21 by 21 white image with black pixels on every other diagonal step, encoded as PNG and
  // served by the loopback server.
  for (int i = 0; i < 21; i += 2) qr.setPixel(i, i, qRgb(0, 0, 0));
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  qr.save(&buffer, "PNG");
  server.body = png;
  // The runtime reports the server's port and a local token, which the tab's request must carry in
  // its query.
  runtime->ai = server.port();
  runtime->token = "t0k";

  PairingTab tab(model());
  EXPECT_EQ(tab.qrState(), PairingTab::QRState::loading);
  tab.resize(540, 600);
  // The tab fetches on its first showing, not on construction, so it is still loading until then.
  tab.show();  // the first showing fetches
  ASSERT_TRUE(test::waitFor([&] { return tab.qrState() != PairingTab::QRState::loading; }));
  EXPECT_EQ(tab.qrState(), PairingTab::QRState::image);
  ASSERT_EQ(server.requestLines.size(), 1);
  EXPECT_EQ(server.requestLines[0], "GET /v1/qmz/pair/qr.png?local_token=t0k HTTP/1.1");
  // Scaled up without smoothing: only the two colours of the code remain.
  QImage shown = tab.findChild<QRImageView*>()->scaledImage();
  ASSERT_FALSE(shown.isNull());
  EXPECT_GT(shown.width(), 200);
  std::set<QRgb> colours;
  for (int y = 0; y < shown.height(); y += 3) {
    // Forcing the alpha byte to opaque makes pixels that differ only in alpha count as one colour.
    // Sampling every third pixel is enough to find any blended shades.
    for (int x = 0; x < shown.width(); x += 3) colours.insert(shown.pixel(x, y) | 0xFF000000u);
  }
  EXPECT_EQ(colours.size(), 2u);

  // A 401 from the server turns the state into an error with the generic load-failure text.
  server.status = 401;
  bool done = false;
  model().refreshPairingQRCode([&] { done = true; });
  ASSERT_TRUE(test::waitFor([&] { return done; }));
  EXPECT_EQ(tab.qrState(), PairingTab::QRState::error);
  EXPECT_EQ(tab.findChild<ThemedLabel*>("qrError")->text(), "The pairing code could not be loaded.");

  // With no runtime, the refresh fails at once with the not-running message and clears the image.
  started = false;
  model().refreshPairingQRCode();
  EXPECT_EQ(*model().pairingQRError(), "The host is not running yet.");
  EXPECT_TRUE(model().pairingQRCode().isNull());
}

// XDG_RUNTIME_DIR is pointed at the fixture's temporary folder. The browser must receive a local
// file URL without the token, and the file must carry owner read and write permissions only, i.e.
// mode 0600.
TEST_F(ModelTest, OpenInBrowserUsesAPrivateFileNotTheTokenAddress) {
  test::LoopbackImageServer server;
  QImage qr(8, 8, QImage::Format_RGB32);
  qr.fill(Qt::black);
  QBuffer buffer(&server.body);
  buffer.open(QIODevice::WriteOnly);
  qr.save(&buffer, "PNG");
  runtime->ai = server.port();
  const QByteArray savedRuntimeDir = qgetenv("XDG_RUNTIME_DIR");
  qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(l10n.folder().string()));
  bool done = false;
  model().openPairingQRInBrowser([&] { done = true; });
  ASSERT_TRUE(test::waitFor([&] { return done; }));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].isLocalFile());
  EXPECT_FALSE(opened[0].toString().contains("TOKEN"));
  auto file = std::filesystem::path(opened[0].toLocalFile().toStdString());
  // Masking with perms::all drops any bits outside the permission set, so only the permission bits
  // are compared.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Puts the environment variable back so later tests see its original value.
  qputenv("XDG_RUNTIME_DIR", savedRuntimeDir);
}

}  // namespace
}  // namespace qmz
