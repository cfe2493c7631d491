#include "runtime/ZiziZuvCoreResources.hpp"

#include <memory>
#include <mutex>

#ifndef QMZ_INSTALL_DATADIR
#define QMZ_INSTALL_DATADIR "/usr/local/share/quillmere-host"
#endif

namespace qmz::ZiziZuvCoreResources {

std::vector<std::filesystem::path> candidateLocations(std::string_view name,
                                                      const std::filesystem::path& executableFolder,
                                                      const std::filesystem::path& installFolder) {
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  auto resources = executableFolder / "Resources";
  if (std::filesystem::is_directory(resources, ec)) candidates.push_back(resources / name);
  candidates.push_back(executableFolder / "Contents" / "Resources" / name);
  candidates.push_back(executableFolder / name);
  candidates.push_back(executableFolder.parent_path() / name);
  // The build's own accessor: beside the executable, then where the install
  // put it.
  candidates.push_back(executableFolder / name);
  candidates.push_back(installFolder / name);
  return candidates;
}

std::optional<std::filesystem::path> resolveBundle(std::string_view name,
                                                   const std::filesystem::path& executableFolder,
                                                   const std::filesystem::path& installFolder) {
  for (const auto& candidate : candidateLocations(name, executableFolder, installFolder)) {
    std::error_code ec;
    if (std::filesystem::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::filesystem::path executableFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

const ResourceBundle* bundle() {
  static const std::unique_ptr<ResourceBundle> resolved = []() -> std::unique_ptr<ResourceBundle> {
    auto found = resolveBundle(kBundleName, executableFolder(), QMZ_INSTALL_DATADIR);
    if (!found) return nullptr;
    return std::make_unique<ResourceBundle>(*found);
  }();
  return resolved.get();
}

std::string localized(std::string_view key) {
  const ResourceBundle* resources = bundle();
  if (resources == nullptr) return std::string(key);
  return resources->localizedString(key, currentLanguage());
}

}  // namespace qmz::ZiziZuvCoreResources
