#pragma once

#include <filesystem>
#include <vector>

#include "desktop/AppCatalogue.hpp"

namespace qmz {

/// The Dock preference file under `home`:
/// "Library/Preferences/com.apple.dock.plist".
std::filesystem::path dockPreferencesFile(const std::filesystem::path& home);

/// The pinned applications of a Dock preference file (a property list of any
/// format: "persistent-apps", each element's "tile-data" with
/// "bundle-identifier" and "file-label"), in order. Elements whose tile data
/// lacks one of these or holds another type are skipped; an unreadable
/// file, an unexpected top level or a list element that is no dictionary
/// gives the empty list.
std::vector<DockEntry> readDockPinnedApps(const std::filesystem::path& file);

}  // namespace qmz
