#pragma once

#include <string>

#include "capture/PermissionManager.hpp"

namespace qmz {

/// The permission checks on an X server. Screen capture: a 1×1 read of the
/// root window works. Content fetch: the window manager's client list and the
/// monitor list can be read. Input: the server offers XTEST. Each check opens
/// its own short connection, so it is callable from any thread and notices a
/// restarted server.
class X11PermissionProbe final : public PermissionProbe {
 public:
  explicit X11PermissionProbe(std::string displayName = {}) : displayName_(std::move(displayName)) {}

  bool screenCapturePreflight() override;
  bool fetchShareableContent() override;
  bool accessibilityTrusted() override;

 private:
  std::string displayName_;  // the server to ask; $DISPLAY when empty
};

}  // namespace qmz
