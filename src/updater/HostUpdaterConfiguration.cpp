/*
 * Works out the host's updater configuration from the running process. It walks up from the
 * executable to the enclosing ".app" folder whose Contents/MacOS holds that same executable, reads
 * the version from its Info.plist with libplist, and creates owner-only Versions, Downloads and
 * Helper folders under the data and cache homes. makeDefault joins these with an
 * HttpManifestProvider whose address is the environment override when it parses as a URL,
 * otherwise the built-in one. Inputs lets tests replace every process value, and fromProcess
 * gathers the real ones.
 */
#include "updater/HostUpdaterConfiguration.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <plist/plist.h>

#include "base/PrivateFiles.hpp"
#include "updater/CurlHttpClient.hpp"
#include "updater/HttpManifestProvider.hpp"

namespace qmz::HostUpdaterConfiguration {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kVersionKey = "CFBundleShortVersionString";
constexpr std::string_view kFallbackVersion = "0.0.0";

bool endsWithAppIgnoringCase(const std::string& name) {
  if (name.size() <= 4) return false;  // ".app" alone is a hidden name, not an extension
  // Only the last four characters are lowercased, and only ASCII letters, so "QuillmereHost.App"
  // gives the tail ".app" and matches.
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".app";
}

/// Creates "<base>/QuillmereHost/<name>" owner-only: the product folder also
/// holds the host's secrets, so whoever creates it first makes it private.
fs::path productSubdirectory(const fs::path& base, std::string_view name) {
  fs::path folder = base / kProductFolder / fs::path(name);
  createPrivateDirectories(folder);
  return folder;
}

}  // namespace

const std::string& manifestURL() {
  static const std::string url = QMZ_BUILTIN_MANIFEST_URL;
  return url;
}

std::string resolvedManifestURL(std::optional<std::string_view> overrideValue) {
  // An empty override counts as absent, and one that fails isURLText falls back to the built-in
  // address without any error.
  if (overrideValue && !overrideValue->empty()) {
    std::string candidate(*overrideValue);
    if (isURLText(candidate)) return candidate;
  }
  return manifestURL();
}

namespace {

std::optional<std::string> overrideFromEnvironment() {
  // getenv needs a NUL-terminated name, which a string_view does not promise, hence the
  // std::string copy.
  if (const char* value = std::getenv(std::string(kManifestOverrideVariable).c_str())) {
    return std::string(value);
  }
  return std::nullopt;
}

fs::path runningExecutable() {
  // With an error code, a failed read of the link returns an empty path instead of throwing, and
  // currentBundleURL then answers nothing.
  std::error_code error;
  return fs::read_symlink("/proc/self/exe", error);
}

}  // namespace

std::string resolvedManifestURL() { return resolvedManifestURL(overrideFromEnvironment()); }

fs::path applicationSupportSubdirectory(std::string_view name) {
  return productSubdirectory(dataHome(), name);
}

fs::path cacheSubdirectory(std::string_view name) { return productSubdirectory(qmz::cacheHome(), name); }

std::optional<fs::path> currentBundleURL(const fs::path& executable) {
  if (executable.empty()) return std::nullopt;
  const fs::path name = executable.filename();
  std::error_code error;
  // has_relative_path is false at the root, whose parent is itself, so the walk ends there. For
  // "/opt/Q.app/Contents/MacOS/quillmere-host" it tries MacOS, then Contents, then Q.app, which
  // matches.
  for (fs::path folder = executable.parent_path(); folder.has_relative_path();
       folder = folder.parent_path()) {
    if (!endsWithAppIgnoringCase(folder.filename().string())) continue;
    fs::path contents = folder / "Contents";
    // equivalent makes sure the file found is this very executable, not just one with the same
    // name. A check that errors counts as false, and the walk goes on upward.
    if (fs::is_regular_file(contents / "MacOS" / name, error) &&
        fs::equivalent(contents / "MacOS" / name, executable, error) &&
        fs::is_regular_file(contents / "Info.plist", error)) {
      return folder;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> currentBundleURL() { return currentBundleURL(runningExecutable()); }

std::optional<std::string> infoString(const fs::path& bundle, std::string_view key) {
  std::optional<std::string> bytes;
  try {
    bytes = readFileIfPresent(bundle / "Contents" / "Info.plist");
  } catch (const std::exception&) {
  }
  // A missing, unreadable, empty or over-16 MiB file gives nothing. The bound also keeps the cast
  // to uint32_t below from truncating the size.
  if (!bytes || bytes->empty() || bytes->size() > 16 * 1024 * 1024) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
  // A parse failure leaves root null.
  if (root == nullptr) return std::nullopt;
  std::optional<std::string> text;
  if (plist_get_node_type(root) == PLIST_DICT) {
    plist_t item = plist_dict_get_item(root, std::string(key).c_str());
    if (item != nullptr && plist_get_node_type(item) == PLIST_STRING) {
      char* value = nullptr;
      plist_get_string_val(item, &value);
      // plist_get_string_val hands back a malloc'd copy, so it is copied into text and then freed.
      if (value != nullptr) {
        text = value;
        std::free(value);
      }
    }
  }
  // The item belongs to root, so freeing root releases both.
  plist_free(root);
  return text;
}

std::string currentVersion(const std::optional<fs::path>& bundle) {
  if (!bundle) return std::string(kFallbackVersion);
  return infoString(*bundle, kVersionKey).value_or(std::string(kFallbackVersion));
}

std::string currentVersion() { return currentVersion(currentBundleURL()); }

Inputs Inputs::fromProcess() {
  Inputs inputs;
  inputs.executable = runningExecutable();
  inputs.dataHome = qmz::dataHome();
  inputs.cacheHome = qmz::cacheHome();
  inputs.manifestOverride = overrideFromEnvironment();
  inputs.httpClient = CurlHttpClient::shared();
  return inputs;
}

std::optional<UpdaterConfiguration> makeDefault(std::shared_ptr<const UpdaterStrings> strings) {
  return makeDefault(std::move(strings), Inputs::fromProcess());
}

std::optional<UpdaterConfiguration> makeDefault(std::shared_ptr<const UpdaterStrings> strings,
                                                const Inputs& inputs) {
  auto bundle = currentBundleURL(inputs.executable);
  // Without a bundle, this returns before any folder is created.
  if (!bundle) return std::nullopt;
  fs::path versions, downloads, helper;
  // A failure to create any of the three folders gives no configuration rather than an exception.
  // Folders made before the failure stay.
  try {
    versions = productSubdirectory(inputs.dataHome, "Versions");
    downloads = productSubdirectory(inputs.cacheHome, "Downloads");
    helper = productSubdirectory(inputs.cacheHome, "Helper");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A test can leave httpClient null and still get the shared curl client.
  auto client = inputs.httpClient ? inputs.httpClient : CurlHttpClient::shared();
  auto provider = std::make_shared<HttpManifestProvider>(
      resolvedManifestURL(inputs.manifestOverride), std::move(client));
  UpdatePolicy policy{.checkOnLaunch = true, .periodicInterval = 86'400.0, .retainedVersionCount = 3};
  return UpdaterConfiguration(currentVersion(bundle), *bundle, std::string(kBundleFilename),
                              versions, downloads, helper, std::move(provider), policy,
                              std::move(strings), true);
}

}  // namespace qmz::HostUpdaterConfiguration
