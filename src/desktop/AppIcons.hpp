#pragma once

// Application icons as 128×128 PNG images: from a window's own icon
// (_NET_WM_ICON) or from an icon file of the icon theme.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qmz {

constexpr int kAppIconSize = 128;

/// The icon of a _NET_WM_ICON property (width, height, then width × height
/// ARGB pixels, repeated), drawn over the whole 128×128 square as a PNG
/// (RGBA, 8 bits per sample). The smallest image at least 128 pixels on both
/// sides is used, else the largest. Nothing when the data holds no complete
/// image.
std::optional<std::string> iconPNGFromWindowIcon(const std::vector<std::uint32_t>& data);

/// The PNG file at `file`, drawn over the whole 128×128 square. Nothing when
/// it cannot be read as PNG.
std::optional<std::string> iconPNGFromFile(const std::filesystem::path& file);

/// The PNG file an entry's "Icon" value names: an absolute path as it is, a
/// name looked up in the "hicolor" theme of the icon folders
/// ($XDG_DATA_HOME/icons, each of $XDG_DATA_DIRS/icons, ~/.icons), preferring
/// 128 pixels, then larger, then smaller sizes, then the pixmaps folders.
/// Scalable (SVG) icons are not used.
std::optional<std::filesystem::path> findIconFile(const std::string& icon);

}  // namespace qmz
