/*
 * Each catalogue query answers from public fields that a test fills in, with every override
 * holding one mutex for its whole call. Calls a test may want to check are recorded, some in call
 * order and some as counters, and a few flags and a set make chosen calls fail or refuse. A test
 * that touches the fields while other threads call in must take `mutex` too.
 */
#pragma once

// An application catalogue held in memory, for tests of its users.

#include <map>
#include <mutex>
#include <set>

#include "desktop/AppCatalogue.hpp"

namespace qmz {

class FakeAppCatalogue final : public AppCatalogue {
 public:
  std::vector<RunningApplication> runningApplications() override {
    std::lock_guard lock(mutex);
    return running;
  }
  std::vector<DockEntry> dockPinnedApps() override {
    std::lock_guard lock(mutex);
    return dock;
  }
  std::optional<std::string> applicationPath(const std::string& bundleID) override {
    std::lock_guard lock(mutex);
    auto it = installed.find(bundleID);
    if (it == installed.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> iconPNG(const RunningApplication& application) override {
    std::lock_guard lock(mutex);
    ++iconRenderings;
    // An application without a bundle identifier gets no icon but is still counted; otherwise the
    // icon is "png:" followed by the identifier.
    if (!application.bundleID || failIcons) return std::nullopt;
    return "png:" + *application.bundleID;
  }
  std::optional<std::string> iconPNGOfEntry(const std::string& path) override {
    std::lock_guard lock(mutex);
    ++iconRenderings;
    if (failIcons) return std::nullopt;
    return "png:" + path;
  }
  Activation activate(const std::string& bundleID) override {
    std::lock_guard lock(mutex);
    // Each call is recorded, also for applications that are not running; only a running one with a
    // matching identifier answers with its bundle path, and any other gets a default Activation.
    activations.push_back(bundleID);
    for (const auto& application : running) {
      if (application.bundleID == bundleID) {
        return {refusing.contains(bundleID) ? Activation::Result::refused : Activation::Result::activated,
                application.bundlePath};
      }
    }
    return {};
  }
  void open(const std::string& path) override {
    std::lock_guard lock(mutex);
    opened.push_back(path);
    // The path is recorded before the failure is thrown, so a test also sees the attempts that
    // failed.
    if (failOpen) throw AppCatalogueError("cannot start " + path);
  }
  std::vector<ShareableWindow> shareableWindows() override {
    std::lock_guard lock(mutex);
    ++windowFetches;
    return windows;
  }
  // Any window in `windows` counts as managed; there is no separate list.
  bool isManagedWindow(std::uint32_t windowID) override {
    std::lock_guard lock(mutex);
    for (const auto& window : windows) {
      if (window.id == windowID) return true;
    }
    return false;
  }
  int resizeWindow(std::uint32_t windowID, std::int64_t width, std::int64_t height) override {
    std::lock_guard lock(mutex);
    resizes.push_back({windowID, width, height});
    // A nonzero resizeError is returned with no frame changed, though the request is still
    // recorded; otherwise each window with that id keeps its corner and takes the new size, so 800
    // by 600 gives width 800.0 and height 600.0.
    if (resizeError != 0) return resizeError;
    for (auto& window : windows) {
      if (window.id == windowID) window.frame = {window.frame.x, window.frame.y, double(width), double(height)};
    }
    return 0;
  }
  std::optional<DesktopRect> windowFrame(std::uint32_t windowID) override {
    std::lock_guard lock(mutex);
    // An override wins over the window list, and an override that holds nothing makes the answer
    // empty even for a listed window.
    if (auto it = frameOverrides.find(windowID); it != frameOverrides.end()) return it->second;
    for (const auto& window : windows) {
      if (window.id == windowID) return window.frame;
    }
    return std::nullopt;
  }

  struct Resize {
    std::uint32_t windowID;
    std::int64_t width;
    std::int64_t height;
  };

  // Guards every field below.
  std::mutex mutex;
  std::vector<RunningApplication> running;
  std::vector<DockEntry> dock;
  std::map<std::string, std::string> installed;  // bundle identifier → entry path
  std::vector<ShareableWindow> windows;
  std::map<std::uint32_t, std::optional<DesktopRect>> frameOverrides;  // what windowFrame reports instead
  std::set<std::string> refusing;   // running applications that refuse activation
  bool failIcons = false;
  bool failOpen = false;
  int resizeError = 0;
  int iconRenderings = 0;
  int windowFetches = 0;
  std::vector<std::string> activations;
  std::vector<std::string> opened;
  std::vector<Resize> resizes;
};

}  // namespace qmz
