#pragma once

#include <optional>
#include <string>

#include "updater/UpdateManifest.hpp"
#include "updater/VersionStore.hpp"

namespace qmz {

/// What the update controller is doing, as its one observer sees it.
struct UpdateState {
  enum class Kind {
    idle,          // created; never set again
    checking,      // a check started
    upToDate,      // the check found nothing to offer
    available,     // the check found `release`
    downloading,   // staging: `progress` from 0.0 to 1.0
    verifying,     // downloaded and digest-checked; extracting, checking, storing
    readyToApply,  // `installed` was just stored
    applying,      // a swap is being started
    failed,        // a check or staging failed: `message`
  };

  Kind kind = Kind::idle;
  std::optional<UpdateManifest::Release> release;  // available
  double progress = 0.0;                           // downloading
  std::optional<InstalledVersion> installed;       // readyToApply
  std::string message;                             // failed

  static UpdateState idle() { return {}; }
  static UpdateState checking() { return make(Kind::checking); }
  static UpdateState upToDate() { return make(Kind::upToDate); }
  static UpdateState available(UpdateManifest::Release release);
  static UpdateState downloading(double progress);
  static UpdateState verifying() { return make(Kind::verifying); }
  static UpdateState readyToApply(InstalledVersion installed);
  static UpdateState applying() { return make(Kind::applying); }
  static UpdateState failed(std::string message);

  /// Same case and equal payloads (only the case's own payload counts).
  bool operator==(const UpdateState& other) const;

 private:
  static UpdateState make(Kind kind) {
    UpdateState state;
    state.kind = kind;
    return state;
  }
};

/// "checking", "downloading(0.5)", "failed(\"…\")": for logs and test output.
std::string describe(const UpdateState& state);

}  // namespace qmz
