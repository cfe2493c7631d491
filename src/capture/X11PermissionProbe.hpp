#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "capture/PermissionManager.hpp"

namespace qmz {

class XConnection;

/// The permission checks on an X server. Screen capture: a 1×1 read of the
/// root window works. Content fetch: the window manager's client list and the
/// monitor list can be read. Input: the server offers XTEST.
/// Thread-safe: the checks run periodically from whichever thread asks, one
/// at a time on one connection of the probe's own, opened on first use; one
/// whose server went away is left alone and a new one opened on the next
/// check, so a restarted server is noticed.
class X11PermissionProbe final : public PermissionProbe {
 public:
  explicit X11PermissionProbe(std::string displayName = {});
  ~X11PermissionProbe() override;

  bool screenCapturePreflight() override;
  bool fetchShareableContent() override;
  bool accessibilityTrusted() override;

 private:
  /// `check` on the probe's connection; false when no server answers.
  bool onConnection(const std::function<bool(XConnection&)>& check);

  std::string displayName_;                  // the server to ask; $DISPLAY when empty
  std::mutex mutex_;                         // one check at a time on connection_
  std::unique_ptr<XConnection> connection_;  // opened on first use
};

}  // namespace qmz
