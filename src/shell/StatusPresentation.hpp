#pragma once

// What the tray icon and the first lines of its menu show for the host's
// state: one row of a fixed priority table.

#include <optional>
#include <string>

#include "network/NetworkInfo.hpp"
#include "shell/ShellRuntime.hpp"

namespace qmz {

enum class MenuBarTone { neutral, positive, warning, critical };

struct MenuPresentation {
  std::string symbolName;  // always "desktopcomputer"
  MenuBarTone tone = MenuBarTone::neutral;
  std::string statusTitle;    // first, disabled menu line
  std::string detailTitle;    // second, disabled menu line
  std::string buttonToolTip;  // the tray icon's tooltip
  friend bool operator==(const MenuPresentation&, const MenuPresentation&) = default;
};

/// First matching row: start-up error, a device server that went down (as
/// the snapshot reports), missing permission, not started, connected,
/// recovering, negotiating with a session, session, ready.
MenuPresentation makeMenuPresentation(const PermissionState& permission,
                                      const std::optional<HostStatusSnapshot>& snapshot,
                                      const std::optional<std::string>& lastRuntimeError);

/// The guidance for the missing permission(s); only meaningful when one is missing.
std::string permissionGuidance(const PermissionState& permission);

/// The multi-line routes item: a heading and one indented line per route.
std::string endpointMenuMultilineTitle(const std::optional<NetworkInfo::PairingEndpointInventory>& inventory,
                                       int port);

/// Diameter of the status dot on an icon of that size: floor(38 % of the
/// shorter side), at least 4.
int statusDotDiameter(double width, double height);

}  // namespace qmz
