/*
 * Finds the core's resource bundle folder from the running executable's location and serves
 * localized strings from it. candidateLocations builds an ordered list of paths, resolveBundle
 * takes the first one that is a folder, and bundle() does this once in a function-local static, so
 * later changes on disk are not seen. localized falls back to the key when no bundle was found.
 */
#include "runtime/ZiziZuvCoreResources.hpp"

#include <cctype>
#include <memory>
#include <mutex>

namespace qmz::ZiziZuvCoreResources {

namespace {

/// The ".app" folder (any case) around an executable in its Contents/MacOS.
std::optional<std::filesystem::path> enclosingApp(const std::filesystem::path& executableFolder) {
  const auto contents = executableFolder.parent_path();
  const auto app = contents.parent_path();
  // Example: "/Apps/Foo.APP/Contents/MacOS" gives "/Apps/Foo.APP", while "/usr/bin" gives none.
  if (executableFolder.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  std::string extension = app.extension().string();
  // The extension is lowercased first, so ".APP" also matches.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension != ".app") return std::nullopt;
  return app;
}

}  // namespace

std::vector<std::filesystem::path> candidateLocations(std::string_view name,
                                                      const std::filesystem::path& executableFolder,
                                                      const std::filesystem::path& installFolder) {
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  // Inside an application bundle the main bundle is the ".app" folder, and
  // its resources folder is Contents/Resources; otherwise the executable's
  // folder stands for the main bundle.
  const auto app = enclosingApp(executableFolder);
  const auto mainBundle = app ? *app : executableFolder;
  auto resources = app ? *app / "Contents" / "Resources" : executableFolder / "Resources";
  // Only this entry is tested for being a folder while the list is built; every other entry is
  // added unconditionally and tested in resolveBundle. For executableFolder "/opt/q/bin" the list
  // is "/opt/q/bin/Resources/<name>" (when that folder exists),
  // "/opt/q/bin/Contents/Resources/<name>", "/opt/q/bin/<name>", "/opt/q/<name>",
  // "/opt/q/bin/<name>" again, then the install folder.
  if (std::filesystem::is_directory(resources, ec)) candidates.push_back(resources / name);
  candidates.push_back(mainBundle / "Contents" / "Resources" / name);
  candidates.push_back(mainBundle / name);
  candidates.push_back(mainBundle.parent_path() / name);
  // The build's own accessor: beside the executable, then the
  // installation's data folder.
  candidates.push_back(executableFolder / name);
  candidates.push_back(installFolder / name);
  return candidates;
}

std::optional<std::filesystem::path> resolveBundle(std::string_view name,
                                                   const std::filesystem::path& executableFolder,
                                                   const std::filesystem::path& installFolder) {
  for (const auto& candidate : candidateLocations(name, executableFolder, installFolder)) {
    std::error_code ec;
    // A filesystem error counts as not a folder, and the search moves on.
    if (std::filesystem::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::filesystem::path installedDataFolder(const std::filesystem::path& executableFolder) {
  // Example: "/usr/local/bin" gives "/usr/local/share/quillmere-host".
  return executableFolder.parent_path() / "share" / "quillmere-host";
}

std::filesystem::path executableFolder() {
  std::error_code ec;
  // Reads the Linux /proc link to the executable. If that fails, the current working directory is
  // used, and if that fails too, current_path(ec) yields an empty path.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

const ResourceBundle* bundle() {
  // Initialisation of the static runs once even with concurrent callers. A failed search is stored
  // as null and not retried.
  static const std::unique_ptr<ResourceBundle> resolved = []() -> std::unique_ptr<ResourceBundle> {
    const auto folder = executableFolder();
    auto found = resolveBundle(kBundleName, folder, installedDataFolder(folder));
    if (!found) return nullptr;
    return std::make_unique<ResourceBundle>(*found);
  }();
  return resolved.get();
}

std::string localized(std::string_view key) {
  const ResourceBundle* resources = bundle();
  if (resources == nullptr) return std::string(key);
  // The language is read again at each call, so a locale change takes effect on the next lookup.
  return resources->localizedString(key, currentLanguage());
}

}  // namespace qmz::ZiziZuvCoreResources
