/*
 * Checks the autostart support that writes a desktop entry: quoting a program path into an Exec
 * value and splitting it back, turning the entry on and off in a file, failing when the autostart
 * folder cannot be made, and choosing the config root from HOME and XDG_CONFIG_HOME. isEnabled
 * reads the file back each time, so it depends on the Exec line naming this entry's program and on
 * the absence of a Hidden=true line. The last test saves both variables and puts them back in a
 * destructor so later tests see the original environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "base/PrivateFiles.hpp"
#include "shell/AutostartEntry.hpp"
#include "shell/Preferences.hpp"
#include "shell/ShellTestSupport.hpp"

namespace qmz {
namespace {

TEST(AutostartEntry, QuotingRoundTrips) {
  // The paths cover spaces, a double quote, dollar, backtick, backslash, a lone percent, a percent
  // before a space, and control characters. Each must survive quoteExecArgument followed by
  // splitExecLine as exactly one argument equal to the input.
  for (std::string program : {"/opt/quillmere/bin/quillmere-host", "/home/ana/My Apps/quillmere host",
                              "/tmp/odd\"name$`\\x", "/srv/100%/host", "/srv/100% done/host",
                              "/srv/line\nbreak/tab\there\r/host"}) {
    auto quoted = quoteExecArgument(program);
    // A desktop-entry value is one line without control characters.
    EXPECT_EQ(quoted.find_first_of("\n\t\r"), std::string::npos) << quoted;
    auto args = splitExecLine(quoted);
    ASSERT_EQ(args.size(), 1u) << program;
    EXPECT_EQ(args[0], program);
  }
  // A path with nothing special stays bare; a space alone is enough to force double quotes around
  // the whole value.
  EXPECT_EQ(quoteExecArgument("/usr/bin/host"), "/usr/bin/host");
  EXPECT_EQ(quoteExecArgument("/a b"), "\"/a b\"");
  // An unterminated quote yields no arguments at all, not a partial one.
  EXPECT_TRUE(splitExecLine("\"/unterminated").empty());
}

TEST(AutostartEntry, EnabledMeansOurExecAndNotHidden) {
  test::ScopedShellL10n scope;
  auto file = scope.folder() / "autostart" / "quillmere-host.desktop";
  // The program path holds a space, so the Exec value written below must be quoted.
  AutostartEntry entry(file, "/opt/Quillmere Host/quillmere-host");
  // The scope's folder is fresh, so no file exists yet and the entry reads as off.
  EXPECT_FALSE(entry.isEnabled());
  entry.setEnabled(true);
  EXPECT_TRUE(entry.isEnabled());
  EXPECT_NE(readFile(file).find("Exec=\"/opt/Quillmere Host/quillmere-host\"\n"), std::string::npos);

  // Written with "%%" inside quotes, the entry still reads back as ours.
  for (const std::string program : {"/home/ana/100% done/quillmere-host", "/srv/100%%/a b/quillmere-host"}) {
    SCOPED_TRACE(program);
    AutostartEntry odd(file, program);
    odd.setEnabled(true);
    EXPECT_TRUE(odd.isEnabled()) << readFile(file);
  }
  // Rewrites the file with this entry's own program, so the checks below start from an Exec line
  // that names it.
  entry.setEnabled(true);

  // Same file, different program: the Exec line no longer matches, so this entry reads as off.
  AutostartEntry other(file, "/usr/bin/something-else");
  EXPECT_FALSE(other.isEnabled());  // the entry starts another program

  // Our Exec line is still there, yet Hidden=true alone turns the entry off.
  std::ofstream(file, std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(entry.isEnabled());
  // Turning off deletes the file rather than leaving it with Hidden set.
  entry.setEnabled(false);
  EXPECT_FALSE(std::filesystem::exists(file));
  entry.setEnabled(false);  // already off: nothing to do, no error
}

TEST(AutostartEntry, AnUnwritableFolderThrows) {
  test::ScopedShellL10n scope;
  std::filesystem::create_directories(scope.folder());
  // A regular file named autostart stands where the folder must be created, so setEnabled has to
  // throw AutostartError and leave nothing that reads as enabled.
  std::ofstream(scope.folder() / "autostart") << "a file, not a folder";
  AutostartEntry entry(scope.folder() / "autostart" / "x.desktop", "/usr/bin/x");
  EXPECT_THROW(entry.setEnabled(true), AutostartError);
  EXPECT_FALSE(entry.isEnabled());
}

// The preferences and the autostart entry never follow the working
// directory: a relative HOME or XDG_CONFIG_HOME is ignored.
TEST(ConfigFolders, IgnoreARelativeHomeOrConfigHome) {
  // Optionals tell an unset variable from an empty one, so the destructor unsets a variable that
  // was unset before instead of setting it to "".
  struct Saved {
    std::optional<std::string> home, config;
    static std::optional<std::string> get(const char* name) {
      const char* value = std::getenv(name);
      return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void put(const char* name, const std::optional<std::string>& value) {
      if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
    }
    ~Saved() { put("HOME", home); put("XDG_CONFIG_HOME", config); }
  } saved{Saved::get("HOME"), Saved::get("XDG_CONFIG_HOME")};

  // HOME is tried relative, empty and unset, each time with a relative XDG_CONFIG_HOME. The casts
  // make the braced list deduce const char* so nullptr fits.
  for (const char* home : {static_cast<const char*>("relative/home"), "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(home ? home : "<unset>");
    Saved::put("HOME", home ? std::optional<std::string>(home) : std::nullopt);
    Saved::put("XDG_CONFIG_HOME", "relative/config");
    const auto preferences = Preferences::configDirectory();
    const auto autostart = AutostartEntry::forCurrentUser("x", "/usr/bin/x").file();
    EXPECT_TRUE(preferences.is_absolute()) << preferences;
    EXPECT_TRUE(autostart.is_absolute()) << autostart;
    EXPECT_EQ(preferences.filename(), "QuillmereHost");
    // The autostart file lives at <config>/autostart/x.desktop, so its grandparent must equal the
    // parent of the preferences folder: both come from the same config root.
    EXPECT_EQ(autostart.parent_path().parent_path(), preferences.parent_path());
  }
  Saved::put("HOME", "/home/someone");
  Saved::put("XDG_CONFIG_HOME", std::nullopt);
  // With XDG_CONFIG_HOME unset, the root is HOME followed by .config.
  EXPECT_EQ(Preferences::configDirectory(), std::filesystem::path("/home/someone/.config/QuillmereHost"));
  Saved::put("XDG_CONFIG_HOME", "/cfg");
  // An absolute XDG_CONFIG_HOME is used as given, with autostart and the entry name appended.
  EXPECT_EQ(AutostartEntry::forCurrentUser("x", "/usr/bin/x").file(), std::filesystem::path("/cfg/autostart/x.desktop"));
}

}  // namespace
}  // namespace qmz
