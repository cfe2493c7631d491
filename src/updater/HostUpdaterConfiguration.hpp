#pragma once

// The host's own answers to the updater's questions: manifest address,
// bundle name and layout, working folders, running version, policy.
//
// An installed host is a relocatable folder "QuillmereHost.app":
//   Contents/MacOS/quillmere-host   the executable
//   Contents/Info.plist             CFBundleShortVersionString, CFBundleVersion
//   Contents/Resources/…            resource bundles
// A binary run from a build folder has no such folder and gets no updater.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "updater/HttpClient.hpp"
#include "updater/UpdaterConfiguration.hpp"

namespace qmz::HostUpdaterConfiguration {

/// The built-in manifest address (set by the build).
const std::string& manifestURL();
inline constexpr std::string_view kBundleFilename = "QuillmereHost.app";
inline constexpr std::string_view kManifestOverrideVariable = "QMZ_UPDATER_MANIFEST_URL";
inline constexpr std::string_view kProductFolder = "QuillmereHost";

/// The override when it is set and parses as a URL (any scheme: a URL this
/// host may not fetch then fails each check with an error naming its
/// scheme), otherwise `manifestURL()`.
std::string resolvedManifestURL();
std::string resolvedManifestURL(std::optional<std::string_view> overrideValue);

/// "<data home>/QuillmereHost/<name>" and "<cache home>/QuillmereHost/<name>",
/// created when missing. Throw FileError.
std::filesystem::path applicationSupportSubdirectory(std::string_view name);
std::filesystem::path cacheSubdirectory(std::string_view name);

/// The nearest folder above `executable` whose name ends in ".app" (any
/// case) and that holds Contents/MacOS/<the executable's name> and
/// Contents/Info.plist; nothing otherwise.
std::optional<std::filesystem::path> currentBundleURL(const std::filesystem::path& executable);
/// The same for this process ("/proc/self/exe").
std::optional<std::filesystem::path> currentBundleURL();

/// The text under `key` in `bundle`'s Contents/Info.plist; nothing when the
/// file cannot be read or the value is missing or not text.
std::optional<std::string> infoString(const std::filesystem::path& bundle, std::string_view key);

/// CFBundleShortVersionString of `bundle`'s Info.plist when it is text;
/// "0.0.0" otherwise (also without a bundle).
std::string currentVersion(const std::optional<std::filesystem::path>& bundle);
std::string currentVersion();

/// Where `makeDefault` looks; the real process values by default.
struct Inputs {
  std::filesystem::path executable;                 // "/proc/self/exe" resolved
  std::filesystem::path dataHome;                   // base of "Versions"
  std::filesystem::path cacheHome;                  // base of "Downloads" and "Helper"
  std::optional<std::string> manifestOverride;      // the environment variable's value
  std::shared_ptr<HttpClient> httpClient;           // the manifest's transport
  static Inputs fromProcess();
};

/// The host's complete configuration, or nothing when it does not run from a
/// bundle (no folder is then created) or a folder cannot be made.
std::optional<UpdaterConfiguration> makeDefault(std::shared_ptr<const UpdaterStrings> strings);
std::optional<UpdaterConfiguration> makeDefault(std::shared_ptr<const UpdaterStrings> strings,
                                                const Inputs& inputs);

}  // namespace qmz::HostUpdaterConfiguration
