// The device server's application routes: the list of running and Dock
// applications with their icons, and bringing one to the front.

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>

#include "api/ApiServers.hpp"
#include "desktop/AppCatalogue.hpp"
#include "desktop/DesktopEntries.hpp"
#include "http/ErrorAbort.hpp"
#include "pairing/PairingCrypto.hpp"
#include "protocol/DesktopRecords.hpp"
#include "runtime/ZiziZuvCoreResources.hpp"

namespace qmz {

namespace {

// How long a launched application is given before the answer, so that its window can appear before
// the device looks for it.
constexpr auto kLaunchSettleTime = std::chrono::milliseconds(500);

/// Finished icons (Base64 of a 128×128 PNG) by bundle identifier, for the
/// whole process: an icon is rendered once, and a failed rendering is tried
/// again on the next listing.
class IconCache {
 public:
  // A function-local static, so the whole process shares one cache, built on first use.
  static IconCache& shared() {
    static IconCache cache;
    return cache;
  }

  /// The cached icon, else `render()` encoded and stored when it gives one.
  std::optional<std::string> get(const std::string& bundleID,
                                 const std::function<std::optional<std::string>()>& render) {
    {
      // The lock covers only the lookup; it is released before render runs.
      std::lock_guard lock(mutex_);
      if (auto it = icons_.find(bundleID); it != icons_.end()) return it->second;
    }
    auto png = render();  // outside the lock: it talks to the X server and reads files
    // A missing or empty PNG is not stored, so the next listing renders that icon again.
    if (!png || png->empty()) return std::nullopt;
    std::string text = encodeBase64(std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()));
    std::lock_guard lock(mutex_);
    // If another thread stored the same bundle while this one rendered, emplace keeps the entry
    // already there and returns it, so both callers get the first stored text.
    return icons_.emplace(bundleID, std::move(text)).first->second;
  }

 private:
  std::mutex mutex_;                           // guards icons_
  std::map<std::string, std::string> icons_;  // never emptied
};

AppCatalogue& catalogueOf(const HostServices& services) {
  // A host without an application catalogue throws std::runtime_error instead of dereferencing a
  // null pointer.
  if (!services.apps) throw std::runtime_error("no application catalogue on this host");
  return *services.apps;
}

}  // namespace

bool ApiServers::matchesBundleIDPattern(std::string_view bundleID) { return isWellFormedBundleID(bundleID); }

// Checks for cancellation before each sleep of at most 10 ms. A 500 ms wait is about 50 slices,
// and a request already cancelled returns false without sleeping.
bool pauseUnlessCancelled(std::chrono::milliseconds duration, const Request& request) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  constexpr auto kSlice = std::chrono::milliseconds(10);
  while (!request.isCancelled()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice));
  }
  return false;
}

void ApiServers::registerRunningAppsRoute(Router& router, const HostServices& services, const ApiProbes&) {
  router.get("/v1/session/running-apps", [services](const Request& request) {
    // The session is checked before the catalogue or the cache is touched; a request without one
    // never reaches the listing.
    validatedSession(request, *services.hostState);
    AppCatalogue& apps = catalogueOf(services);
    IconCache& icons = IconCache::shared();

    const std::vector<DockEntry> dock = apps.dockPinnedApps();
    std::map<std::string, std::size_t> dockPosition;
    for (std::size_t i = 0; i < dock.size(); ++i) dockPosition[dock[i].bundleID] = i;  // a later duplicate wins

    std::set<std::string> taken;
    std::vector<std::pair<std::size_t, RunningAppInfo>> ranked;
    for (const RunningApplication& application : apps.runningApplications()) {
      // Applications that are not regular, or that lack a bundle identifier or a display name, are
      // left out.
      if (!application.isRegular || !application.bundleID || !application.localizedName) continue;
      const std::string& bundleID = *application.bundleID;
      if (!taken.insert(bundleID).second) continue;  // the first of several instances wins
      auto icon = icons.get(bundleID, [&] { return apps.iconPNG(application); });
      auto position = dockPosition.find(bundleID);
      // Dock applications rank by their Dock index; the others rank after the whole Dock in the
      // order they were found. For example, with 3 Dock entries and 2 applications already ranked,
      // a non-Dock application gets rank 5.
      const std::size_t rank = position != dockPosition.end() ? position->second : dock.size() + ranked.size();
      ranked.emplace_back(rank, RunningAppInfo{bundleID, *application.localizedName, application.isActive,
                                               std::move(icon), true});
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<RunningAppInfo> answer;
    answer.reserve(ranked.size() + dock.size());
    for (auto& entry : ranked) answer.push_back(std::move(entry.second));
    for (const DockEntry& entry : dock) {
      // The shared set skips Dock entries already listed as running, and later duplicates within
      // the Dock itself.
      if (!taken.insert(entry.bundleID).second) continue;
      auto path = apps.applicationPath(entry.bundleID);
      if (!path) continue;  // no longer installed
      auto icon = icons.get(entry.bundleID, [&] { return apps.iconPNGOfEntry(*path); });
      answer.push_back(RunningAppInfo{entry.bundleID, entry.name, false, std::move(icon), false});
    }
    return answer;
  });
}

void ApiServers::registerActivateAppRoute(Router& router, const HostServices& services, const ApiProbes& probes) {
  // The logger and the pause function are copied into the handler because it outlives the probes
  // passed in.
  const SystemLogger log(probes.log, "ActivateApp");
  auto pause = probes.pause;
  router.post("/v1/session/activate-app", [services, log, pause](const Request& request) {
    validatedSession(request, *services.hostState);
    const auto body = request.decodeBody<ActivateAppRequest>();
    // The format check comes before any catalogue call, so a malformed identifier is answered 400
    // without touching the system.
    if (!matchesBundleIDPattern(body.bundleID)) {
      throwError(HttpStatus::badRequest, "bundle_id format is invalid", "invalid_bundle_id");
    }
    AppCatalogue& apps = catalogueOf(services);
    log.info("bundleID=" + body.bundleID);

    const Activation activation = apps.activate(body.bundleID);
    switch (activation.result) {
      case Activation::Result::activated:
        log.info("activate() succeeded");
        return HttpStatus::ok;
      case Activation::Result::refused:
        log.error("activate() returned false");
        log.info("trying openApplication fallback");
        // A refusal with no bundle path leaves nothing to open, so the route answers 500.
        if (!activation.bundlePath) {
          throwError(HttpStatus::internalServerError, "app found but activation failed", "activation_failed");
        }
        try {
          apps.open(*activation.bundlePath);
        } catch (const AppCatalogueError& error) {
          log.error(std::string("openApplication fallback failed: ") + error.what());
          throwError(HttpStatus::internalServerError, "app found but activation failed", "activation_failed");
        }
        log.info("openApplication fallback succeeded");
        return HttpStatus::ok;
      case Activation::Result::notRunning:
        // Falls through to the launch path below.
        break;
    }

    log.notice("app not found in runningApplications");
    const auto path = apps.applicationPath(body.bundleID);
    // Not installed: 404 with a localized reason.
    if (!path) {
      throwError(HttpStatus::notFound, ZiziZuvCoreResources::localized("app with bundle_id not found or not installed"),
                 "app_not_found");
    }
    log.info("app not running, launching from " + *path);
    std::string failure;
    try {
      apps.open(*path);
      // Give the application a moment to put up its window before the
      // device looks for it.
      if (pause(kLaunchSettleTime, request)) {
        log.info("app launched successfully");
        return HttpStatus::ok;
      }
      failure = "the request was cancelled";
    } catch (const AppCatalogueError& error) {
      failure = error.what();
    }
    log.error("failed to launch app: " + failure);
    // Both the cancelled wait and an open() failure end here; throwError leaves the handler.
    throwError(HttpStatus::internalServerError, ZiziZuvCoreResources::localized("app found but launch failed"),
               "launch_failed");
  });
}

}  // namespace qmz
