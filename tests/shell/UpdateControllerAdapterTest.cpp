/*
 * Tests the adapter that puts an UpdateController behind the Qt shell. State changes must reach
 * the handler on the Qt main thread, and a user check reports its end through a callback. The
 * shown version is read from the installed bundle's Info.plist. Each test builds its controller
 * through adapter(), which places every folder under the test's temporary folder and installs
 * version 1.0.0. A FixedManifest offers a single release of the given version, so "1.0.0" reads as
 * up to date and "2.0.0" as available.
 */
#include <QThread>
#include <filesystem>
#include <fstream>

#include "shell/QtTestMain.hpp"
#include "shell/UpdateControllerAdapter.hpp"
#include "shell/UpdateMenuController.hpp"
#include "updater/ManifestProvider.hpp"

namespace qmz {
namespace {

// Registered before any test runs. gtest owns the environment, and it supplies the application
// whose thread the states must arrive on.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::QtEnvironment);

// A manifest provider with no network. Every fetch returns one validated release of the given
// version, with "- notes" as its notes, and the stop token is ignored.
class FixedManifest final : public ManifestProvider {
 public:
  explicit FixedManifest(std::string latest) : latest_(std::move(latest)) {}
  UpdateManifest fetchManifest(std::stop_token) const override {
    UpdateManifest::Release release{latest_, "https://example.test/Host-" + latest_ + ".tar.xz", "ab",
                                    Date{std::chrono::seconds{1'740'000'000}}, std::nullopt, std::string("- notes")};
    return UpdateManifest{1, latest_, {release}}.validated();
  }

 private:
  std::string latest_;
};

// The installed version is 1.0.0, so the latest version passed in decides whether an update is
// found. UpdatePolicy{true, 3600.0, 3} is what checkOnLaunch and periodicInterval report in the
// first test.
std::shared_ptr<UpdateControllerAdapter> adapter(const std::filesystem::path& folder, const std::string& latest) {
  UpdaterConfiguration configuration("1.0.0", folder / "Applications" / "QuillmereHost.app", "QuillmereHost.app",
                                     folder / "Versions", folder / "Downloads", folder / "Helper",
                                     std::make_shared<FixedManifest>(latest), UpdatePolicy{true, 3600.0, 3},
                                     std::make_shared<HostUpdaterStrings>(), true);
  return std::make_shared<UpdateControllerAdapter>(
      std::make_unique<UpdateController>(std::move(configuration), std::make_shared<MainThreadExecutor>()));
}

// This is a user check. The test waits for its completion callback and then expects exactly
// checking followed by upToDate. Each handler call asserts that it runs on the QCoreApplication
// thread.
TEST(UpdateControllerAdapter, StatesArriveOnTheMainThreadAndEndAUserCheck) {
  test::ScopedShellL10n l10n;
  auto updates = adapter(l10n.folder(), "1.0.0");
  EXPECT_TRUE(updates->checkOnLaunch());
  EXPECT_EQ(updates->periodicInterval(), 3600.0);
  std::vector<ShellUpdateState::Kind> seen;
  updates->setStateHandler([&](const ShellUpdateState& state) {
    EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
    seen.push_back(state.kind);
  });
  bool done = false;
  updates->checkForUpdates(true, [&] { done = true; });
  ASSERT_TRUE(test::waitFor([&] { return done; }));
  EXPECT_EQ(seen, (std::vector{ShellUpdateState::Kind::checking, ShellUpdateState::Kind::upToDate}));
  EXPECT_EQ(updates->state().kind, ShellUpdateState::Kind::upToDate);
  EXPECT_THROW(updates->applyReadyUpdate(), std::runtime_error);  // nothing staged
}

// A check with no completion callback, so the test polls until the available state arrives. It
// then checks that the state carries FixedManifest's version and notes.
TEST(UpdateControllerAdapter, AnAvailableReleaseCarriesItsNotes) {
  test::ScopedShellL10n l10n;
  auto updates = adapter(l10n.folder(), "2.0.0");
  std::optional<ShellUpdateState> last;
  updates->setStateHandler([&](const ShellUpdateState& state) { last = state; });
  updates->checkForUpdates(false);
  ASSERT_TRUE(test::waitFor([&] { return last && last->kind == ShellUpdateState::Kind::available; }));
  ASSERT_TRUE(last->release.has_value());
  EXPECT_EQ(last->release->version, "2.0.0");
  EXPECT_EQ(last->release->notes, "- notes");
}

TEST(UpdateControllerAdapter, TheShownVersionIsTheInstalledBundles) {
  // Releases are packed with their own version (scripts/package --version),
  // which the updater compares with; the windows must show the same one.
  test::ScopedShellL10n l10n;
  // Info.plist is rewritten between calls. shownVersion takes CFBundleShortVersionString as the
  // version and CFBundleVersion as the build. When the build key is missing it falls back to the
  // given build "1", and with no bundle it uses both given values.
  auto bundle = l10n.folder() / "QuillmereHost.app";
  std::filesystem::create_directories(bundle / "Contents");
  auto writePlist = [&](const std::string& entries) {
    std::ofstream(bundle / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << entries
        << "</dict></plist>\n";
  };
  writePlist("<key>CFBundleShortVersionString</key><string>1.2.0</string>"
             "<key>CFBundleVersion</key><string>1.2.0-7</string>");
  auto shown = shownVersion(bundle, "0.1.0", "1");
  EXPECT_EQ(shown.version, "1.2.0");
  EXPECT_EQ(shown.build, "1.2.0-7");
  writePlist("<key>CFBundleShortVersionString</key><string>1.3.0</string>");
  shown = shownVersion(bundle, "0.1.0", "1");
  EXPECT_EQ(shown.version, "1.3.0");
  EXPECT_EQ(shown.build, "1");
  shown = shownVersion(std::nullopt, "0.1.0", "1");  // run from the build tree
  EXPECT_EQ(shown.version, "0.1.0");
  EXPECT_EQ(shown.build, "1");
}

// Set by a handler's captured probe when it is destroyed while the handler
// still runs (the handler itself must not be touched after that).
bool gHandlerRunning = false;
bool gDestroyedWhileRunning = false;
// Only the first handler captures the probe, so the probe is destroyed exactly when that handler
// is.
struct HandlerProbe {
  ~HandlerProbe() { gDestroyedWhileRunning = gDestroyedWhileRunning || gHandlerRunning; }
};

TEST(UpdateControllerAdapter, AHandlerMayReplaceItselfWhileItRuns) {
  // The update menu's alerts run a modal loop inside the handler; opening the
  // main window meanwhile installs the window's handler in its place.
  test::ScopedShellL10n l10n;
  auto updates = adapter(l10n.folder(), "1.0.0");
  int later = 0;
  {
    auto probe = std::make_shared<HandlerProbe>();
    // The adapter is captured as a raw pointer, so the handler keeps no shared_ptr to it. The
    // handler replaces itself while it runs; if that destroyed it before it returned, the probe
    // would record it.
    updates->setStateHandler([probe, updates = updates.get(), &later](const ShellUpdateState&) {
      gHandlerRunning = true;
      updates->setStateHandler([&later](const ShellUpdateState&) { ++later; });
      gHandlerRunning = false;
    });
  }
  // The checking state runs the first handler, which swaps itself out. Only upToDate then reaches
  // the replacement.
  bool done = false;
  updates->checkForUpdates(true, [&] { done = true; });
  ASSERT_TRUE(test::waitFor([&] { return done; }));
  EXPECT_FALSE(gDestroyedWhileRunning);
  EXPECT_EQ(later, 1);  // upToDate reached the new handler
}

}  // namespace
}  // namespace qmz
