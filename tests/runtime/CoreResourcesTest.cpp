/*
 * Tests how core resource bundles are located, how their strings are translated and parsed, and
 * where the app keeps its data and logs. resolveBundle is checked by creating candidate folders
 * from lowest to highest priority, so each new folder must take over the result. localized is
 * driven through the locale environment variables, and AppEnvironment through XDG_DATA_HOME and
 * HOME. ScopedEnv wraps every such change so that one case's variables never reach the next.
 */
#include "runtime/ZiziZuvCoreResources.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/PrivateFiles.hpp"
#include "runtime/AppEnvironment.hpp"
#include "support/TempFolder.hpp"

namespace qmz {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

/// Sets environment variables for one test and puts them back afterwards.
class ScopedEnv {
 public:
  // Each entry with a null value is unset rather than set, and the previous value is recorded
  // before anything is changed.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (auto [name, value] : values) {
      const char* old = std::getenv(name);
      // A variable that was absent is saved as nullopt, so the destructor unsets it instead of
      // leaving the test's value behind.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) setenv(name, value, 1);
      else unsetenv(name);
    }
  }
  // Puts back each saved value, and unsets any name that had none before the constructor ran.
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Candidates are created in rising priority: install folder, the executable folder's parent, the
// executable folder, its Contents/Resources, then its Resources. The last one created must win
// each time, and nothing matches before any exist.
TEST(CoreResources, TheFirstCandidateThatExistsWins) {
  TempFolder temp;
  fs::path exe = temp.path() / "app" / "bin";
  fs::path install = temp.path() / "share";
  fs::create_directories(exe);
  const std::string name = "Core.bundle";
  EXPECT_FALSE(ZiziZuvCoreResources::resolveBundle(name, exe, install).has_value());

  fs::create_directories(install / name);
  EXPECT_EQ(ZiziZuvCoreResources::resolveBundle(name, exe, install), install / name);
  fs::create_directories(exe.parent_path() / name);
  EXPECT_EQ(ZiziZuvCoreResources::resolveBundle(name, exe, install), exe.parent_path() / name);
  fs::create_directories(exe / name);
  EXPECT_EQ(ZiziZuvCoreResources::resolveBundle(name, exe, install), exe / name);
  fs::create_directories(exe / "Contents" / "Resources" / name);
  EXPECT_EQ(ZiziZuvCoreResources::resolveBundle(name, exe, install),
            exe / "Contents" / "Resources" / name);
  fs::create_directories(exe / "Resources" / name);
  EXPECT_EQ(ZiziZuvCoreResources::resolveBundle(name, exe, install), exe / "Resources" / name);
}

TEST(CoreResources, InsideAnAppBundleTheBundlesResourcesFolderIsUsed) {
  // The layout the packaging makes: QuillmereHost.app/Contents/MacOS/quillmere-host
  // with the resource bundles in QuillmereHost.app/Contents/Resources. The
  // shell looks its interface bundle up the same way.
  TempFolder temp;
  // Here the executable folder is Contents/MacOS inside a .app, so "beside" means the .app's
  // parent and the bundle's resources are the .app's own Contents/Resources.
  const fs::path app = temp.path() / "QuillmereHost.app";
  const fs::path exe = app / "Contents" / "MacOS";
  const fs::path install = temp.path() / "share";
  fs::create_directories(exe);
  for (const std::string name : {"ZiziZuv_ZiziZuvCore.bundle", "ZiziZuv_ZiziZuvApp.bundle"}) {
    SCOPED_TRACE(name);
    fs::create_directories(install / name);
    EXPECT_EQ(ZiziZuvCoreResources::resolveBundle(name, exe, install), install / name);
    fs::create_directories(temp.path() / name);  // beside the .app
    EXPECT_EQ(ZiziZuvCoreResources::resolveBundle(name, exe, install), temp.path() / name);
    fs::create_directories(app / "Contents" / "Resources" / name);
    EXPECT_EQ(ZiziZuvCoreResources::resolveBundle(name, exe, install), app / "Contents" / "Resources" / name);
  }
  // A folder named MacOS outside any .app is no bundle.
  const fs::path plain = temp.path() / "tree" / "Contents" / "MacOS";
  fs::create_directories(plain);
  fs::create_directories(temp.path() / "tree" / "Contents" / "Resources" / "Other.bundle");
  // The plain tree is not inside a .app, so its Contents/Resources is not searched, and the
  // install folder has no Other.bundle, giving nullopt.
  EXPECT_EQ(ZiziZuvCoreResources::resolveBundle("Other.bundle", plain, install), std::nullopt);
}

TEST(CoreResources, TheBundleBesideTheExecutableIsFoundOnceAndTranslates) {
  // The second call must return the same pointer, so the bundle is resolved once and kept.
  const ResourceBundle* first = ZiziZuvCoreResources::bundle();
  ASSERT_NE(first, nullptr) << "the build copies the bundle beside the test";
  EXPECT_EQ(first->root(), ZiziZuvCoreResources::executableFolder() / "ZiziZuv_ZiziZuvCore.bundle");
  EXPECT_EQ(ZiziZuvCoreResources::bundle(), first);

  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* key;
    const char* expected;
  };
  // Cases show that LC_ALL beats LC_MESSAGES, which beats LANG, and that a bare "ja" matches
  // without a region. An untranslated key, an unknown language, no locale, or LC_ALL of "C" each
  // return the key unchanged.
  const Case cases[] = {
      {nullptr, nullptr, "ja_JP.UTF-8", "device_id or token is invalid",
       "device_id またはトークンが無効です"},
      {nullptr, "ja_JP.UTF-8", "en_US.UTF-8", "one_time_code is invalid",
       "ワンタイムコードが無効です"},
      {"en_GB.UTF-8", "ja_JP.UTF-8", "ja_JP.UTF-8", "one_time_code is invalid",
       "one_time_code is invalid"},
      {nullptr, nullptr, "ja_JP.UTF-8", "app with bundle_id not found or not installed",
       "bundle_id のアプリが見つからないか、インストールされていません"},
      {nullptr, nullptr, "ja", "app found but launch failed",
       "アプリは見つかりましたが、起動できませんでした"},
      {nullptr, nullptr, "ja_JP.UTF-8", "a key nobody translated", "a key nobody translated"},
      {nullptr, nullptr, "fr_FR.UTF-8", "device_id or token is invalid",
       "device_id or token is invalid"},
      {nullptr, nullptr, nullptr, "device_id or token is invalid", "device_id or token is invalid"},
      {"C", nullptr, "ja_JP.UTF-8", "device_id or token is invalid", "device_id or token is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " / " + (c.lang ? c.lang : "-"));
    // The variables are set for one case only and put back when the loop body ends.
    ScopedEnv env{{"LC_ALL", c.lcAll}, {"LC_MESSAGES", c.lcMessages}, {"LANG", c.lang}};
    EXPECT_EQ(ZiziZuvCoreResources::localized(c.key), c.expected);
  }
}

TEST(CoreResources, StringsTablesAreReadLikeTheirFormat) {
  auto table = parseStringsTable(
      "\xEF\xBB\xBF/* block\n comment */\n// line comment\n"
      "\"plain\" = \"value\";\n"
      "\"escaped \\\"q\\\"\"=\"line\\nnext \\u00e9\\\\\" ; \n"
      "broken entry;\n"
      "\"last\" = \"ok\";\n"
      "\"missing semicolon\" = \"x\"\n");
  EXPECT_EQ(table.at("plain"), "value");
  EXPECT_EQ(table.at("escaped \"q\""), "line\nnext é\\");
  EXPECT_EQ(table.at("last"), "ok");
  EXPECT_EQ(table.count("missing semicolon"), 0u);
}

TEST(AppEnvironment, TheLogFolderDefaultsUnderTheUserDataFolder) {
  {
    ScopedEnv env{{"XDG_DATA_HOME", "/data/home"}, {"HOME", "/home/someone"}};
    // An absolute XDG_DATA_HOME is used as the data folder, with QuillmereHost/logs appended.
    EXPECT_EQ(AppEnvironment::defaultLogDirectory(), fs::path("/data/home/QuillmereHost/logs"));
    AppEnvironment standard = AppEnvironment::standard();
    EXPECT_EQ(standard.lanHost(), "0.0.0.0");
    EXPECT_EQ(standard.lanPort(), 47910);
    EXPECT_EQ(standard.aiHost(), "127.0.0.1");
    EXPECT_EQ(standard.aiPort(), 47911);
    EXPECT_EQ(standard.logDirectory(), fs::path("/data/home/QuillmereHost/logs"));
  }
  {
    // With XDG_DATA_HOME unset, the data folder falls back to HOME/.local/share.
    ScopedEnv env{{"XDG_DATA_HOME", nullptr}, {"HOME", "/home/someone"}};
    EXPECT_EQ(AppEnvironment("h", 1, "a", 2).logDirectory(),
              fs::path("/home/someone/.local/share/QuillmereHost/logs"));
  }
  {
    // A relative XDG_DATA_HOME is ignored in the same way as an unset one.
    ScopedEnv env{{"XDG_DATA_HOME", "relative/ignored"}, {"HOME", "/home/someone"}};
    EXPECT_EQ(AppEnvironment::defaultLogDirectory(),
              fs::path("/home/someone/.local/share/QuillmereHost/logs"));
  }
  // A log folder passed as the fifth argument replaces the default.
  AppEnvironment custom("h", 1, "a", 2, "/tmp/logs");
  EXPECT_EQ(custom.logDirectory(), fs::path("/tmp/logs"));
}

TEST(AppEnvironment, EveryStoreAndTheLogsShareOneDataFolderThatIgnoresARelativeHome) {
  // The casts give every element the type const char*, so the braced list deduces a single element
  // type.
  for (const char* home : {static_cast<const char*>("relative/home"), "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(home ? home : "<unset>");
    ScopedEnv env{{"XDG_DATA_HOME", nullptr}, {"HOME", home}};
    const fs::path data = appDataDirectory();
    // A relative, empty or unset HOME must still yield an absolute path.
    EXPECT_TRUE(data.is_absolute()) << data;  // never follows the working directory
    EXPECT_EQ(AppEnvironment::defaultLogDirectory(), data / "logs");
  }
}

}  // namespace
}  // namespace qmz
