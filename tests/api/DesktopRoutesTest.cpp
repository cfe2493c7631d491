// Device server, the desktop routes (applications, windows, capture target,
// displays, resize, tmux panes), through the router with an in-memory
// application catalogue.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "ApiTestSupport.hpp"
#include "base/ProcessRunner.hpp"
#include "pairing/PairingCrypto.hpp"
#include "support/RunTool.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::ApiHarness;
using testing::call;
using testing::reasonOf;

// Address the test session is opened for in the fixture constructor.
constexpr const char* kPeer = "192.168.1.50";

// Builds a running application. A bundle id also gives a bundlePath of /apps/<id>.desktop, which
// the activation cases expect as the open path; with no id there is no path.
RunningApplication app(int pid, std::optional<std::string> bundleID, std::optional<std::string> name,
                       bool regular = true, bool active = false) {
  RunningApplication application;
  application.pid = pid;
  application.bundleID = std::move(bundleID);
  application.localizedName = std::move(name);
  application.isRegular = regular;
  application.isActive = active;
  if (application.bundleID) application.bundlePath = "/apps/" + *application.bundleID + ".desktop";
  return application;
}

// Builds a window that passes the list's base filters: owner pid 100, on screen, layer 0. The
// tests change one field at a time to exclude a window.
ShareableWindow window(std::uint32_t id, std::optional<std::string> owner, std::optional<std::string> title,
                       DesktopRect frame) {
  ShareableWindow w;
  w.id = id;
  w.ownerPid = 100;
  w.ownerBundleID = std::move(owner);
  w.title = std::move(title);
  w.frame = frame;
  w.onScreen = true;
  w.layer = 0;
  return w;
}

// Base64 of the given bytes, used to build the expected icon_base64 from the strings the tests
// expect the catalogue to render, such as "png:" followed by an id or a path.
std::string iconText(const std::string& png) {
  return encodeBase64(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
}

class DesktopRoutesTest : public ::testing::Test {
 protected:
  // Installs the fixture's own probes and registers the LAN routes on the fixture's router, not
  // the harness one. The log probe records "level category: message" lines and the pause probe
  // records durations, so the tests can compare both exactly.
  DesktopRoutesTest() {
    session = h.hostState->openSession(3600, kPeer);
    ApiProbes probes = h.probes();
    probes.log = [this](LogLevel level, std::string_view category, std::string_view message) {
      std::lock_guard lock(mutex);
      const char* name = level == LogLevel::info ? "info" : level == LogLevel::notice ? "notice" : "error";
      logLines.push_back(std::string(name) + " " + std::string(category) + ": " + std::string(message));
    };
    // Returning true lets the wait run its course. Returning false, set through cancelPauses, is
    // what the routes treat as a cancelled wait.
    probes.pause = [this](std::chrono::milliseconds duration, const Request&) {
      std::lock_guard lock(mutex);
      pauses.push_back(duration.count());
      return !cancelPauses;
    };
    probes.tmuxCandidates = tmuxCandidates;
    ApiServers::registerLanRoutes(lan, h.services(), probes);
  }

  /// Rebuilds the router after the tmux candidates changed.
  void useTmuxCandidates(std::vector<std::string> candidates) {
    tmuxCandidates = std::move(candidates);
    lan = Router();
    ApiProbes probes = h.probes();
    probes.log = [this](LogLevel, std::string_view category, std::string_view message) {
      std::lock_guard lock(mutex);
      logLines.push_back(std::string(category) + ": " + std::string(message));
    };
    probes.tmuxCandidates = tmuxCandidates;
    ApiServers::registerLanRoutes(lan, h.services(), probes);
  }

  HeaderList withSession(HeaderList more = {{"Content-Type", "application/json"}}) {
    more.emplace_back("x-session-id", session.id.string());
    return more;
  }
  Response post(const std::string& path, const std::string& body) {
    return call(lan, "POST", path, withSession(), body);
  }
  /// A capture-target change, which takes its turn in the command queue:
  /// the queue is run until it is answered.
  Response switchTarget(const std::string& body) {
    // Runs the POST on another thread and drives the scheduler from this one every millisecond.
    // Without this, the request would block forever waiting for its turn in the queue.
    auto answer = std::async(std::launch::async, [&] { return post("/v1/session/capture-target", body); });
    while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) h.scheduler.runReady();
    return answer.get();
  }
  Response get(const std::string& target) { return call(lan, "GET", target, withSession({})); }
  Json getJson(const std::string& target) {
    Response response = get(target);
    EXPECT_EQ(code(response.status()), 200) << response.body();
    return Json::parse(response.body());
  }

  ApiHarness h;
  HostSession session;
  Router lan;
  // Guards logLines, pauses and cancelPauses, which the probes may touch from the thread running a
  // request.
  std::mutex mutex;
  std::vector<std::string> logLines;
  std::vector<long long> pauses;
  bool cancelPauses = false;
  // The default candidate does not exist, so tmux counts as not found until a test supplies a
  // program.
  std::vector<std::string> tmuxCandidates = {"/nonexistent/qmz/tmux"};
};

// ---- running applications ----------------------------------------------------

TEST_F(DesktopRoutesTest, RunningApplicationsComeInDockOrderThenWorkspaceOrderThenDockOnlyEntries) {
  // App 5 is not regular and app 6 has no bundle id; neither reaches the list. Apps 3 and 4 share
  // one id.
  h.apps->running = {
      app(1, "org.list.Plain", "Plain"),
      app(2, "com.list.Two", "Two", true, true),
      app(3, "com.list.One", "One"),
      app(4, "com.list.One", "One (second instance)"),
      app(5, "org.list.Helper", "Helper", /*regular=*/false),
      app(6, std::nullopt, "No entry"),
      app(7, "com.list.Nameless", std::nullopt),
  };
  // com.list.One appears twice in the Dock, at positions 0 and 5.
  h.apps->dock = {{"com.list.One", "Dock One"},   {"com.list.Two", "Dock Two"},         {"com.list.Idle", "Idle"},
                  {"com.list.Gone", "Gone"},      {"com.list.Nameless", "Dock Nameless"}, {"com.list.One", "One again"}};
  // Only Idle and Nameless are installed; Gone is in the Dock but not installed, so it is dropped.
  h.apps->installed = {{"com.list.Idle", "/apps/idle.desktop"}, {"com.list.Nameless", "/apps/nameless.desktop"}};

  Json list = getJson("/v1/session/running-apps");
  std::vector<std::string> ids;
  for (const auto& entry : list) ids.push_back(entry.at("bundle_id").get<std::string>());
  // One's Dock position is its later one (5): Two (1), One (5), then Plain
  // (6 + 0); Idle and Nameless from the Dock; Gone is not installed.
  EXPECT_EQ(ids, (std::vector<std::string>{"com.list.Two", "com.list.One", "org.list.Plain", "com.list.Idle",
                                           "com.list.Nameless"}));
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].at("name"), "Two");
  // Names and flags come from the running application, not from the Dock entry.
  EXPECT_EQ(list[0].at("is_active"), true);
  EXPECT_EQ(list[0].at("is_running"), true);
  EXPECT_EQ(list[0].at("icon_base64"), iconText("png:com.list.Two"));
  EXPECT_EQ(list[1].at("name"), "One");  // the first instance wins
  EXPECT_EQ(list[3].at("name"), "Idle");
  EXPECT_EQ(list[3].at("is_active"), false);
  EXPECT_EQ(list[3].at("is_running"), false);
  // An entry that is not running gets its icon rendered from its installed path instead of from
  // the bundle id.
  EXPECT_EQ(list[3].at("icon_base64"), iconText("png:/apps/idle.desktop"));
  // App 7 runs without a name, so Nameless comes from its Dock entry, under the Dock name and
  // marked not running.
  EXPECT_EQ(list[4].at("name"), "Dock Nameless");
  EXPECT_EQ(list[4].at("is_running"), false);
}

TEST_F(DesktopRoutesTest, WithoutDockTheListKeepsTheWorkspaceOrder) {
  h.apps->running = {app(1, "org.order.Zeta", "Zeta"), app(2, "org.order.Alpha", "Alpha"),
                     app(3, "org.order.Mid", "Mid")};
  // With no Dock entries, the running applications keep their workspace order and are all marked
  // running.
  Json list = getJson("/v1/session/running-apps");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].at("bundle_id"), "org.order.Zeta");
  EXPECT_EQ(list[1].at("bundle_id"), "org.order.Alpha");
  EXPECT_EQ(list[2].at("bundle_id"), "org.order.Mid");
  for (const auto& entry : list) EXPECT_EQ(entry.at("is_running"), true);
}

TEST_F(DesktopRoutesTest, IconsAreRenderedOnceAndAFailedRenderingIsTriedAgain) {
  h.apps->running = {app(1, "org.icons.Cached", "Cached")};
  h.apps->failIcons = true;
  Json first = getJson("/v1/session/running-apps");
  // A failed rendering leaves out icon_base64 instead of sending an empty value.
  EXPECT_FALSE(first[0].contains("icon_base64"));
  EXPECT_EQ(h.apps->iconRenderings, 1);

  h.apps->failIcons = false;
  // The failure was not cached, so the second request renders again.
  Json second = getJson("/v1/session/running-apps");
  EXPECT_EQ(second[0].at("icon_base64"), iconText("png:org.icons.Cached"));
  EXPECT_EQ(h.apps->iconRenderings, 2);

  Json third = getJson("/v1/session/running-apps");
  EXPECT_EQ(third[0].at("icon_base64"), iconText("png:org.icons.Cached"));
  EXPECT_EQ(h.apps->iconRenderings, 2);  // from the cache
}

TEST_F(DesktopRoutesTest, DesktopRoutesNeedTheSession) {
  // Every desktop route answers 401 without x-session-id, even when a body is sent, and none of
  // them reaches an activation.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/session/running-apps"},     {"POST", "/v1/session/activate-app"},
           {"GET", "/v1/session/windows"},          {"POST", "/v1/session/capture-target"},
           {"GET", "/v1/session/displays"},         {"POST", "/v1/session/resize-window"},
           {"POST", "/v1/session/tmux-select-pane"}}) {
    Response response = call(lan, method, path, {{"Content-Type", "application/json"}}, "{}");
    EXPECT_EQ(code(response.status()), 401) << path;
  }
  EXPECT_TRUE(h.apps->activations.empty());
}

// ---- activation ------------------------------------------------------------------

TEST_F(DesktopRoutesTest, BundleIdentifierPattern) {
  // Desktop-file ids without a dot are the common case on Linux desktops.
  for (const char* good : {"a.b_c", "x.y-z.app2", "com.example.App", "A-_.9", "firefox-esr", "vlc", "libreoffice-writer",
                           "a"}) {
    // Accepted ids include single names without dots, hyphens, underscores and capital first
    // letters.
    EXPECT_TRUE(ApiServers::matchesBundleIDPattern(good)) << good;
  }
  // Refused: a leading digit, hyphen or dot, a trailing or doubled dot, spaces, a newline,
  // non-ASCII letters, and the empty string.
  for (const char* bad : {"1abc", "1abc.def", "abc.", "a..b", "", ".a.b", "a b.c", "a.b\n", "-a.b", "é.b"}) {
    EXPECT_FALSE(ApiServers::matchesBundleIDPattern(bad)) << bad;
  }
  EXPECT_TRUE(ApiServers::matchesBundleIDPattern("a" + std::string(20000, 'b') + ".c"));  // long, no deep recursion
}

TEST_F(DesktopRoutesTest, MalformedBundleIdentifiersAreRefusedBeforeAnyActivation) {
  for (const char* bad : {"1abc", "1abc.def", "abc."}) {
    Response response = post("/v1/session/activate-app", Json{{"bundle_id", bad}}.dump());
    EXPECT_EQ(code(response.status()), 400) << bad;
    EXPECT_EQ(reasonOf(response), "bundle_id format is invalid");
  }
  // The key must be bundle_id; bundleID counts as missing, giving 400.
  EXPECT_EQ(code(post("/v1/session/activate-app", R"({"bundleID":"a.b"})").status()), 400);
  EXPECT_TRUE(h.apps->activations.empty());
}

// The flags running through openFails shape the catalogue, and cancelWait makes the pause probe
// return false. The remaining fields are the expected answer, the recorded pauses, the log lines
// and the number of opens.
struct ActivationCase {
  const char* name;
  bool running;
  bool refuses;
  bool installed;
  bool hasBundlePath;
  bool openFails;
  bool cancelWait;
  int status;
  std::string reason;
  std::vector<long long> pauses;
  std::vector<std::string> log;  // after the "bundleID=" line
  std::size_t opens;
};

TEST_F(DesktopRoutesTest, ActivationOutcomes) {
  const std::string id = "org.example.Editor";
  const std::string path = "/apps/org.example.Editor.desktop";
  // Summary of the outcomes. A running app that activates needs no pause. An installed app is
  // launched from its path, followed by one 500ms pause. A failed launch gives 500 without a
  // pause; a cancelled pause gives 500 with a cancellation log. An app that is not installed gives
  // 404. A refused activation falls back to opening bundlePath, and without a path nothing is
  // opened and the answer is 500.
  const std::vector<ActivationCase> cases = {
      {"running", true, false, false, true, false, false, 200, "", {},
       {"info ActivateApp: activate() succeeded"}, 0},
      {"launch", false, false, true, true, false, false, 200, "", {500},
       {"notice ActivateApp: app not found in runningApplications",
        "info ActivateApp: app not running, launching from " + path, "info ActivateApp: app launched successfully"},
       1},
      {"launch fails", false, false, true, true, true, false, 500, "app found but launch failed", {},
       {"notice ActivateApp: app not found in runningApplications",
        "info ActivateApp: app not running, launching from " + path,
        "error ActivateApp: failed to launch app: cannot start " + path},
       1},
      {"launch wait cancelled", false, false, true, true, false, true, 500, "app found but launch failed", {500},
       {"notice ActivateApp: app not found in runningApplications",
        "info ActivateApp: app not running, launching from " + path,
        "error ActivateApp: failed to launch app: the request was cancelled"},
       1},
      {"not installed", false, false, false, true, false, false, 404, "app with bundle_id not found or not installed",
       {}, {"notice ActivateApp: app not found in runningApplications"}, 0},
      {"refused, reopened", true, true, false, true, false, false, 200, "", {},
       {"error ActivateApp: activate() returned false", "info ActivateApp: trying openApplication fallback",
        "info ActivateApp: openApplication fallback succeeded"},
       1},
      {"refused, no bundle", true, true, false, false, false, false, 500, "app found but activation failed", {},
       {"error ActivateApp: activate() returned false", "info ActivateApp: trying openApplication fallback"}, 0},
      {"refused, reopen fails", true, true, false, true, true, false, 500, "app found but activation failed", {},
       {"error ActivateApp: activate() returned false", "info ActivateApp: trying openApplication fallback",
        "error ActivateApp: openApplication fallback failed: cannot start " + path},
       1},
  };
  // The fixture lives across all the cases, so the catalogue, the log and the pauses are reset
  // under their mutexes each time round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(h.apps->mutex);
      h.apps->running.clear();
      if (c.running) {
        auto application = app(9, id, "Editor");
        // Drops the path that app() set, so the open fallback has nothing to open.
        if (!c.hasBundlePath) application.bundlePath.reset();
        h.apps->running.push_back(application);
      }
      h.apps->refusing.clear();
      if (c.refuses) h.apps->refusing.insert(id);
      h.apps->installed.clear();
      if (c.installed) h.apps->installed[id] = path;
      h.apps->failOpen = c.openFails;
      h.apps->opened.clear();
    }
    {
      std::lock_guard lock(mutex);
      logLines.clear();
      pauses.clear();
      cancelPauses = c.cancelWait;
    }
    Response response = post("/v1/session/activate-app", Json{{"bundle_id", id}}.dump());
    EXPECT_EQ(code(response.status()), c.status);
    if (c.status == 200) {
      // A successful activation answers with an empty body.
      EXPECT_EQ(response.body(), "");
    } else {
      EXPECT_EQ(reasonOf(response), c.reason);
    }
    // Every case's log begins with the bundleID line.
    std::vector<std::string> expectedLog = {"info ActivateApp: bundleID=" + id};
    expectedLog.insert(expectedLog.end(), c.log.begin(), c.log.end());
    std::lock_guard lock(mutex);
    EXPECT_EQ(logLines, expectedLog);
    EXPECT_EQ(pauses, c.pauses);
    // Launches and open fallbacks both count as opens, and both use the .desktop path.
    EXPECT_EQ(h.apps->opened.size(), c.opens);
    if (c.opens) {
      EXPECT_EQ(h.apps->opened[0], path);
    }
  }
}

// ---- windows -----------------------------------------------------------------------

TEST_F(DesktopRoutesTest, UnfilteredWindowListKeepsTitledOrdinaryWindowsAndAnswersAfterOneFetch) {
  auto offScreen = window(3, "org.w.App", "Hidden", {0, 0, 500, 500});
  offScreen.onScreen = false;
  auto dock = window(4, "org.w.App", "Panel", {0, 0, 500, 500});
  dock.layer = 1;
  auto ownerless = window(5, std::nullopt, "Orphan", {0, 0, 500, 500});
  ownerless.ownerPid.reset();
  // Only 1, 5 and 8 are kept. Window 2 has an empty title and 9 has none; 3 is off screen; 4 is on
  // layer 1; 6 is 119 wide and 7 is 79 high. Window 8, exactly 120 by 80, shows that both minimums
  // are inclusive.
  h.apps->windows = {
      window(1, "org.w.App", "Main", {10.7, -3.2, 300.9, 200.5}),
      window(2, "org.w.App", "", {0, 0, 500, 500}),
      offScreen,
      dock,
      ownerless,
      window(6, "org.w.App", "Narrow", {0, 0, 119, 500}),
      window(7, "org.w.App", "Flat", {0, 0, 500, 79}),
      window(8, std::nullopt, "No entry", {0, 0, 120, 80}),
      window(9, "org.w.App", std::nullopt, {0, 0, 500, 500}),
  };
  Json list = getJson("/v1/session/windows");
  ASSERT_EQ(list.size(), 3u) << list.dump();
  // Bounds are truncated toward zero: 10.7 becomes 10, -3.2 becomes -3, 300.9 becomes 300 and
  // 200.5 becomes 200.
  EXPECT_EQ(list[0], Json::parse(R"({"window_id":1,"owner_bundle_id":"org.w.App","title":"Main",
                                     "bounds":{"x":10,"y":-3,"width":300,"height":200}})"));
  // A window that names no process (xeyes, xmessage) is one the user sees.
  EXPECT_EQ(list[1].at("window_id"), 5);
  EXPECT_FALSE(list[1].contains("owner_bundle_id"));
  EXPECT_EQ(list[2].at("window_id"), 8);
  EXPECT_FALSE(list[2].contains("owner_bundle_id"));

  // An empty unfiltered list is answered after one fetch with no pause; retries happen only for
  // filtered requests.
  h.apps->windows.clear();
  h.apps->windowFetches = 0;
  EXPECT_TRUE(getJson("/v1/session/windows").empty());
  EXPECT_EQ(h.apps->windowFetches, 1);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(DesktopRoutesTest, FilteredWindowListKeepsUntitledWindowsOfThatApplication) {
  // Untitled window 1 is kept with no title field. Window 2 is still dropped for being 119 wide,
  // and the other app's window is filtered out. A match on the first fetch means no retry.
  h.apps->windows = {window(1, "org.w.Mine", std::nullopt, {0, 0, 200, 100}),
                     window(2, "org.w.Mine", "Thin", {0, 0, 119, 500}),
                     window(3, "org.w.Other", "Other", {0, 0, 800, 600})};
  Json list = getJson("/v1/session/windows?bundle_id=org.w.Mine");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("window_id"), 1);
  EXPECT_FALSE(list[0].contains("title"));
  EXPECT_EQ(h.apps->windowFetches, 1);
}

TEST_F(DesktopRoutesTest, FilteredWindowListRetriesFiveTimesWithGrowingDelays) {
  h.apps->windows = {window(3, "org.w.Other", "Other", {0, 0, 800, 600})};
  ::testing::internal::CaptureStderr();
  // No window ever matches, so there are six fetches: one plus five retries. Delays grow by 100ms
  // from 200ms, and each retry line is written to stderr before its pause.
  Json list = getJson("/v1/session/windows?bundle_id=org.w.Late");
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(h.apps->windowFetches, 6);
  EXPECT_EQ(pauses, (std::vector<long long>{200, 300, 400, 500, 600}));
  EXPECT_EQ(errors,
            "[Windows] retry 1/5 for org.w.Late (delay: 200ms)\n"
            "[Windows] retry 2/5 for org.w.Late (delay: 300ms)\n"
            "[Windows] retry 3/5 for org.w.Late (delay: 400ms)\n"
            "[Windows] retry 4/5 for org.w.Late (delay: 500ms)\n"
            "[Windows] retry 5/5 for org.w.Late (delay: 600ms)\n");
}

TEST_F(DesktopRoutesTest, WindowListStopsWhenTheWaitIsCancelledAndRefusesBadFilters) {
  // The first pause returns false, so the route stops after one fetch and answers 500.
  cancelPauses = true;
  ::testing::internal::CaptureStderr();
  Response cancelled = get("/v1/session/windows?bundle_id=org.w.Late");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code(cancelled.status()), 500);
  EXPECT_EQ(h.apps->windowFetches, 1);

  h.apps->windowFetches = 0;
  // A filter containing a space, an empty value, or the key without a value gives 400 before any
  // fetch.
  for (const char* query : {"bundle_id=org.w%20Mine", "bundle_id=", "bundle_id"}) {
    Response response = get(std::string("/v1/session/windows?") + query);
    EXPECT_EQ(code(response.status()), 400) << query;
    EXPECT_EQ(reasonOf(response), "bundle_id format is invalid");
  }
  EXPECT_EQ(h.apps->windowFetches, 0);
}

// ---- capture target and displays ---------------------------------------------------

TEST_F(DesktopRoutesTest, CaptureTargetWithoutPeerFailsAfterRaisingAWindowTarget) {
  // With no peer, a display target fails with nothing raised. A window target still raises window
  // 42 before failing with the generic reason.
  Response display = switchTarget(R"({"target":{"type":"display"}})");
  EXPECT_EQ(code(display.status()), 500);
  EXPECT_TRUE(h.windows->raisedWindows().empty());

  Response windowTarget = switchTarget(R"({"target":{"type":"window","window_id":42}})");
  EXPECT_EQ(code(windowTarget.status()), 500);
  EXPECT_EQ(reasonOf(windowTarget), "Something went wrong.");
  EXPECT_EQ(h.windows->raisedWindows(), (std::vector<std::uint32_t>{42}));
}

TEST_F(DesktopRoutesTest, CaptureTargetRaisesAWindowUnlessItWasThePreviousPeersTarget) {
  h.rtc->hasPeer = true;
  h.rtc->previous = CaptureTarget::window(7);
  // The requested window equals the previous peer's target, so nothing is raised. The answer adds
  // the capture size of 1280x720.
  Response same = switchTarget(R"({"target":{"type":"window","window_id":7}})");
  ASSERT_EQ(code(same.status()), 200) << same.body();
  EXPECT_EQ(Json::parse(same.body()),
            Json::parse(R"({"target":{"type":"window","window_id":7},"capture_width":1280,"capture_height":720})"));
  EXPECT_TRUE(h.windows->raisedWindows().empty());
  EXPECT_FALSE(h.rtc->previous);  // forgotten once a target is set

  h.rtc->previous = CaptureTarget::window(7);
  // Window 8 differs from the remembered window 7, so it is raised.
  EXPECT_EQ(code(switchTarget(R"({"target":{"type":"window","window_id":8}})").status()), 200);
  EXPECT_EQ(h.windows->raisedWindows(), (std::vector<std::uint32_t>{8}));

  // A display target raises no window and sets specificDisplay(2).
  Response display = switchTarget(R"({"target":{"type":"display","display_id":2}})");
  EXPECT_EQ(code(display.status()), 200);
  EXPECT_EQ(h.windows->raisedWindows().size(), 1u);
  EXPECT_EQ(h.rtc->target, CaptureTarget::specificDisplay(2));
}

TEST_F(DesktopRoutesTest, ACaptureTargetChangesOnlyAfterTheCommandsSentBeforeIt) {
  h.rtc->hasPeer = true;
  Response sent = post("/v1/session/commands", R"({"kind":"text_submit","args":{"text":"hello","mode":"key"}})");
  ASSERT_EQ(code(sent.status()), 200) << sent.body();

  // The text was sent for what the device showed: it must be typed there
  // before another window is raised and captured.
  auto change = std::async(std::launch::async, [&] {
    return post("/v1/session/capture-target", R"({"target":{"type":"window","window_id":9}})");
  });
  // Without the scheduler running, the change is still waiting after 500ms, held behind the queued
  // text.
  EXPECT_EQ(change.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
      << "the capture target changed ahead of the text sent before it";
  EXPECT_TRUE(h.windows->raisedWindows().empty());
  while (change.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) h.scheduler.runReady();
  Response changed = change.get();
  ASSERT_EQ(code(changed.status()), 200) << changed.body();
  // The executor ran exactly one command, the text, before the new window was raised and the
  // target set.
  EXPECT_EQ(h.executor->snapshot().size(), 1u);
  EXPECT_EQ(h.windows->raisedWindows(), (std::vector<std::uint32_t>{9}));
  EXPECT_EQ(h.rtc->target, CaptureTarget::window(9));

  // Nothing sent before: the change goes ahead at once.
  EXPECT_EQ(code(switchTarget(R"({"target":{"type":"display"}})").status()), 200);
  EXPECT_EQ(h.rtc->target, CaptureTarget::display());
}

TEST_F(DesktopRoutesTest, WindowAndDisplayListsAreNamedPlainJson) {
  h.apps->windows = {window(1, "org.w.App", "Main", {0, 0, 300, 200})};
  for (const char* path : {"/v1/session/windows", "/v1/session/displays"}) {
    Response response = get(path);
    std::optional<std::string> type;
    // Keeps the last Content-Type header found; it must be exactly application/json, without a
    // charset.
    for (const auto& [name, value] : response.headers()) {
      if (name == "Content-Type") type = value;
    }
    EXPECT_EQ(type, "application/json") << path;
  }
}

TEST_F(DesktopRoutesTest, DisplaysListTheDisplayManagersDisplays) {
  EXPECT_EQ(getJson("/v1/session/displays"), Json::parse(R"([
    {"display_id":1,"name":"Main","bounds":{"x":0,"y":0,"width":1000,"height":800},"is_main":true,"is_built_in":true},
    {"display_id":2,"name":"Side","bounds":{"x":1000,"y":0,"width":1000,"height":800},"is_main":false,"is_built_in":false}
  ])"));
}

// ---- resize ------------------------------------------------------------------------

TEST_F(DesktopRoutesTest, ResizeAnswersTheNewBoundsOrTheRequestedSize) {
  h.apps->windows = {window(5, "org.w.App", "Main", {40, 60, 300, 200})};
  // The answer reads the window's bounds after the resize, so the origin 40,60 is kept.
  Response done = post("/v1/session/resize-window", R"({"window_id":5,"width":640,"height":480})");
  ASSERT_EQ(code(done.status()), 200) << done.body();
  EXPECT_EQ(Json::parse(done.body()),
            Json::parse(R"({"window_id":5,"bounds":{"x":40,"y":60,"width":640,"height":480}})"));
  EXPECT_EQ(logLines, (std::vector<std::string>{"info ResizeWindow: resize windowID=5 to 640x480",
                                                "info ResizeWindow: kAXSizeAttribute result=0"}));

  for (std::optional<DesktopRect> frame : {std::optional<DesktopRect>(DesktopRect{40.5, 60, 641, 480}),
                                           std::optional<DesktopRect>()}) {
    // When the frame read after the resize differs from the request (480 high instead of 481) or
    // is absent, the answer gives origin 0,0 with the requested size.
    h.apps->frameOverrides[5] = frame;
    Response fallback = post("/v1/session/resize-window", R"({"window_id":5,"width":641,"height":481})");
    ASSERT_EQ(code(fallback.status()), 200);
    EXPECT_EQ(Json::parse(fallback.body()),
              Json::parse(R"({"window_id":5,"bounds":{"x":0,"y":0,"width":641,"height":481}})"));
  }
}

TEST_F(DesktopRoutesTest, ResizeFailures) {
  h.apps->windows = {window(5, "org.w.App", "Main", {40, 60, 300, 200})};
  struct Case {
    std::string body;
    int resizeError;
    std::string lastLog;
  };
  // An unknown window 77, a width of 0, a height of 40000, and resizeError 3 all answer 500 with
  // the same reason; the last log line shows which step failed.
  for (const Case& c : std::vector<Case>{
           {R"({"window_id":77,"width":640,"height":480})", 0, "error ResizeWindow: AX ウィンドウ特定失敗 windowID=77"},
           {R"({"window_id":5,"width":0,"height":480})", 0, "error ResizeWindow: AXValueCreate 失敗"},
           {R"({"window_id":5,"width":640,"height":40000})", 0, "error ResizeWindow: AXValueCreate 失敗"},
           {R"({"window_id":5,"width":640,"height":480})", 3, "info ResizeWindow: kAXSizeAttribute result=3"},
       }) {
    SCOPED_TRACE(c.body);
    logLines.clear();
    h.apps->resizeError = c.resizeError;
    Response response = post("/v1/session/resize-window", c.body);
    EXPECT_EQ(code(response.status()), 500);
    EXPECT_EQ(reasonOf(response), "failed to resize window");
    ASSERT_FALSE(logLines.empty());
    EXPECT_EQ(logLines.back(), c.lastLog);
  }
}

// ---- tmux panes ----------------------------------------------------------------------

/// A stand-in tmux program: records its arguments and exits with the given
/// status for "list-sessions" and for everything else.
std::string writeFakeTmux(const std::filesystem::path& folder, const std::string& name, int listStatus,
                          int selectStatus, bool removeItselfAfterListing = false) {
  const auto path = folder / name;
  // The script appends its arguments to <name>.log and exits with listStatus for list-sessions,
  // otherwise with selectStatus. Removing itself after listing makes the next run fail; chmod 0700
  // makes the script executable.
  std::ofstream(path) << "#!/bin/sh\n"
                      << "echo \"$*\" >> \"" << (folder / (name + ".log")).string() << "\"\n"
                      << "if [ \"$1\" = list-sessions ]; then "
                      << (removeItselfAfterListing ? "rm \"$0\"; " : "") << "exit " << listStatus << "; fi\n"
                      << "exit " << selectStatus << "\n";
  ::chmod(path.c_str(), 0700);
  return path.string();
}

std::string readLog(const std::string& program) { return testing::readFile(program + ".log"); }

TEST_F(DesktopRoutesTest, TmuxFallsBackWithoutProgramOrSessionAndReportsTheSwitch) {
  const auto folder = h.folder.path();
  Response absent = post("/v1/session/tmux-select-pane", R"({"direction":"left"})");
  ASSERT_EQ(code(absent.status()), 200);
  EXPECT_EQ(Json::parse(absent.body()), Json::parse(R"({"success":false,"fallback_to_app_switch":true})"));
  // The constructor's log probe is still in use here, hence the "info" prefix.
  EXPECT_EQ(logLines.back(), "info TmuxSelectPane: tmux not found");

  const auto noSession = writeFakeTmux(folder, "no-session", 1, 0);
  useTmuxCandidates({noSession});
  Response noServer = post("/v1/session/tmux-select-pane", R"({"direction":"left"})");
  EXPECT_EQ(Json::parse(noServer.body()), Json::parse(R"({"success":false,"fallback_to_app_switch":true})"));
  EXPECT_EQ(logLines.back(), "TmuxSelectPane: no tmux session");
  // When list-sessions fails, select-pane is never run.
  EXPECT_EQ(readLog(noSession), "list-sessions\n");  // no select-pane

  const auto failing = writeFakeTmux(folder, "failing", 0, 1);
  useTmuxCandidates({failing});
  Response failed = post("/v1/session/tmux-select-pane", R"({"direction":"right"})");
  EXPECT_EQ(Json::parse(failed.body()), Json::parse(R"({"success":false,"fallback_to_app_switch":true})"));

  const auto working = writeFakeTmux(folder, "working", 0, 0);
  useTmuxCandidates({working});
  Response right = post("/v1/session/tmux-select-pane", R"({"direction":"right"})");
  Response left = post("/v1/session/tmux-select-pane", R"({"direction":"left"})");
  EXPECT_EQ(Json::parse(right.body()), Json::parse(R"({"success":true,"fallback_to_app_switch":false})"));
  EXPECT_EQ(Json::parse(left.body()), Json::parse(R"({"success":true,"fallback_to_app_switch":false})"));
  // Each request lists sessions first, then selects -R for right and -L for left.
  EXPECT_EQ(readLog(working), "list-sessions\nselect-pane -R\nlist-sessions\nselect-pane -L\n");
  EXPECT_EQ(logLines.back(), "TmuxSelectPane: tmux select-pane -L");

  const auto vanishing = writeFakeTmux(folder, "vanishing", 0, 0, /*removeItselfAfterListing=*/true);
  useTmuxCandidates({vanishing});
  // The program lists sessions but is gone before select-pane, which answers 500 instead of the
  // fallback.
  EXPECT_EQ(code(post("/v1/session/tmux-select-pane", R"({"direction":"left"})").status()), 500);

  // Only left and right are accepted; "up" gives 400.
  EXPECT_EQ(code(post("/v1/session/tmux-select-pane", R"({"direction":"up"})").status()), 400);
}

TEST_F(DesktopRoutesTest, TmuxUsesTheFirstExecutableCandidate) {
  const auto folder = h.folder.path();
  const auto second = writeFakeTmux(folder, "second", 0, 0);
  const auto third = writeFakeTmux(folder, "third", 0, 0);
  std::ofstream(folder / "not-executable") << "#!/bin/sh\nexit 0\n";
  // Candidates are tried in order. The missing file is skipped, and so is the script written
  // without chmod. With none left, even a folder, the result is nullopt.
  EXPECT_EQ(ApiServers::findTmuxPath({(folder / "missing").string(), (folder / "not-executable").string(), second,
                                      third}),
            second);
  EXPECT_EQ(ApiServers::findTmuxPath({(folder / "missing").string(), folder.string()}), std::nullopt);
}

}  // namespace
}  // namespace qmz

namespace qmz {
namespace {

/// A tmux server of the test's own (its socket in a private folder), ended
/// when the test ends.
class PrivateTmux {
 public:
  explicit PrivateTmux(const std::filesystem::path& folder) {
    // Saves any outer TMUX and TMUX_TMPDIR so the destructor can restore them. Pointing
    // TMUX_TMPDIR at the test folder puts the server socket there.
    if (const char* outer = std::getenv("TMUX")) outerTmux_ = outer;
    if (const char* outer = std::getenv("TMUX_TMPDIR")) outerFolder_ = outer;
    ::unsetenv("TMUX");  // a surrounding tmux must not be the one asked
    ::setenv("TMUX_TMPDIR", folder.c_str(), 1);
  }
  ~PrivateTmux() {
    // Ends the private server first, then restores the environment; TMUX_TMPDIR is unset again if
    // it was not set before.
    testing::runTool(kTmux, {"kill-server"});
    if (outerTmux_) ::setenv("TMUX", outerTmux_->c_str(), 1);
    if (outerFolder_) {
      ::setenv("TMUX_TMPDIR", outerFolder_->c_str(), 1);
    } else {
      ::unsetenv("TMUX_TMPDIR");
    }
  }

  bool run(const std::vector<std::string>& arguments) {
    return testing::runTool(kTmux, arguments).succeeded();
  }
  std::string output(const std::vector<std::string>& arguments) {
    return testing::runTool(kTmux, arguments).standardOutput;
  }

  // Fixed path; the real-server test skips when no executable file is there.
  static constexpr const char* kTmux = "/usr/bin/tmux";

 private:
  std::optional<std::string> outerTmux_;    // restored at the end
  std::optional<std::string> outerFolder_;  // restored at the end
};

TEST_F(DesktopRoutesTest, TmuxRouteMovesThePaneOfARealServer) {
  if (!ProcessRunner::isExecutableFile(PrivateTmux::kTmux)) GTEST_SKIP() << "tmux is not installed at /usr/bin/tmux";
  PrivateTmux tmux(h.folder.path());
  useTmuxCandidates({"/nonexistent/qmz/tmux", PrivateTmux::kTmux});

  // Before any session exists, the route finds no server and falls back.
  Response noServer = post("/v1/session/tmux-select-pane", R"({"direction":"left"})");
  EXPECT_EQ(Json::parse(noServer.body()), Json::parse(R"({"success":false,"fallback_to_app_switch":true})"));

  // A -f of /dev/null keeps the user's configuration out. The session is detached and 120 by 40,
  // so the horizontal split has room for two panes.
  ASSERT_TRUE(tmux.run({"-f", "/dev/null", "new-session", "-d", "-s", "qmz", "-x", "120", "-y", "40"}));
  ASSERT_TRUE(tmux.run({"split-window", "-h", "-t", "qmz"}));
  EXPECT_EQ(tmux.output({"display-message", "-p", "-t", "qmz", "#{pane_index}"}), "1\n");  // the new right pane

  // left selects pane 0, and right goes back to pane 1, both checked through display-message.
  Response left = post("/v1/session/tmux-select-pane", R"({"direction":"left"})");
  EXPECT_EQ(Json::parse(left.body()), Json::parse(R"({"success":true,"fallback_to_app_switch":false})"));
  EXPECT_EQ(tmux.output({"display-message", "-p", "-t", "qmz", "#{pane_index}"}), "0\n");
  Response right = post("/v1/session/tmux-select-pane", R"({"direction":"right"})");
  EXPECT_EQ(Json::parse(right.body()).at("success"), true);
  EXPECT_EQ(tmux.output({"display-message", "-p", "-t", "qmz", "#{pane_index}"}), "1\n");
}

}  // namespace
}  // namespace qmz
