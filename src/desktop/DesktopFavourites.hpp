#pragma once

// The applications a desktop keeps as favourites in its dock or panel, read
// where the desktop itself keeps them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmz {

/// The GSettings schema whose key "favorite-apps" holds the favourites of
/// the desktop named by `currentDesktop` (the colon-separated list of
/// XDG_CURRENT_DESKTOP, such as "ubuntu:GNOME"): "org.cinnamon" for
/// Cinnamon, "org.gnome.shell" for GNOME and Budgie. Nothing for desktops
/// that keep no such list.
std::optional<std::string> favouritesSchemaFor(std::string_view currentDesktop);

/// The desktop-file ids (without ".desktop") of the string list "favorite-apps"
/// of the schema, in order, through GIO's settings backend. Ids that are no
/// well-formed bundle identifiers are left out. Empty when the schema is not
/// installed, lacks the key or holds another type there.
std::vector<std::string> readFavouriteApps(const std::string& schemaID);

/// The favourites of the desktop named by `currentDesktop`; empty for a
/// desktop that keeps none.
std::vector<std::string> desktopFavourites(std::string_view currentDesktop);

}  // namespace qmz
