#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/ResourceBundle.hpp"

namespace qmz {

/// The core's resource bundle ("ZiziZuv_ZiziZuvCore.bundle"), kept beside
/// the executable: localisation tables (English and Japanese) and the
/// release notes.
namespace ZiziZuvCoreResources {

inline constexpr std::string_view kBundleName = "ZiziZuv_ZiziZuvCore.bundle";

/// The bundle, found on first use (thread-safe) and kept for the life of the
/// process; null when no location holds it.
const ResourceBundle* bundle();

/// `key` (the English text) translated for the host's current locale
/// (LC_ALL, LC_MESSAGES, LANG, read at each call); the key itself when there
/// is no translation or no bundle.
std::string localized(std::string_view key);

/// Where the bundle is looked for, in order, for an executable in
/// `executableFolder`. The main bundle is the ".app" folder when the
/// executable lies in its Contents/MacOS, else the executable's folder: its
/// resources folder (when there is one: Contents/Resources of an ".app",
/// "Resources" otherwise), then its "Contents/Resources", the main bundle
/// folder itself and its parent; then, as the build's fallback, the
/// executable's folder and `installFolder`.
std::vector<std::filesystem::path> candidateLocations(std::string_view name,
                                                      const std::filesystem::path& executableFolder,
                                                      const std::filesystem::path& installFolder);

/// The first candidate that is a folder.
std::optional<std::filesystem::path> resolveBundle(std::string_view name,
                                                   const std::filesystem::path& executableFolder,
                                                   const std::filesystem::path& installFolder);

/// The data folder of an installation whose programs are in
/// `executableFolder`: "<prefix>/share/quillmere-host" beside "<prefix>/bin",
/// wherever the prefix was installed, moved or staged (DESTDIR) to.
std::filesystem::path installedDataFolder(const std::filesystem::path& executableFolder);

/// The folder of the running executable.
std::filesystem::path executableFolder();

}  // namespace ZiziZuvCoreResources
}  // namespace qmz
