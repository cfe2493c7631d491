/*
 * Answers permission queries from the probe plus one remembered fact: whether the last content
 * fetch worked. Only that flag is under the mutex; the probe is called outside it.
 */
#include "capture/PermissionManager.hpp"

namespace qmz {

PermissionManager::PermissionManager(std::shared_ptr<PermissionProbe> probe) : probe_(std::move(probe)) {}

PermissionState PermissionManager::currentState() {
  const bool preflight = probe_->screenCapturePreflight();
  bool confirmed = false;
  {
    std::lock_guard lock(mutex_);
    confirmed = screenCaptureConfirmed_;
  }
  return {preflight || confirmed, probe_->accessibilityTrusted()};
}

PermissionState PermissionManager::refreshedState() {
  const bool trusted = probe_->accessibilityTrusted();
  // A passing preflight skips the fetch and leaves the remembered flag as it was.
  if (probe_->screenCapturePreflight()) return {true, trusted};
  return {refreshScreenRecordingConfirmation(), trusted};
}

bool PermissionManager::refreshScreenRecordingConfirmation() {
  bool fetched = false;
  try {
    fetched = probe_->fetchShareableContent();
  } catch (...) {
    fetched = false;  // a failed fetch only means "not confirmed"
  }
  std::lock_guard lock(mutex_);
  screenCaptureConfirmed_ = fetched;
  return fetched;
}

}  // namespace qmz
