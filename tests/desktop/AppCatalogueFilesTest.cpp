// The application catalogue's file work: desktop entries, their command
// lines, the desktop's favourites and icons.

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <fstream>

#include "desktop/AppIcons.hpp"
#include "desktop/DesktopEntries.hpp"
#include "desktop/DesktopFavourites.hpp"
#include "desktop/X11AppCatalogue.hpp"
#include "support/TempFolder.hpp"

namespace qmz {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Creates any missing parent folders first, and writes in binary mode so PNG bytes pass through
// unchanged; an existing file is replaced.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Builds the smallest application entry the reader accepts; `extra` goes after the Exec line, so
// any keys in it must end with their own newline.
std::string entry(const std::string& name, const std::string& exec, const std::string& extra = {}) {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra;
}

// Field codes are dropped: a whole-word code such as %U vanishes, one inside a word leaves the
// rest ("--name=%c" gives "--name="), and %% becomes a single %. An unclosed quote, or nothing
// left after dropping codes, gives no arguments at all.
TEST(DesktopEntriesTest, CommandLinesLoseTheirQuotingAndFieldCodes) {
  struct Case {
    std::string exec;
    std::vector<std::string> arguments;
  };
  for (const Case& c : std::vector<Case>{
           {"editor %U", {"editor"}},
           {"editor --new-window %f", {"editor", "--new-window"}},
           {"/opt/app/bin/run --name=%c --icon %i -- %F", {"/opt/app/bin/run", "--name=", "--icon", "--"}},
           {R"("/opt/My App/run" "a \"quoted\" \$word \\ back")", {"/opt/My App/run", R"(a "quoted" $word \ back)"}},
           {"run 100%% done", {"run", "100%", "done"}},
           {"run ''; rm -rf ~ `x` $(y)", {"run", "'';", "rm", "-rf", "~", "`x`", "$(y)"}},  // no shell: plain words
           {"run \"\"", {"run", ""}},
           {"  run   -x\t-y ", {"run", "-x", "-y"}},
           {"run \"unclosed", {}},
           {"%U", {}},
       }) {
    // Streaming the Exec string names the failing case in the report.
    EXPECT_EQ(commandArguments(c.exec), c.arguments) << c.exec;
  }
}

// The user folder is listed before the shared one, so its copy of an id wins; a Hidden=true copy
// there removes the id entirely instead of falling through to the shared copy.
TEST(DesktopEntriesTest, EntriesComeFromTheFirstFolderThatHasTheirId) {
  TempFolder home;
  TempFolder system;
  const fs::path user = home.path() / "applications";
  const fs::path shared = system.path() / "applications";
  writeFile(user / "org.example.Editor.desktop", entry("User Editor", "editor-user"));
  writeFile(shared / "org.example.Editor.desktop", entry("System Editor", "editor"));
  writeFile(user / "org.example.Removed.desktop", "[Desktop Entry]\nType=Application\nName=X\nExec=x\nHidden=true\n");
  writeFile(shared / "org.example.Removed.desktop", entry("Removed", "removed"));
  // A file in a subfolder gets an id that joins the folder and file names with '-', here
  // "vendor-org.example.Nested".
  writeFile(shared / "vendor" / "org.example.Nested.desktop", entry("Nested", "nested", "StartupWMClass=NestedWin\n"));
  writeFile(shared / "firefox-esr.desktop", entry("No dot", "plain"));          // most ids have no dot
  writeFile(shared / "9lives.desktop", entry("Digit", "digit"));               // not a bundle identifier
  writeFile(shared / "org.example.Link.desktop", "[Desktop Entry]\nType=Link\nName=L\nURL=x\n");
  writeFile(shared / "org.example.NoExec.desktop", "[Desktop Entry]\nType=Application\nName=N\n");
  writeFile(shared / "org.example.Later.desktop",
            "# comment\n[Desktop Entry]\nType=Application\nName=Later\nName[de]=Später\nName[de_DE]=Später (DE)\n"
            "Exec=later\nIcon=later-icon\nPath=/tmp\n[Desktop Action New]\nName=Other\nExec=other\n");

  // Of the eight ids written, four survive: Removed is hidden, 9lives is rejected, the Link has
  // the wrong Type and NoExec has no command. The locale keys go most specific first, so
  // Name[de_DE] beats Name[de].
  const auto entries = readDesktopEntries({user, shared}, {"de_DE", "de"});
  std::map<std::string, DesktopEntry> byID;
  for (const auto& e : entries) byID[e.id] = e;
  EXPECT_EQ(byID.size(), 4u);
  EXPECT_EQ(byID.at("firefox-esr").name, "No dot");
  EXPECT_EQ(byID.at("org.example.Editor").name, "User Editor");
  EXPECT_EQ(byID.at("org.example.Editor").path, (user / "org.example.Editor.desktop").string());
  EXPECT_FALSE(byID.contains("org.example.Removed"));
  ASSERT_TRUE(byID.contains("vendor-org.example.Nested"));
  EXPECT_EQ(byID.at("vendor-org.example.Nested").startupWMClass, "NestedWin");
  const auto& later = byID.at("org.example.Later");
  EXPECT_EQ(later.name, "Später (DE)");
  EXPECT_EQ(later.exec, "later");  // the main group's, not the action's
  EXPECT_EQ(later.icon, "later-icon");
  EXPECT_EQ(later.workingFolder, "/tmp");
  // With no locale keys the same four entries come back; only the chosen names would differ.
  EXPECT_EQ(readDesktopEntries({user, shared}, {}).size(), 4u);
  // The id is passed in rather than derived from the path; with no matching Name[fr], the plain
  // Name is used.
  EXPECT_EQ(readDesktopEntry(shared / "org.example.Later.desktop", "x", {"fr"})->name, "Later");
}

// These variables are set for the whole process and HOME and LANG are left changed afterwards, so
// later tests in the same run see them.
TEST(DesktopEntriesTest, FoldersAndLocaleComeFromTheEnvironment) {
  ::setenv("XDG_DATA_HOME", "/home/u/data", 1);
  ::setenv("XDG_DATA_DIRS", "/a:relative:/b/", 1);
  // The relative entry in XDG_DATA_DIRS is dropped and the trailing slash of "/b/" does not double
  // up.
  EXPECT_EQ(applicationFolders(),
            (std::vector<fs::path>{"/home/u/data/applications", "/a/applications", "/b/applications"}));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_DATA_DIRS");
  ::setenv("HOME", "/home/u", 1);
  // With both variables unset, the fallbacks are HOME's .local/share and the two standard system
  // folders.
  EXPECT_EQ(applicationFolders(), (std::vector<fs::path>{"/home/u/.local/share/applications",
                                                         "/usr/local/share/applications", "/usr/share/applications"}));
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", "sr_RS.UTF-8@latin", 1);
  // The encoding is stripped and the keys run from most to least specific:
  // language_COUNTRY@modifier, language_COUNTRY, language@modifier, language. The C locale yields
  // no keys.
  EXPECT_EQ(localeKeys(), (std::vector<std::string>{"sr_RS@latin", "sr_RS", "sr@latin", "sr"}));
  ::setenv("LANG", "C", 1);
  EXPECT_TRUE(localeKeys().empty());
}

// ---- Desktop favourites ------------------------------------------------------

TEST(DesktopFavouritesTest, TheCurrentDesktopNamesWhereItsFavouritesAre) {
  // The value is a colon-separated list matched element by element: "GNOME" anywhere in it picks
  // the shell's schema, but "GNOME-Flashback" does not count as "GNOME".
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"GNOME", "org.gnome.shell"},         {"ubuntu:GNOME", "org.gnome.shell"},
      {"Budgie:GNOME", "org.gnome.shell"},  {"X-Cinnamon", "org.cinnamon"},
      {"KDE", std::nullopt},                {"XFCE", std::nullopt},
      {"", std::nullopt},                   {"GNOME-Flashback:Unity", std::nullopt},
  };
  for (const auto& [desktop, schema] : cases) EXPECT_EQ(favouritesSchemaFor(desktop), schema) << desktop;
}

/// A schema with the favourites key of type `type` under `path`.
std::string schemaXml(const std::string& id, const std::string& path, const std::string& type,
                      const std::string& defaultValue) {
  // `defaultValue` is written as GVariant text, so "[]" is an empty string list and
  // "'vlc.desktop'" is a single string.
  return "  <schema id=\"" + id + "\" path=\"" + path + "\">\n    <key name=\"favorite-apps\" type=\"" + type +
         "\">\n      <default>" + defaultValue + "</default>\n    </key>\n  </schema>\n";
}

TEST(DesktopFavouritesTest, FavouritesComeFromTheDesktopsSettingsInItsOrder) {
  // Private schemas and a private keyfile settings backend; GIO reads both
  // once per process, so this is the only test here that uses them.
  if (std::system("command -v glib-compile-schemas >/dev/null 2>&1") != 0) {
    // A skip, not a failure, on systems without the schema compiler.
    GTEST_SKIP() << "glib-compile-schemas is not installed (libglib2.0-bin)";
  }
  TempFolder folder;
  const fs::path schemas = folder.path() / "schemas";
  // The third schema gives the key type "s" rather than "as", to check that a non-list value is
  // ignored.
  writeFile(schemas / "qmz-test.gschema.xml",
            "<schemalist>\n" + schemaXml("org.gnome.shell", "/org/gnome/shell/", "as", "[]") +
                schemaXml("org.cinnamon", "/org/cinnamon/", "as", "[]") +
                schemaXml("org.qmz.Wrong", "/org/qmz/wrong/", "s", "'vlc.desktop'") + "</schemalist>\n");
  // The compiler writes its compiled schema file into the same folder, which is what
  // GSETTINGS_SCHEMA_DIR is pointed at below.
  ASSERT_EQ(std::system(("glib-compile-schemas " + schemas.string()).c_str()), 0);
  // The keyfile backend looks under XDG_CONFIG_HOME at glib-2.0/settings/keyfile; its groups name
  // schema paths without the outer slashes.
  writeFile(folder.path() / "config/glib-2.0/settings/keyfile",
            "[org/gnome/shell]\nfavorite-apps=['firefox-esr.desktop', 'org.gnome.Nautilus.desktop', "
            "'bad id.desktop', 'vlc.desktop', 'plain']\n");
  ::setenv("GSETTINGS_SCHEMA_DIR", schemas.c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);

  // A ".desktop" suffix is stripped, an id with a space is dropped, and "plain", which has no
  // suffix, is kept as it stands; the list order is preserved.
  EXPECT_EQ(readFavouriteApps("org.gnome.shell"),
            (std::vector<std::string>{"firefox-esr", "org.gnome.Nautilus", "vlc", "plain"}));
  EXPECT_TRUE(readFavouriteApps("org.cinnamon").empty());     // the desktop keeps none yet
  EXPECT_TRUE(readFavouriteApps("org.qmz.Missing").empty());  // not installed: no abort
  EXPECT_TRUE(readFavouriteApps("org.qmz.Wrong").empty());    // not a list

  // The catalogue names them after their entries, in the desktop's order.
  const fs::path applications = folder.path() / "applications";
  writeFile(applications / "firefox-esr.desktop", entry("Firefox ESR", "firefox-esr"));
  writeFile(applications / "vlc.desktop", entry("VLC media player", "vlc"));
  // "ubuntu:GNOME" reaches the shell schema through the colon-list match tested above.
  X11AppCatalogue gnome({.currentDesktop = "ubuntu:GNOME", .applicationFolders = {applications}, .displayName = ":65000"});
  std::vector<std::pair<std::string, std::string>> pinned;
  for (const auto& entry : gnome.dockPinnedApps()) pinned.emplace_back(entry.bundleID, entry.name);
  // Favourites without an entry in the folder are still listed, named by their id.
  EXPECT_EQ(pinned, (std::vector<std::pair<std::string, std::string>>{{"firefox-esr", "Firefox ESR"},
                                                                      {"org.gnome.Nautilus", "org.gnome.Nautilus"},
                                                                      {"vlc", "VLC media player"},
                                                                      {"plain", "plain"}}));
  // A desktop with no favourites schema pins nothing, whatever the settings hold.
  X11AppCatalogue kde({.currentDesktop = "KDE", .applicationFolders = {applications}, .displayName = ":65000"});
  EXPECT_TRUE(kde.dockPinnedApps().empty());
  ::unsetenv("GSETTINGS_SCHEMA_DIR");
  ::unsetenv("GSETTINGS_BACKEND");
  ::unsetenv("XDG_CONFIG_HOME");
}

// ---- icons ---------------------------------------------------------------------

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Row-major pixels with four bytes each, in R, G, B, A order.
  std::vector<std::uint8_t> rgba;
};

// On a failed header read the result stays 0×0 with no pixels. Setting the format before finishing
// converts any source PNG to 8-bit RGBA, and the 0 stride means tightly packed rows.
DecodedPng decode(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  DecodedPng out;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return out;
  image.format = PNG_FORMAT_RGBA;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr);
  return out;
}

// Byte offset of the red channel of pixel (64, 64) in a 128-wide RGBA image: (64·128 + 64)·4 =
// 33024; adding 1 gives its green byte.
constexpr std::size_t kMiddle = (64 * 128 + 64) * 4;  // pixel (64, 64)

// The layout of a window icon property: width, height, then width·height ARGB words. Several
// images are concatenated one after another.
std::vector<std::uint32_t> solidIcon(std::uint32_t side, std::uint32_t argb) {
  std::vector<std::uint32_t> data = {side, side};
  data.insert(data.end(), side * side, argb);
  return data;
}

// The output is always 128×128. The 256 image is the smallest at least that size, so it is chosen
// over 16 and 512. Its first pixel reads R 0, B 255 and alpha 0x80 = 128, with colour kept apart
// from alpha.
TEST(AppIconsTest, WindowIconsPickTheSmallestLargeEnoughImageAndFillTheSquare) {
  auto data = solidIcon(16, 0xFFFF0000);          // red, too small
  auto large = solidIcon(256, 0x800000FF);        // blue, half transparent: the pick
  auto huge = solidIcon(512, 0xFF00FF00);         // green, larger than needed
  data.insert(data.end(), large.begin(), large.end());
  data.insert(data.end(), huge.begin(), huge.end());
  auto png = iconPNGFromWindowIcon(data);
  ASSERT_TRUE(png);
  auto image = decode(*png);
  ASSERT_EQ(image.width, 128u);
  ASSERT_EQ(image.height, 128u);
  EXPECT_EQ(image.rgba[0], 0);
  EXPECT_EQ(image.rgba[2], 255);
  EXPECT_EQ(image.rgba[3], 128);

  // The 32 px image is scaled up to fill the whole square, so even the middle pixel is red.
  auto smallOnly = iconPNGFromWindowIcon(solidIcon(32, 0xFFFF0000));  // the largest when none is large enough
  ASSERT_TRUE(smallOnly);
  EXPECT_EQ(decode(*smallOnly).rgba[kMiddle], 255);

  EXPECT_FALSE(iconPNGFromWindowIcon({}));
  EXPECT_FALSE(iconPNGFromWindowIcon({64, 64, 1, 2, 3}));  // truncated
  // A zero-sized image counts as no image, like an empty or truncated list.
  EXPECT_FALSE(iconPNGFromWindowIcon({0, 0}));
}

// XDG_DATA_DIRS points at a folder that does not exist, so only the temporary theme can match.
TEST(AppIconsTest, ThemeIconsAreFoundByNameAndScaled) {
  TempFolder data;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (data.path() / "none").c_str(), 1);
  // The encoder from the previous test produces a real 48 px PNG to put in the theme.
  auto png = iconPNGFromWindowIcon(solidIcon(48, 0xFF00FF00));
  ASSERT_TRUE(png);
  writeFile(data.path() / "icons/hicolor/48x48/apps/org.example.Green.png", *png);
  writeFile(data.path() / "icons/hicolor/scalable/apps/org.example.Vector.svg", "<svg/>");

  auto file = findIconFile("org.example.Green");
  ASSERT_TRUE(file);
  auto icon = iconPNGFromFile(*file);
  ASSERT_TRUE(icon);
  auto image = decode(*icon);
  EXPECT_EQ(image.width, 128u);
  // The 48 px file is scaled to 128 and decodes as green in the middle.
  EXPECT_EQ(image.rgba[kMiddle + 1], 255);
  EXPECT_EQ(findIconFile(file->string()), file);         // an absolute path as it is
  EXPECT_FALSE(findIconFile("org.example.Vector"));       // scalable icons are not used
  // A name that climbs out of the theme with ".." is not resolved.
  EXPECT_FALSE(findIconFile("../icons/hicolor/48x48/apps/org.example.Green"));
  // A folder cannot be read as an image, so no PNG comes back.
  EXPECT_FALSE(iconPNGFromFile(data.path() / "icons"));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_DATA_DIRS");
}

}  // namespace
}  // namespace qmz

namespace qmz {
namespace {

// Display :65000 is used as one with no server, so every window query answers empty or false.
// resizeWindow returns a nonzero code and activate reports notRunning; with no current desktop
// nothing is pinned either.
TEST(X11AppCatalogueTest, WithoutAnXServerTheDesktopIsEmpty) {
  TempFolder home;
  X11AppCatalogue catalogue({.currentDesktop = "", .applicationFolders = {home.path()}, .displayName = ":65000"});
  EXPECT_TRUE(catalogue.runningApplications().empty());
  EXPECT_TRUE(catalogue.shareableWindows().empty());
  EXPECT_FALSE(catalogue.isManagedWindow(1));
  EXPECT_NE(catalogue.resizeWindow(1, 100, 100), 0);
  EXPECT_FALSE(catalogue.windowFrame(1));
  EXPECT_EQ(catalogue.activate("org.example.Editor").result, Activation::Result::notRunning);
  EXPECT_TRUE(catalogue.dockPinnedApps().empty());
}

}  // namespace
}  // namespace qmz
