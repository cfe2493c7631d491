/*
 * Finds the Dock's preference file under a home directory and reads its pinned applications with
 * libplist. readDockPinnedApps loads the whole file into memory and lets plist_from_memory parse
 * the property list in whatever format it holds. It then walks the persistent-apps array, turning
 * each tile-data dictionary into a DockEntry of bundle identifier and label. Failures give an
 * empty list instead of throwing.
 */
#include "desktop/DockPreferences.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

namespace qmz {

namespace {

// Larger files are not read, which bounds the memory one read takes.
constexpr std::uintmax_t kMaxPreferencesBytes = 8 * 1024 * 1024;

/// Frees a parsed property list on every path.
struct PlistHolder {
  plist_t node = nullptr;
  ~PlistHolder() {
    if (node) plist_free(node);
  }
};

// Copies the text out of the node and frees libplist's buffer; a missing node or one of another
// type gives nothing.
std::optional<std::string> stringOf(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  std::free(value);
  return text;
}

}  // namespace

std::filesystem::path dockPreferencesFile(const std::filesystem::path& home) {
  return home / "Library" / "Preferences" / "com.apple.dock.plist";
}

std::vector<DockEntry> readDockPinnedApps(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  // A missing file, an empty one or one over the limit gives the empty list; file_size reports its
  // failure through `error` instead of throwing.
  if (error || size == 0 || size > kMaxPreferencesBytes) return {};
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reading to the end sets eofbit, which is expected; only a stream that is neither good nor at
  // its end is rejected.
  if (!in.good() && !in.eof()) return {};
  PlistHolder root;
  // The size fits in 32 bits, since the check above caps it at kMaxPreferencesBytes.
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root.node);
  if (root.node == nullptr || plist_get_node_type(root.node) != PLIST_DICT) return {};
  plist_t apps = plist_dict_get_item(root.node, "persistent-apps");
  if (apps == nullptr || plist_get_node_type(apps) != PLIST_ARRAY) return {};
  std::vector<DockEntry> entries;
  const std::uint32_t count = plist_array_get_size(apps);
  for (std::uint32_t i = 0; i < count; ++i) {
    plist_t element = plist_array_get_item(apps, i);
    // The list is read as a list of dictionaries: anything else in it
    // makes it unreadable as a whole.
    if (element == nullptr || plist_get_node_type(element) != PLIST_DICT) return {};
    plist_t tile = plist_dict_get_item(element, "tile-data");
    // An element without a tile-data dictionary is only skipped, unlike a list element that is no
    // dictionary, which empties the whole result.
    if (tile == nullptr || plist_get_node_type(tile) != PLIST_DICT) continue;
    auto bundleID = stringOf(plist_dict_get_item(tile, "bundle-identifier"));
    auto label = stringOf(plist_dict_get_item(tile, "file-label"));
    if (!bundleID || !label) continue;
    entries.push_back({std::move(*bundleID), std::move(*label)});
  }
  return entries;
}

}  // namespace qmz
