// The application catalogue's file work: desktop entries, their command
// lines, the Dock's preference file and icons.

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <png.h>

#include <cstdlib>
#include <fstream>

#include "desktop/AppIcons.hpp"
#include "desktop/DesktopEntries.hpp"
#include "desktop/DockPreferences.hpp"
#include "desktop/X11AppCatalogue.hpp"
#include "support/TempFolder.hpp"

namespace qmz {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string entry(const std::string& name, const std::string& exec, const std::string& extra = {}) {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra;
}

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
    EXPECT_EQ(commandArguments(c.exec), c.arguments) << c.exec;
  }
}

TEST(DesktopEntriesTest, EntriesComeFromTheFirstFolderThatHasTheirId) {
  TempFolder home;
  TempFolder system;
  const fs::path user = home.path() / "applications";
  const fs::path shared = system.path() / "applications";
  writeFile(user / "org.example.Editor.desktop", entry("User Editor", "editor-user"));
  writeFile(shared / "org.example.Editor.desktop", entry("System Editor", "editor"));
  writeFile(user / "org.example.Removed.desktop", "[Desktop Entry]\nType=Application\nName=X\nExec=x\nHidden=true\n");
  writeFile(shared / "org.example.Removed.desktop", entry("Removed", "removed"));
  writeFile(shared / "vendor" / "org.example.Nested.desktop", entry("Nested", "nested", "StartupWMClass=NestedWin\n"));
  writeFile(shared / "firefox-esr.desktop", entry("No dot", "plain"));          // most ids have no dot
  writeFile(shared / "9lives.desktop", entry("Digit", "digit"));               // not a bundle identifier
  writeFile(shared / "org.example.Link.desktop", "[Desktop Entry]\nType=Link\nName=L\nURL=x\n");
  writeFile(shared / "org.example.NoExec.desktop", "[Desktop Entry]\nType=Application\nName=N\n");
  writeFile(shared / "org.example.Later.desktop",
            "# comment\n[Desktop Entry]\nType=Application\nName=Later\nName[de]=Später\nName[de_DE]=Später (DE)\n"
            "Exec=later\nIcon=later-icon\nPath=/tmp\n[Desktop Action New]\nName=Other\nExec=other\n");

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
  EXPECT_EQ(readDesktopEntries({user, shared}, {}).size(), 4u);
  EXPECT_EQ(readDesktopEntry(shared / "org.example.Later.desktop", "x", {"fr"})->name, "Later");
}

TEST(DesktopEntriesTest, FoldersAndLocaleComeFromTheEnvironment) {
  ::setenv("XDG_DATA_HOME", "/home/u/data", 1);
  ::setenv("XDG_DATA_DIRS", "/a:relative:/b/", 1);
  EXPECT_EQ(applicationFolders(),
            (std::vector<fs::path>{"/home/u/data/applications", "/a/applications", "/b/applications"}));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_DATA_DIRS");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(applicationFolders(), (std::vector<fs::path>{"/home/u/.local/share/applications",
                                                         "/usr/local/share/applications", "/usr/share/applications"}));
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", "sr_RS.UTF-8@latin", 1);
  EXPECT_EQ(localeKeys(), (std::vector<std::string>{"sr_RS@latin", "sr_RS", "sr@latin", "sr"}));
  ::setenv("LANG", "C", 1);
  EXPECT_TRUE(localeKeys().empty());
}

// ---- Dock preferences ----------------------------------------------------------

plist_t tile(const char* bundleID, const char* label) {
  plist_t data = plist_new_dict();
  if (bundleID) plist_dict_set_item(data, "bundle-identifier", plist_new_string(bundleID));
  if (label) plist_dict_set_item(data, "file-label", plist_new_string(label));
  plist_t element = plist_new_dict();
  plist_dict_set_item(element, "tile-data", data);
  return element;
}

TEST(DockPreferencesTest, ReadsPinnedApplicationsFromABinaryPropertyList) {
  TempFolder home;
  plist_t root = plist_new_dict();
  plist_t apps = plist_new_array();
  plist_array_append_item(apps, tile("com.example.Mail", "Mail"));
  plist_array_append_item(apps, tile("com.example.NoLabel", nullptr));
  plist_t numberLabel = tile("com.example.Number", nullptr);
  plist_dict_set_item(plist_dict_get_item(numberLabel, "tile-data"), "file-label", plist_new_uint(3));
  plist_array_append_item(apps, numberLabel);
  plist_array_append_item(apps, plist_new_dict());  // no tile data
  plist_array_append_item(apps, tile("com.example.Notes", "Notes"));
  plist_dict_set_item(root, "persistent-apps", apps);
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  plist_free(root);
  const fs::path file = dockPreferencesFile(home.path());
  EXPECT_EQ(file, home.path() / "Library/Preferences/com.apple.dock.plist");
  writeFile(file, std::string(bytes, length));
  std::free(bytes);

  auto entries = readDockPinnedApps(file);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].bundleID, "com.example.Mail");
  EXPECT_EQ(entries[0].name, "Mail");
  EXPECT_EQ(entries[1].bundleID, "com.example.Notes");
}

TEST(DockPreferencesTest, UnreadableFilesGiveNoEntries) {
  TempFolder home;
  const fs::path file = home.path() / "dock.plist";
  EXPECT_TRUE(readDockPinnedApps(file).empty());  // missing
  for (const std::string& text : {
           std::string("not a property list"),
           std::string(R"(<?xml version="1.0"?><plist version="1.0"><array/></plist>)"),
           std::string(R"(<plist version="1.0"><dict><key>persistent-apps</key><string>x</string></dict></plist>)"),
           // one element that is no dictionary spoils the whole list
           std::string(R"(<plist version="1.0"><dict><key>persistent-apps</key><array><string>x</string>)"
                       R"(<dict><key>tile-data</key><dict><key>bundle-identifier</key><string>a.b</string>)"
                       R"(<key>file-label</key><string>A</string></dict></dict></array></dict></plist>)"),
       }) {
    writeFile(file, text);
    EXPECT_TRUE(readDockPinnedApps(file).empty()) << text;
  }
  writeFile(file, R"(<plist version="1.0"><dict><key>persistent-apps</key><array>)"
                  R"(<dict><key>tile-data</key><dict><key>bundle-identifier</key><string>a.b</string>)"
                  R"(<key>file-label</key><string>A</string></dict></dict></array></dict></plist>)");
  EXPECT_EQ(readDockPinnedApps(file).size(), 1u);
}

// ---- icons ---------------------------------------------------------------------

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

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

constexpr std::size_t kMiddle = (64 * 128 + 64) * 4;  // pixel (64, 64)

std::vector<std::uint32_t> solidIcon(std::uint32_t side, std::uint32_t argb) {
  std::vector<std::uint32_t> data = {side, side};
  data.insert(data.end(), side * side, argb);
  return data;
}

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

  auto smallOnly = iconPNGFromWindowIcon(solidIcon(32, 0xFFFF0000));  // the largest when none is large enough
  ASSERT_TRUE(smallOnly);
  EXPECT_EQ(decode(*smallOnly).rgba[kMiddle], 255);

  EXPECT_FALSE(iconPNGFromWindowIcon({}));
  EXPECT_FALSE(iconPNGFromWindowIcon({64, 64, 1, 2, 3}));  // truncated
  EXPECT_FALSE(iconPNGFromWindowIcon({0, 0}));
}

TEST(AppIconsTest, ThemeIconsAreFoundByNameAndScaled) {
  TempFolder data;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (data.path() / "none").c_str(), 1);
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
  EXPECT_EQ(image.rgba[kMiddle + 1], 255);
  EXPECT_EQ(findIconFile(file->string()), file);         // an absolute path as it is
  EXPECT_FALSE(findIconFile("org.example.Vector"));       // scalable icons are not used
  EXPECT_FALSE(findIconFile("../icons/hicolor/48x48/apps/org.example.Green"));
  EXPECT_FALSE(iconPNGFromFile(data.path() / "icons"));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_DATA_DIRS");
}

}  // namespace
}  // namespace qmz

namespace qmz {
namespace {

TEST(X11AppCatalogueTest, WithoutAnXServerTheDesktopIsEmpty) {
  TempFolder home;
  X11AppCatalogue catalogue({.home = home.path(), .applicationFolders = {home.path()}, .displayName = ":65000"});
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
