/*
 * Reads the running desktop's favourite applications from GSettings. favouritesSchemaFor maps the
 * colon-separated names of the current desktop to a known schema, readFavouriteApps reads that
 * schema's "favorite-apps" string array and turns each item into a desktop-file id, and
 * desktopFavourites chains the two. An unknown desktop, a schema or key that is not installed, or
 * a value of another type gives an empty list.
 */
#include "desktop/DesktopFavourites.hpp"

#include <gio/gio.h>

#include "desktop/DesktopEntries.hpp"

namespace qmz {

namespace {

constexpr const char* kFavouritesKey = "favorite-apps";
constexpr std::string_view kEntrySuffix = ".desktop";

// Empty pieces between colons are kept, but a trailing colon adds none: "a:" gives just "a", and
// "ubuntu:GNOME" gives "ubuntu" and "GNOME".
std::vector<std::string_view> desktopNames(std::string_view list) {
  std::vector<std::string_view> names;
  while (!list.empty()) {
    const auto colon = list.find(':');
    names.push_back(list.substr(0, colon));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return names;
}

}  // namespace

std::optional<std::string> favouritesSchemaFor(std::string_view currentDesktop) {
  // The first name the desktop gives for itself that we know decides.
  for (std::string_view name : desktopNames(currentDesktop)) {
    if (name == "X-Cinnamon" || name == "Cinnamon") return "org.cinnamon";
    if (name == "GNOME" || name == "Budgie") return "org.gnome.shell";
  }
  return std::nullopt;
}

std::vector<std::string> readFavouriteApps(const std::string& schemaID) {
  std::vector<std::string> ids;
  // Looked up first: GSettings ends the process for a schema that is not
  // installed.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();  // not ours to free
  if (source == nullptr) return ids;
  // TRUE makes the lookup search the parent schema sources as well.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, schemaID.c_str(), TRUE);
  if (schema == nullptr) return ids;
  if (!g_settings_schema_has_key(schema, kFavouritesKey)) {
    g_settings_schema_unref(schema);
    return ids;
  }
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
  g_settings_schema_unref(schema);
  GVariant* value = g_settings_get_value(settings, kFavouritesKey);
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
    gsize count = 0;
    // GLib returns the array for the caller to free, while its strings still belong to `value`.
    // That is why only `items` is g_free'd, and `value` is unreffed after the loop.
    const gchar** items = g_variant_get_strv(value, &count);
    for (gsize i = 0; i < count; ++i) {
      std::string_view id(items[i]);
      // The suffix is stripped only when something is left, so "org.gnome.Nautilus.desktop" gives
      // "org.gnome.Nautilus". Ids that are not well-formed bundle ids are dropped.
      if (id.size() > kEntrySuffix.size() && id.ends_with(kEntrySuffix)) id.remove_suffix(kEntrySuffix.size());
      if (isWellFormedBundleID(id)) ids.emplace_back(id);
    }
    g_free(items);
  }
  if (value != nullptr) g_variant_unref(value);
  g_object_unref(settings);
  return ids;
}

std::vector<std::string> desktopFavourites(std::string_view currentDesktop) {
  auto schema = favouritesSchemaFor(currentDesktop);
  if (!schema) return {};
  return readFavouriteApps(*schema);
}

}  // namespace qmz
