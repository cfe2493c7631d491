/*
 * Fakes of the runtime, the permission probe, the updater and the login item. Each fake answers
 * from public fields that a test sets directly, and records or counts the calls it receives, so a
 * test arranges state before it drives the shell and inspects it afterwards. The failure flags
 * make the matching call throw: removal throws after the hook but before anything is recorded, and
 * apply counts the attempt and then throws. FakeUpdates replays checkOutcome through publish, so
 * the registered handler sees each state in order before the completion callback runs. Two helpers
 * build a paired device and an "available" update state.
 */
#pragma once

// Fakes of what the desktop program drives: the runtime, the permission
// probe, the updater and the login item.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/PermissionManager.hpp"
#include "shell/AutostartEntry.hpp"
#include "shell/ShellRuntime.hpp"
#include "shell/UpdateInfo.hpp"

namespace qmz::test {

class FakeShellRuntime : public ShellRuntime {
 public:
  HostStatusSnapshot snapshot;
  std::vector<PairedDevice> devices;
  std::string token = "TOKEN";
  int lan = 47910;
  int ai = 47911;
  bool failRemoval = false;
  std::function<void()> beforeRemoval;  // runs first in removePairedDevice (on the caller's thread)
  std::vector<std::string> removed;

  HostStatusSnapshot statusSnapshot() override { return snapshot; }
  std::vector<PairedDevice> listPairedDevices() override { return devices; }
  // The hook runs before the failure check, so a test can act (for example, change devices) even
  // on a removal that then throws.
  void removePairedDevice(const std::string& deviceID) override {
    if (beforeRemoval) beforeRemoval();
    if (failRemoval) throw std::runtime_error("store save failed");
    removed.push_back(deviceID);
    // Removes every entry with that ID. An unknown ID leaves the list unchanged but is still
    // recorded in removed.
    std::erase_if(devices, [&](const PairedDevice& d) { return d.deviceID == deviceID; });
  }
  std::string localAPIToken() override { return token; }
  int lanPort() override { return lan; }
  int aiPort() override { return ai; }
};

class FakePermissionProbe : public PermissionProbe {
 public:
  bool screen = true;
  bool fetch = true;
  bool accessibility = true;
  bool screenCapturePreflight() override { return screen; }
  bool fetchShareableContent() override { return fetch; }
  bool accessibilityTrusted() override { return accessibility; }
};

class FakeUpdates : public ShellUpdates {
 public:
  ShellUpdateState current;
  UpdateStateHandler handler;
  int checks = 0;
  std::vector<std::string> staged;
  int applies = 0;
  int stops = 0;
  bool failApply = false;
  bool launchCheck = true;
  std::optional<double> interval = 86400;
  /// What a check publishes, in order.
  std::vector<ShellUpdateState> checkOutcome;
  std::vector<SwapOutcome> failures;  // the swaps that failed before this start

  // Stores the state before calling the handler, so a handler that reads state() sees the new
  // value.
  void publish(const ShellUpdateState& state) {
    current = state;
    if (handler) handler(state);
  }
  ShellUpdateState state() const override { return current; }
  UpdateStateHandler stateHandler() const override { return handler; }
  void setStateHandler(UpdateStateHandler h) override { handler = std::move(h); }
  // The bool is ignored. An empty checkOutcome publishes nothing, and only done runs.
  void checkForUpdates(bool, std::function<void()> done) override {
    ++checks;
    for (const auto& s : checkOutcome) publish(s);
    if (done) done();
  }
  void downloadAndStage(const UpdateManifest::Release& release) override { staged.push_back(release.version); }
  void applyReadyUpdate() override {
    ++applies;
    // The attempt is counted before the throw, so applies also counts failed swaps.
    if (failApply) throw std::runtime_error("swapFailed");
  }
  bool checkOnLaunch() const override { return launchCheck; }
  std::optional<double> periodicInterval() const override { return interval; }
  void stop() override { ++stops; }
  std::vector<SwapOutcome> swapFailures() const override { return failures; }
};

class FakeLoginItem : public LoginItem {
 public:
  bool enabled = false;
  bool refuse = false;
  bool isEnabled() const override { return enabled; }
  void setEnabled(bool on) override {
    // Throws before assigning, so a refused change leaves enabled at its previous value.
    if (refuse) throw AutostartError("refused");
    enabled = on;
  }
};

// pairedAt is fixed rather than taken from the clock, so only lastConnected varies with the
// caller.
inline PairedDevice makeDevice(std::string id, std::optional<std::string> name, std::optional<std::string> model,
                               std::optional<std::string> mac, std::optional<Date> lastConnected) {
  PairedDevice d;
  d.deviceID = std::move(id);
  d.pairedAt = Date{std::chrono::seconds(1'690'000'000)};
  d.deviceName = std::move(name);
  d.modelIdentifier = std::move(model);
  d.macAddress = std::move(mac);
  d.lastConnectedAt = lastConnected;
  return d;
}

// Sets only kind and release; every other field of the state keeps its default.
inline ShellUpdateState availableState(std::string version, std::optional<std::string> notes) {
  ShellUpdateState s;
  s.kind = ShellUpdateState::Kind::available;
  UpdateManifest::Release r;
  r.version = std::move(version);
  r.notes = std::move(notes);
  s.release = r;
  return s;
}

}  // namespace qmz::test
