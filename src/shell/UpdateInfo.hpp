#pragma once

// The updater as the desktop program sees it: its published state, one
// state handler, and the three things the program asks of it. The program
// adapts the real update controller to `ShellUpdates`; tests pass a fake.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Clock.hpp"
#include "updater/AppSwapper.hpp"
#include "updater/UpdateManifest.hpp"

namespace qmz {

struct ShellUpdateState {
  enum class Kind { idle, checking, upToDate, available, downloading, verifying, readyToApply, applying, failed };
  Kind kind = Kind::idle;
  std::optional<UpdateManifest::Release> release;  // available: the release on offer
  double progress = 0;                             // downloading: 0…1
  std::string installedVersion;                    // readyToApply: the staged version
  std::string message;                             // failed: the failure text
  friend bool operator==(const ShellUpdateState&, const ShellUpdateState&) = default;
};

using UpdateStateHandler = std::function<void(const ShellUpdateState&)>;

/// Main thread only, like the controller behind it.
class ShellUpdates {
 public:
  virtual ~ShellUpdates() = default;
  virtual ShellUpdateState state() const = 0;
  /// The one state handler; a second observer reads it and chains to it.
  virtual UpdateStateHandler stateHandler() const = 0;
  virtual void setStateHandler(UpdateStateHandler handler) = 0;
  /// Starts a check; returns at once. `done` (if any) runs when it ended.
  virtual void checkForUpdates(bool userInitiated, std::function<void()> done = {}) = 0;
  /// Starts downloading and staging `release`; returns at once.
  virtual void downloadAndStage(const UpdateManifest::Release& release) = 0;
  /// Starts the swap to the staged version; throws when it cannot start.
  virtual void applyReadyUpdate() = 0;
  /// The check-on-launch flag and the periodic interval (seconds, ≤0: none).
  virtual bool checkOnLaunch() const = 0;
  virtual std::optional<double> periodicInterval() const = 0;
  /// For a quit: cancels a check or download under way, waits briefly for
  /// the updater's threads and hands out no state afterwards.
  virtual void stop() {}
  /// The swaps that failed before this start (the old host came back), to
  /// be shown during this start only.
  virtual std::vector<SwapOutcome> swapFailures() const { return {}; }
};

enum class StatusTone;

/// "The update to 3.0.0 could not be installed: <reason>", localised.
std::string failedSwapText(const SwapOutcome& outcome);
/// Each failure's text, one line each.
std::string failedSwapsText(const std::vector<SwapOutcome>& outcomes);

/// What the updates tab shows.
struct UpdateInfo {
  std::string currentVersion = "\u2014";
  std::string build = "\u2014";
  ShellUpdateState state;
  std::optional<Date> lastChecked;
  std::vector<SwapOutcome> failedSwaps;  // shown until something newer happens
  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;

  /// The one-line summary and its tone, computed against `now`.
  std::pair<std::string, StatusTone> headerSummary(Date now) const;
};

}  // namespace qmz
