#pragma once

#include <memory>
#include <mutex>

namespace qmz {

struct PermissionState {
  bool screenRecording = false;  // the screen can be captured, or capture was confirmed
  bool accessibility = false;    // input can be injected

  friend bool operator==(const PermissionState&, const PermissionState&) = default;
};

/// The window-system checks behind the permission state.
class PermissionProbe {
 public:
  virtual ~PermissionProbe() = default;

  /// A quick check that the screen can be read (no prompt, no listing).
  virtual bool screenCapturePreflight() = 0;
  /// Fetches the capturable content (monitors and windows); true when that
  /// worked. The content itself is discarded.
  virtual bool fetchShareableContent() = 0;
  /// Whether synthetic input is accepted.
  virtual bool accessibilityTrusted() = 0;
};

/// Whether the host may capture the screen and inject input. A successful
/// content fetch counts as screen recording granted for the rest of the run,
/// until a later fetch fails. The runtime keeps one per process. Thread-safe.
class PermissionManager {
 public:
  explicit PermissionManager(std::shared_ptr<PermissionProbe> probe);

  /// The preflight check or the confirmation; never fetches.
  PermissionState currentState();
  /// Like currentState(), but when the preflight check fails it fetches the
  /// content first and uses that answer.
  PermissionState refreshedState();
  /// Fetches the content and remembers whether that worked.
  bool refreshScreenRecordingConfirmation();

 private:
  std::shared_ptr<PermissionProbe> probe_;  // the window-system checks
  std::mutex mutex_;                        // guards screenCaptureConfirmed_
  bool screenCaptureConfirmed_ = false;     // last content fetch worked
};

}  // namespace qmz
