/*
 * Checks that ChangelogStore reads changelog.json, found either at the root of a ResourceBundle
 * folder or at an explicit path, into its versions in file order. It also checks that any single
 * fault leaves the list empty, and that the last-seen marker kept in the shared preferences is
 * compared with the first version's label for equality only.
 */
#include "updater/ChangelogStore.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "UpdaterTestSupport.hpp"
#include "runtime/ResourceBundle.hpp"

namespace qmz {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::writeTextFile;

// Unknown keys ("extra", "generator") sit beside the known ones, the date is free text and the
// entry list may be empty; the first test shows all of these still load.
const char* kTwoVersions = R"({"versions":[
  {"label":"1.3.0","date":"March 2025","entries":["Faster start","Fewer prompts"],"extra":1},
  {"label":"1.2.0","date":"sometime","entries":[]}],"generator":"x"})";

TEST(ChangelogStoreTest, LoadsFromTheCoreBundleInFileOrder) {
  TempFolder folder;
  writeTextFile(folder.path() / "changelog.json", kTwoVersions);
  ResourceBundle bundle(folder.path());
  // The store finds changelog.json at the root of the bundle folder.
  ChangelogStore store(std::make_shared<MemoryPreferences>(), &bundle);
  ASSERT_EQ(store.versions().size(), 2u);
  EXPECT_EQ(store.versions()[0],
            (ChangelogVersion{"1.3.0", "March 2025", {"Faster start", "Fewer prompts"}}));
  // id() yields the label here.
  EXPECT_EQ(store.versions()[1].id(), "1.2.0");
}

TEST(ChangelogStoreTest, AnyFaultEmptiesTheWholeList) {
  TempFolder folder;
  // Each case holds exactly one fault. The second case still has a well-formed first version, and
  // the list must come out empty anyway, so there is no partial load.
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "{\"versions\":["},
      {"entry without date", R"({"versions":[{"label":"1.3.0","date":"x","entries":[]},{"label":"1.2.0","entries":[]}]})"},
      {"entries not texts", R"({"versions":[{"label":"1.3.0","date":"x","entries":[1]}]})"},
      {"no versions key", R"({"release":[]})"},
  };
  for (const auto& [name, text] : cases) {
    writeTextFile(folder.path() / "changelog.json", text);
    auto preferences = std::make_shared<MemoryPreferences>();
    // The optional path picks the constructor that reads one file directly instead of a bundle.
    ChangelogStore store(preferences, std::optional<fs::path>(folder.path() / "changelog.json"));
    EXPECT_TRUE(store.versions().empty()) << name;
    EXPECT_FALSE(store.hasUnseenVersion()) << name;
    // With no versions there is nothing to mark, so no key may appear in the preferences.
    store.markLatestAsSeen();
    EXPECT_FALSE(preferences->string(ChangelogStore::kLastSeenVersionKey)) << name;
  }
  // The cast selects the bundle-pointer constructor; a null bundle must give an empty list rather
  // than fail.
  ChangelogStore noBundle(std::make_shared<MemoryPreferences>(), static_cast<const ResourceBundle*>(nullptr));
  EXPECT_TRUE(noBundle.versions().empty());
  // A bundle folder that does not exist behaves like a missing file.
  ResourceBundle empty(folder.path() / "absent");
  EXPECT_TRUE(ChangelogStore(std::make_shared<MemoryPreferences>(), &empty).versions().empty());
}

TEST(ChangelogStoreTest, SeenMarkerComparesLabelsForEqualityOnly) {
  TempFolder folder;
  fs::path file = folder.path() / "changelog.json";
  writeTextFile(file, kTwoVersions);
  // One preferences object is shared by both stores, so the second store reads the marker the
  // first one wrote.
  auto preferences = std::make_shared<MemoryPreferences>();
  {
    ChangelogStore store(preferences, std::optional<fs::path>(file));
    EXPECT_TRUE(store.hasUnseenVersion());
    store.markLatestAsSeen();
    // markLatestAsSeen stores the first version's label, 1.3.0, which then matches and clears
    // hasUnseenVersion.
    EXPECT_EQ(preferences->string("changelog.lastSeenVersion"), "1.3.0");
    EXPECT_FALSE(store.hasUnseenVersion());
  }
  // A first label that differs counts as unseen, even when it is older.
  writeTextFile(file, R"({"versions":[{"label":"1.1.0","date":"","entries":[]}]})");
  ChangelogStore older(preferences, std::optional<fs::path>(file));
  EXPECT_TRUE(older.hasUnseenVersion());
}

TEST(ChangelogStoreTest, ShippedNotesDecode) {
  const char* source = std::getenv("QMZ_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "QMZ_SOURCE_DIR is not set (run through ctest)";
  ResourceBundle bundle(fs::path(source) / "resources" / "ZiziZuv_ZiziZuvCore.bundle");
  ChangelogStore store(std::make_shared<MemoryPreferences>(), &bundle);
  // Asserted first so that front() below is not called on an empty list.
  ASSERT_FALSE(store.versions().empty());
  // What's New shows the newest notes under their label; the settings, the
  // updates tab and --version show the program's version: one version.
  EXPECT_EQ(store.versions().front().label, QMZ_PROGRAM_VERSION);
}

}  // namespace
}  // namespace qmz
