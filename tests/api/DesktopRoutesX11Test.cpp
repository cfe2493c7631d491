// The desktop routes over the X11 application catalogue and display manager
// on a private two-monitor desktop, with stand-in applications described by
// desktop entries in a temporary XDG data folder.

#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "ApiTestSupport.hpp"
#include "capture/X11DisplayManager.hpp"
#include "desktop/AppIcons.hpp"
#include "desktop/X11AppCatalogue.hpp"
#include "desktop/X11Windows.hpp"
#include "desktop/XConnection.hpp"
#include "pairing/PairingCrypto.hpp"
#include "support/ChildProgram.hpp"
#include "support/TestWindow.hpp"
#include "support/VirtualDesktop.hpp"
#include "support/WindowStates.hpp"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status

namespace qmz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ApiHarness;
using testing::call;
using testing::reasonOf;

// The peer address the fixture's session is opened for.
constexpr const char* kPeer = "192.168.1.50";

// Creates any missing parent folders first, so entries and icons can be written straight into
// nested XDG paths; the binary stream replaces an existing file and keeps PNG bytes unchanged.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

/// Waits (polling) until `done()` holds; false after `timeout`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  // The deadline is fixed once, so the wait lasts about `timeout` plus one last check of `done()`
  // and at most one 20 ms sleep.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // Checked only after `done()` has failed, so a condition that holds on the final poll still
    // counts as success.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

/// The RGBA bytes of the middle pixel of a Base64 PNG of 128×128.
std::vector<int> middlePixel(const std::string& base64) {
  // Strict decoding: invalid Base64 gives no bytes and an empty vector, which differs from every
  // expected pixel and fails the comparison.
  auto bytes = decodeBase64Strict(base64);
  if (!bytes) return {};
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // Reading the header first lets a picture of any other size be refused before pixel memory is
  // allocated.
  if (!png_image_begin_read_from_memory(&image, bytes->data(), bytes->size())) return {};
  if (image.width != 128 || image.height != 128) return {};
  // Asking for RGBA makes libpng convert whatever format the PNG holds, so the four values always
  // come back as red, green, blue, alpha.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
  // Row 64, column 64 at four bytes a pixel: (64 × 128 + 64) × 4 = 33024, inside the 65536-byte
  // buffer.
  const std::size_t at = (64 * 128 + 64) * 4;
  return {pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]};
}

// Each test gets a new temporary XDG data folder, a catalogue reading only it, a display manager,
// a session and a LAN router wired to them. The pause probe records pauses instead of sleeping.
class DesktopRoutesX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Requires the two-monitor desktop before any folder, entry or session is created.
    QMZ_REQUIRE_DESKTOP({.twoMonitors = true});
    data = std::make_unique<testing::TempFolder>();
    const fs::path root = data->path();
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "none").c_str(), 1);
    // With XDG_DATA_HOME at the temporary folder and XDG_DATA_DIRS at a folder never created, only
    // the entries and icons written below are found. Alpha matches its window through
    // StartupWMClass and gets its icon from the window itself.
    entry("org.qmz.Alpha", "Alpha", "--class AlphaWin --title \"Alpha window\" --icon ff0000",
          "StartupWMClass=AlphaWin\n");
    // Beta gives no StartupWMClass; its window class differs from its id only in letter case, and
    // its icon comes from the theme folder written below.
    entry("org.qmz.Beta", "Beta", "--class Org.Qmz.Beta --title Beta", "Icon=org.qmz.Beta\n");
    entry("org.qmz.Gamma", "Gamma", "--class GammaWin --title Gamma", "StartupWMClass=GammaWin\n");
    // The Helper window asks to be skipped by the task bar, so the running list leaves it out.
    entry("org.qmz.Helper", "Helper", "--class HelperWin --title Helper --skip-taskbar",
          "StartupWMClass=HelperWin\n");
    // Its Exec names a program that does not exist, which is what makes the launch-failure answer
    // reachable.
    writeFile(root / "applications/org.qmz.Broken.desktop",
              "[Desktop Entry]\nType=Application\nName=Broken\nExec=/nonexistent/qmz/program %U\n");
    // Window-icon layout: width and height, then 16 × 16 = 256 ARGB pixels, each opaque pure
    // green.
    std::vector<std::uint32_t> greenIcon = {16, 16};
    greenIcon.insert(greenIcon.end(), 256, 0xFF00FF00);
    auto green = iconPNGFromWindowIcon(greenIcon);
    ASSERT_TRUE(green);
    // The hicolor 48x48 apps folder with Beta's Icon name is where the theme lookup finds Beta's
    // icon.
    writeFile(root / "icons/hicolor/48x48/apps/org.qmz.Beta.png", *green);

    // The catalogue reads applications from the temporary folder only, not from the machine's own
    // data folders.
    catalogue = std::make_shared<X11AppCatalogue>(
        X11AppCatalogue::Options{.currentDesktop = "", .applicationFolders = {root / "applications"}, .displayName = {}});
    displays = std::make_shared<X11DisplayManager>();
    // The session id is added to every request by `withSession`; its lifetime is long enough to
    // outlast any test.
    session = h.hostState->openSession(3600, kPeer);
    HostServices services = h.services();
    services.apps = catalogue;
    services.displayManager = displays;
    ApiProbes probes = h.probes();
    // Logging is switched off for these routes.
    probes.log = nullptr;
    // Records each requested pause and returns true at once, so routes that pause do not slow the
    // test; the mutex guards `pauses`.
    probes.pause = [this](std::chrono::milliseconds duration, const Request&) {
      std::lock_guard lock(mutex);
      pauses.push_back(duration.count());
      return true;
    };
    // Only the routes of `lan` are used here; the harness's own router is not.
    ApiServers::registerLanRoutes(lan, services, probes);
  }

  // Stops only processes whose pid `waitUntilReady` read; an application that never wrote its
  // ready file is not signalled here.
  void TearDown() override {
    for (int pid : started) ::kill(pid, SIGTERM);
  }

  // The Exec line runs the test program with `arguments`, then `--ready` naming the file it writes
  // once its window shows, then the %U field code; `extra` adds further keys after it.
  void entry(const std::string& id, const std::string& name, const std::string& arguments, const std::string& extra) {
    const fs::path ready = data->path() / (id + ".ready");
    writeFile(data->path() / "applications" / (id + ".desktop"),
              "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + QMZ_TEST_APP + " " + arguments +
                  " --ready " + ready.string() + " %U\n" + extra);
  }

  /// The pid of the stand-in application once its window is shown.
  std::optional<int> waitUntilReady(const std::string& id) {
    const fs::path ready = data->path() / (id + ".ready");
    // Waits up to the default 10 s; without the ready file the application is treated as not
    // shown.
    if (!eventually([&] { return fs::exists(ready); })) return std::nullopt;
    int pid = 0;
    // The ready file holds the program's pid as text.
    std::ifstream(ready) >> pid;
    // Recorded so TearDown sends it SIGTERM.
    started.push_back(pid);
    return pid;
  }

  void start(const std::string& id) {
    // Starts the application through the catalogue from its desktop-file path, as a user would.
    catalogue->open((data->path() / "applications" / (id + ".desktop")).string());
    ASSERT_TRUE(waitUntilReady(id)) << id << " did not show its window";
  }

  // POST bodies are JSON by default; GETs pass an empty list, so only the session header is sent.
  HeaderList withSession(HeaderList more = {{"Content-Type", "application/json"}}) {
    more.emplace_back("x-session-id", session.id.string());
    return more;
  }
  Response post(const std::string& path, const std::string& body) {
    return call(lan, "POST", path, withSession(), body);
  }
  Json getJson(const std::string& target) {
    Response response = call(lan, "GET", target, withSession({}));
    // A non-200 answer is recorded as a failure but still parsed, so the body shows up in the
    // error.
    EXPECT_EQ(code(response.status()), 200) << response.body();
    return Json::parse(response.body());
  }
  // Fetches the whole list on every call and returns the first entry with that bundle id.
  std::optional<Json> listed(const std::string& bundleID) {
    for (const auto& app : getJson("/v1/session/running-apps")) {
      if (app.at("bundle_id") == bundleID) return app;
    }
    return std::nullopt;
  }

  ApiHarness h;
  // Held by pointer so the folder is created inside SetUp, after the desktop check.
  std::unique_ptr<testing::TempFolder> data;
  std::shared_ptr<X11AppCatalogue> catalogue;
  std::shared_ptr<X11DisplayManager> displays;
  HostSession session;
  Router lan;
  std::mutex mutex;
  // Requested pause lengths in milliseconds, guarded by `mutex`.
  std::vector<long long> pauses;
  // Pids of started applications, stopped in TearDown.
  std::vector<int> started;
};

TEST_F(DesktopRoutesX11Test, ListsRunningApplicationsWithIconsAndActivatesOne) {
  start("org.qmz.Alpha");
  start("org.qmz.Beta");
  start("org.qmz.Helper");
  // Polled, because an application can show its window before the catalogue lists it.
  ASSERT_TRUE(eventually([&] { return listed("org.qmz.Alpha") && listed("org.qmz.Beta"); }));

  const Json alpha = *listed("org.qmz.Alpha");
  EXPECT_EQ(alpha.at("name"), "Alpha");
  EXPECT_EQ(alpha.at("is_running"), true);
  // Opaque red, from the `--icon ff0000` its window was given.
  EXPECT_EQ(middlePixel(alpha.at("icon_base64")), (std::vector<int>{255, 0, 0, 255}));  // its window's icon
  const Json beta = *listed("org.qmz.Beta");                                                // matched by class
  EXPECT_EQ(middlePixel(beta.at("icon_base64")), (std::vector<int>{0, 255, 0, 255}));    // the theme's icon
  // Running, but kept out of the list because its window skips the task bar.
  EXPECT_FALSE(listed("org.qmz.Helper"));  // only kept out of the task bar
  // Installed but never started.
  EXPECT_FALSE(listed("org.qmz.Gamma"));

  ASSERT_EQ(code(post("/v1/session/activate-app", R"({"bundle_id":"org.qmz.Beta"})").status()), 200);
  EXPECT_TRUE(eventually([&] { return listed("org.qmz.Beta")->at("is_active") == true; }));
  EXPECT_EQ(listed("org.qmz.Alpha")->at("is_active"), false);
  ASSERT_EQ(code(post("/v1/session/activate-app", R"({"bundle_id":"org.qmz.Alpha"})").status()), 200);
  EXPECT_TRUE(eventually([&] { return listed("org.qmz.Alpha")->at("is_active") == true; }));
  // Activating applications that already run asks for no pause.
  EXPECT_TRUE(pauses.empty());

  // Activation reaches applications that are not in the list, too.
  EXPECT_EQ(catalogue->activate("org.qmz.Helper").result, Activation::Result::activated);
}

TEST_F(DesktopRoutesX11Test, ApplicationsSharingAProcessIdAndIdsWithoutADotAreListedAndActivated) {
  // Three applications that report one process id, as sandboxed ones do;
  // one of them has the usual desktop-file id without a dot.
  writeFile(data->path() / "applications/plain-app.desktop",
            "[Desktop Entry]\nType=Application\nName=Plain\nExec=plain-app\nStartupWMClass=PlainWin\n");
  // Windows created by this test process all report its single process id; only their classes tell
  // the applications apart.
  testing::TestWindow alpha({.x = 100, .y = 100, .title = "Alpha", .wmClass = "AlphaWin"});
  testing::TestWindow gamma({.x = 150, .y = 150, .title = "Gamma", .wmClass = "GammaWin"});
  testing::TestWindow plain({.x = 200, .y = 200, .title = "Plain", .wmClass = "PlainWin"});
  // The entry without a dot in its id must be listed under that plain id.
  ASSERT_TRUE(eventually([&] { return listed("org.qmz.Alpha") && listed("org.qmz.Gamma") && listed("plain-app"); }));
  EXPECT_EQ(listed("plain-app")->at("name"), "Plain");

  const struct {
    const char* bundleID;
    std::uint32_t window;
  } owners[] = {{"org.qmz.Alpha", alpha.id()}, {"org.qmz.Gamma", gamma.id()}, {"plain-app", plain.id()}};
  for (const auto& owner : owners) {
    const Json windows = getJson(std::string("/v1/session/windows?bundle_id=") + owner.bundleID);
    ASSERT_EQ(windows.size(), 1u) << owner.bundleID << " " << windows.dump();
    EXPECT_EQ(windows[0].at("window_id"), owner.window) << owner.bundleID;
  }
  // Order Alpha, plain-app, Gamma, so activation moves between windows of one process in both
  // directions.
  for (const auto& owner : {owners[0], owners[2], owners[1]}) {
    Response activated = post("/v1/session/activate-app", Json{{"bundle_id", owner.bundleID}}.dump());
    ASSERT_EQ(code(activated.status()), 200) << owner.bundleID << " " << activated.body();
    // A shorter 3 s wait, since the window already exists.
    EXPECT_TRUE(eventually([&] { return listed(owner.bundleID)->at("is_active") == true; }, 3s)) << owner.bundleID;
    for (const auto& other : owners) {
      // Compared by window, since every owner shares one process.
      if (other.window != owner.window) {
        EXPECT_EQ(listed(other.bundleID)->at("is_active"), false) << other.bundleID;
      }
    }
  }
}

TEST_F(DesktopRoutesX11Test, LaunchesAnInstalledApplicationAndRefusesUnknownOnes) {
  // Gamma is installed but not running, so activation launches it.
  Response launched = post("/v1/session/activate-app", R"({"bundle_id":"org.qmz.Gamma"})");
  EXPECT_EQ(code(launched.status()), 200) << launched.body();
  // The launch path asks for one 500 ms pause.
  EXPECT_EQ(pauses, (std::vector<long long>{500}));
  ASSERT_TRUE(waitUntilReady("org.qmz.Gamma"));
  EXPECT_TRUE(eventually([&] { return listed("org.qmz.Gamma").has_value(); }));

  Response unknown = post("/v1/session/activate-app", R"({"bundle_id":"org.qmz.Unknown"})");
  EXPECT_EQ(code(unknown.status()), 404);
  EXPECT_EQ(reasonOf(unknown), "app with bundle_id not found or not installed");
  // An id starting with a digit is refused as malformed (400), while a well-formed unknown id gets
  // 404.
  Response malformed = post("/v1/session/activate-app", R"({"bundle_id":"1qmz"})");
  EXPECT_EQ(code(malformed.status()), 400);
  // Found in the catalogue, but its program cannot start.
  Response broken = post("/v1/session/activate-app", R"({"bundle_id":"org.qmz.Broken"})");
  EXPECT_EQ(code(broken.status()), 500);
  EXPECT_EQ(reasonOf(broken), "app found but launch failed");
}

TEST_F(DesktopRoutesX11Test, WindowsDisplaysAndResizeFollowTheXState) {
  start("org.qmz.Alpha");
  Json windows;
  // Polled, as the window can show before the listing includes it.
  ASSERT_TRUE(eventually([&] {
    windows = getJson("/v1/session/windows?bundle_id=org.qmz.Alpha");
    return !windows.empty();
  }));
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].at("title"), "Alpha window");
  EXPECT_EQ(windows[0].at("owner_bundle_id"), "org.qmz.Alpha");
  const auto windowID = windows[0].at("window_id").get<std::uint32_t>();

  // The window's client area, as the window-bounds lookup reports windows
  // and a window stream shows them.
  XConnection x;
  // Client area: the origin comes from translating the window's own (0, 0) to root coordinates,
  // the size from the window's attributes.
  auto geometry = [&] {
    XWindowAttributes attributes{};
    XGetWindowAttributes(x.display(), windowID, &attributes);
    int rootX = 0, rootY = 0;
    Window child = 0;
    XTranslateCoordinates(x.display(), windowID, x.rootWindow(), 0, 0, &rootX, &rootY, &child);
    return Json{{"x", rootX}, {"y", rootY}, {"width", attributes.width}, {"height", attributes.height}};
  };
  // An empty Json when the lookup finds no bounds, so a comparison with real bounds fails.
  auto lookedUp = [&] {
    auto rect = X11WindowBoundsLookup().bounds(windowID);
    return rect ? Json{{"x", int(rect->x)}, {"y", int(rect->y)}, {"width", int(rect->width)}, {"height", int(rect->height)}}
                : Json();
  };
  EXPECT_EQ(windows[0].at("bounds"), geometry());
  bool inUnfiltered = false;
  // Without `bundle_id` the list must contain the same window too.
  for (const auto& w : getJson("/v1/session/windows")) inUnfiltered |= w.at("window_id") == windowID;
  EXPECT_TRUE(inUnfiltered);

  EXPECT_EQ(getJson("/v1/session/displays").size(), 2u);
  // The first display is the left monitor at the origin, 960 × 1080.
  EXPECT_EQ(getJson("/v1/session/displays")[0].at("bounds"),
            Json::parse(R"({"x":0,"y":0,"width":960,"height":1080})"));
  EXPECT_EQ(getJson("/v1/session/displays")[0].at("is_main"), true);

  Response resized = post("/v1/session/resize-window",
                          Json{{"window_id", windowID}, {"width", 500}, {"height", 350}}.dump());
  ASSERT_EQ(code(resized.status()), 200) << resized.body();
  const Json bounds = Json::parse(resized.body()).at("bounds");
  EXPECT_EQ(bounds.at("width"), 500);
  EXPECT_EQ(bounds.at("height"), 350);
  // Polled until X itself reports the new size.
  EXPECT_TRUE(eventually([&] { return geometry().at("width") == 500 && geometry().at("height") == 350; }));
  EXPECT_EQ(bounds, geometry());
  // The list, the resize answer and a window stream (through the lookup)
  // describe one rectangle, without the title bar, so a point of the
  // picture maps to the window's pixel.
  EXPECT_EQ(bounds, lookedUp());
  EXPECT_EQ(getJson("/v1/session/windows?bundle_id=org.qmz.Alpha")[0].at("bounds"), lookedUp());
  // The window's parent is the frame the window manager adds; its height must exceed the 350
  // client height because of the title bar.
  XWindowAttributes frameParent{};
  Window rootReturn = 0, parent = 0, *children = nullptr;
  unsigned int childCount = 0;
  XQueryTree(x.display(), windowID, &rootReturn, &parent, &children, &childCount);
  // XQueryTree allocates the child list, which is freed here; only `parent` is needed.
  if (children) XFree(children);
  XGetWindowAttributes(x.display(), parent, &frameParent);
  EXPECT_GT(frameParent.height, 350);  // openbox's frame adds its title bar outside that rectangle

  // Beyond the desktop: capped to it, answered with what the window got,
  // quickly; the next resize answers its own size, not this one's.
  const auto bigStart = std::chrono::steady_clock::now();
  // 32767 in each dimension, far beyond the desktop.
  Response big = post("/v1/session/resize-window",
                      Json{{"window_id", windowID}, {"width", 32767}, {"height", 32767}}.dump());
  // The answer comes within 2 s even though the size asked for is never reached.
  EXPECT_LT(std::chrono::steady_clock::now() - bigStart, 2s);
  ASSERT_EQ(code(big.status()), 200) << big.body();
  const Json bigBounds = Json::parse(big.body()).at("bounds");
  EXPECT_EQ(bigBounds, geometry());
  EXPECT_GT(bigBounds.at("width").get<int>(), 500);
  // Two 960-wide monitors give a 1920 × 1080 desktop, the upper bound for the capped size.
  EXPECT_LE(bigBounds.at("width").get<int>(), 1920);
  EXPECT_LE(bigBounds.at("height").get<int>(), 1080);
  // Each later resize must answer its own size, not the capped size from before.
  for (auto [width, height] : {std::pair{640, 480}, std::pair{520, 360}}) {
    Response next = post("/v1/session/resize-window",
                         Json{{"window_id", windowID}, {"width", width}, {"height", height}}.dump());
    ASSERT_EQ(code(next.status()), 200) << next.body();
    const Json nextBounds = Json::parse(next.body()).at("bounds");
    EXPECT_EQ(nextBounds.at("width"), width);
    EXPECT_EQ(nextBounds.at("height"), height);
    EXPECT_EQ(nextBounds, geometry());
  }

  // A window manager that gets to the request late (a busy machine): the
  // answer is still the size the request produced, not the one before it.
  if (auto manager = testing::VirtualDesktop::windowManagerPid()) {
    ASSERT_EQ(::kill(*manager, SIGSTOP), 0);
    std::thread resume([pid = *manager] {
      std::this_thread::sleep_for(1200ms);
      ::kill(pid, SIGCONT);
    });
    Response late = post("/v1/session/resize-window",
                         Json{{"window_id", windowID}, {"width", 32767}, {"height", 32767}}.dump());
    // Joined before any assertion, so the window manager is resumed even if the request fails.
    resume.join();
    ASSERT_EQ(code(late.status()), 200) << late.body();
    const Json lateBounds = Json::parse(late.body()).at("bounds");
    // Greater than the previous 520 width proves the answer is the size this request produced.
    EXPECT_GT(lateBounds.at("width").get<int>(), 520);
    EXPECT_EQ(lateBounds, geometry());
  } else {
    ADD_FAILURE() << "the test desktop names no window manager process";
  }

  // A window id assumed not to exist on the test display.
  Response noWindow = post("/v1/session/resize-window", R"({"window_id":12345,"width":500,"height":350})");
  EXPECT_EQ(code(noWindow.status()), 500);
  EXPECT_EQ(reasonOf(noWindow), "failed to resize window");
}

// "Always on top" (or below) in the window menu changes where an ordinary
// window is stacked, not what it is: the phone must still find and pick it.
TEST_F(DesktopRoutesX11Test, WindowsKeptAboveOrBelowTheOthersAreListed) {
  start("org.qmz.Alpha");
  start("org.qmz.Gamma");
  // Returns 0 if the application's window is not listed in time; the ASSERTs below catch that.
  auto idOf = [&](const std::string& bundleID) -> std::uint32_t {
    Json windows;
    if (!eventually([&] {
          windows = getJson("/v1/session/windows?bundle_id=" + bundleID);
          return !windows.empty();
        })) {
      return 0;
    }
    return windows[0].at("window_id").get<std::uint32_t>();
  };
  const std::uint32_t above = idOf("org.qmz.Alpha");
  const std::uint32_t below = idOf("org.qmz.Gamma");
  ASSERT_NE(above, 0u);
  ASSERT_NE(below, 0u);

  // Adds the window-manager state and waits up to 10 s for it to take effect.
  auto keep = [](std::uint32_t window, const char* state) { return testing::addState(window, state, 10s); };
  ASSERT_TRUE(keep(above, "_NET_WM_STATE_ABOVE")) << "the window manager did not keep the window above";
  ASSERT_TRUE(keep(below, "_NET_WM_STATE_BELOW")) << "the window manager did not keep the window below";

  std::vector<std::uint32_t> listed;
  // Unfiltered list, since stacking must not remove windows from it.
  for (const auto& w : getJson("/v1/session/windows")) listed.push_back(w.at("window_id").get<std::uint32_t>());
  EXPECT_NE(std::find(listed.begin(), listed.end(), above), listed.end()) << "the window kept above is missing";
  EXPECT_NE(std::find(listed.begin(), listed.end(), below), listed.end()) << "the window kept below is missing";
}

// xeyes, xmessage and xload name no process, and a window brought over ssh -X
// names one of another machine: the user sees them, so they are listed.
TEST_F(DesktopRoutesX11Test, WindowsThatNameNoProcessHereAreListed) {
  // One window naming no process, one naming pid 1 on another machine.
  testing::TestWindow noProcess({.title = "qmz-no-pid", .pid = -1});
  testing::TestWindow remote({.x = 500, .title = "qmz-remote", .pid = 1, .machine = "qmz-elsewhere"});
  // xmessage may not be installed; `whyNot()` then says why, and the test goes on with its own two
  // windows.
  testing::ChildProgram xmessage({"xmessage", "-geometry", "300x120+700+400", "-title", "qmz-xmessage", "listed"});
  if (!xmessage.whyNot().empty()) {
    std::cerr << xmessage.whyNot() << " (apt-get install x11-utils): only the test's own windows are tried\n";
  }
  const bool withXmessage = xmessage.whyNot().empty();
  std::map<std::string, Json> byTitle;
  // Rebuilt on every poll, so the map shows only the latest list.
  const bool all = eventually([&] {
    byTitle.clear();
    for (const auto& w : getJson("/v1/session/windows")) {
      if (w.contains("title")) byTitle[w.at("title").get<std::string>()] = w;
    }
    return byTitle.contains("qmz-no-pid") && byTitle.contains("qmz-remote") &&
           (!withXmessage || byTitle.contains("qmz-xmessage"));
  });
  EXPECT_TRUE(all) << byTitle.size() << " titled windows listed";
  if (byTitle.contains("qmz-no-pid")) {
    EXPECT_EQ(byTitle["qmz-no-pid"].at("window_id"), noProcess.id());
    // A window naming no process has no owner application.
    EXPECT_FALSE(byTitle["qmz-no-pid"].contains("owner_bundle_id"));
  }
  if (byTitle.contains("qmz-remote")) {
    EXPECT_EQ(byTitle["qmz-remote"].at("window_id"), remote.id());
  }
}

}  // namespace
}  // namespace qmz
