/*
 * Checks language choice, text lookup and %-style formatting for the shell, and cross-checks the
 * English and Japanese string tables in the source tree. resolveLanguageCode is tried as a plain
 * function, with a lambda standing in for the language folders that exist. HostAppL10n is tried
 * through a test scope that supplies preferences and a preferred-language list. The table tests
 * read Localizable.strings from disk, and the last one scans src/shell for key literals.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "runtime/ResourceBundle.hpp"
#include "shell/HostAppL10n.hpp"
#include "shell/TextFormat.hpp"
#include "shell/ShellTestSupport.hpp"

namespace qmz {
namespace {

// QMZ_SOURCE_DIR set at run time wins over the directory compiled in, so the tables and sources
// can be read from another tree.
std::filesystem::path sourceDir() {
  const char* dir = std::getenv("QMZ_SOURCE_DIR");
  return dir != nullptr ? dir : QMZ_TEST_SOURCE_DIR;
}

// The transparent std::less<> lets find and contains take other string types without building a
// std::string.
std::map<std::string, std::string, std::less<>> table(const std::string& language) {
  auto path = sourceDir() / "resources/ZiziZuv_ZiziZuvApp.bundle" / (language + ".lproj") / "Localizable.strings";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return parseStringsTable(text.str());
}

TEST(LanguageResolution, OverrideSystemLanguagesAndFallbacks) {
  // Only en and ja count as having a folder.
  auto has = [](const std::string& code) { return code == "en" || code == "ja"; };
  struct Case {
    std::optional<std::string> override;
    std::vector<std::string> preferred;
    std::string expected;
  };
  // An override with a folder wins, and one without falls straight to en. Otherwise the first
  // preferred entry whose leading language piece has a folder is chosen, else en. So zh-Hans-CN is
  // passed over for ja, and "-ja" splits to the single piece ja.
  const Case cases[] = {
      {"fr", {"ja-JP"}, "en"},                 // an override without a folder never consults the system
      {"ja", {"en-US"}, "ja"},
      {std::nullopt, {"ja-JP"}, "ja"},
      {std::nullopt, {"de-DE", "ja-JP"}, "ja"},  // German has no folder, Japanese is next
      {std::nullopt, {"de-DE", "fr"}, "en"},
      {std::nullopt, {}, "en"},
      {std::nullopt, {"zh-Hans-CN", "ja"}, "ja"},
      {std::nullopt, {"-ja"}, "ja"},  // empty pieces are dropped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveLanguageCode(c.override, c.preferred, has), c.expected)
        << c.override.value_or("(none)") << " / " << (c.preferred.empty() ? "" : c.preferred.front());
  }
}

TEST(LanguageResolution, OverrideValuesThatMeanSystem) {
  // The system's preferred list holds only ja-JP.
  test::ScopedShellL10n scope({"ja-JP"});
  // Both the empty string and "system" mean no override, so resolution falls through to the
  // system's Japanese.
  for (const char* stored : {"", "system"}) {
    scope.preferences().setString(HostAppL10n::kOverrideKey, stored);
    EXPECT_EQ(HostAppL10n::languageOverrideCode(), std::nullopt) << stored;
    EXPECT_EQ(HostAppL10n::resolvedLanguageCode(), "ja") << stored;
  }
  scope.preferences().setString(HostAppL10n::kOverrideKey, "System");  // case matters
  EXPECT_EQ(HostAppL10n::languageOverrideCode(), "System");
  // "System" is taken as a literal code with no folder, so the result is English, not the system's
  // Japanese.
  EXPECT_EQ(HostAppL10n::resolvedLanguageCode(), "en");
}

TEST(LanguageResolution, SetOverrideStoresOrRemovesAndAlwaysNotifies) {
  test::ScopedShellL10n scope({"en-GB"});
  int calls = 0;
  // The observer counts notifications; the returned token is what removes it later.
  int token = HostAppL10n::addLanguageObserver([&] { ++calls; });
  HostAppL10n::setLanguageOverride("ja");
  EXPECT_EQ(scope.preferences().string(HostAppL10n::kOverrideKey), "ja");
  EXPECT_EQ(HostAppL10n::text("menu.quit"), "Quillmere Host を終了");
  // An empty code removes the stored key instead of storing "".
  HostAppL10n::setLanguageOverride(std::string());
  EXPECT_FALSE(scope.preferences().contains(HostAppL10n::kOverrideKey));
  HostAppL10n::setLanguageOverride(std::nullopt);
  // Three calls (ja, empty, nullopt): clearing notifies even when nothing was stored.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(HostAppL10n::text("menu.quit"), "Quit Quillmere Host");
  HostAppL10n::removeLanguageObserver(token);
  // The removed observer is no longer called, so the count stays at 3.
  HostAppL10n::setLanguageOverride("en");
  EXPECT_EQ(calls, 3);
  // The choice is written to the preference file at once.
  Preferences reread(scope.preferences().file());
  EXPECT_EQ(reread.string(HostAppL10n::kOverrideKey), "en");
}

TEST(LanguageResolution, MissingKeyShowsTheKey) {
  test::ScopedShellL10n scope;
  // A key missing from the table comes back as the key itself.
  EXPECT_EQ(HostAppL10n::text("main.no_such_key"), "main.no_such_key");
}

TEST(TextFormatting, Placeholders) {
  struct Case {
    std::string format;
    std::vector<FormatArgument> args;
    std::string expected;
  };
  // %@ takes a string or prints an integer in decimal, and %d and %ld take integers. %2$@ picks an
  // argument by position and %% is a literal percent. Surplus arguments are ignored, and a missing
  // one prints as empty. An unknown conversion or a trailing % is copied as written.
  const Case cases[] = {
      {"Error: %@", {std::string("boom")}, "Error: boom"},
      {"no placeholder", {std::string("x")}, "no placeholder"},
      {"port %d", {47910LL}, "port 47910"},
      {"port %ld!", {47910LL}, "port 47910!"},
      {"%2$@ then %1$@", {std::string("a"), std::string("b")}, "b then a"},
      {"100%% of %@", {std::string("it")}, "100% of it"},
      {"%@ and %@", {std::string("one")}, "one and "},
      {"odd %q stays", {}, "odd %q stays"},
      {"trailing %", {}, "trailing %"},
      {"%@", {42LL}, "42"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatText(c.format, c.args), c.expected) << c.format;
  // Placeholders are listed in order with %% skipped and %ld normalised to d, so "%1$@ %d %% %ld
  // %@" gives 1$@, d, d, @.
  EXPECT_EQ(formatPlaceholders("%1$@ %d %% %ld %@"), (std::vector<std::string>{"1$@", "d", "d", "@"}));
}

TEST(LocalisationTables, SameKeysAndPlaceholdersInEveryLanguage) {
  auto en = table("en");
  auto ja = table("ja");
  // More than 100 keys guards against an empty parse from a wrong path or unreadable file.
  ASSERT_GT(en.size(), 100u);
  for (const auto& [key, text] : en) {
    auto other = ja.find(key);
    if (other == ja.end()) {
      ADD_FAILURE() << "ja lacks " << key;
      continue;
    }
    // The placeholder lists must match in order, so formatText gets the same arguments in either
    // language.
    EXPECT_EQ(formatPlaceholders(text), formatPlaceholders(other->second)) << key;
  }
  // The reverse direction: no Japanese key may be missing from English.
  for (const auto& [key, text] : ja) EXPECT_TRUE(en.contains(key)) << "en lacks " << key;
}

TEST(LocalisationTables, EveryKeyTheCodeUsesExists) {
  // Keys are written in the sources as string literals of the form
  // "group.name…"; every such literal that names a key must be in the table.
  auto en = table("en");
  // Group 1 is a quoted literal without its quotes. It must begin with one of the listed groups
  // and a dot, followed only by lowercase letters, digits, underscores and dots.
  const std::regex literal(R"re("((?:a11y|menu|routes|host|guide|main|paired|time|update|whatsnew)\.[a-z0-9_.]+)")re");
  static const std::set<std::string> notKeys{"host.boot", "host.conn", "host.rec", "host.neg", "host.sess",
                                             "host.ready"};  // prefixes joined with ".status" etc.
  std::set<std::string> missing;
  int seen = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sourceDir() / "src/shell")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    std::string body = text.str();
    for (std::sregex_iterator it(body.begin(), body.end(), literal), end; it != end; ++it) {
      std::string key = (*it)[1];
      ++seen;
      if (notKeys.contains(key)) {
        // A prefix is never looked up itself; each of its three suffixed forms must exist.
        for (const char* suffix : {".status", ".detail", ".tooltip"}) {
          if (!en.contains(key + suffix)) missing.insert(key + suffix);
        }
      } else if (!en.contains(key)) {
        missing.insert(key);
      }
    }
  }
  // At least 21 literals must be seen, so a wrong source path or a broken regex cannot pass with
  // nothing checked.
  EXPECT_GT(seen, 20);
  for (const auto& key : missing) ADD_FAILURE() << "no text for " << key;
}

}  // namespace
}  // namespace qmz
