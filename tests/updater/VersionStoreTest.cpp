#include "updater/VersionStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "UpdaterTestSupport.hpp"
#include "base/Clock.hpp"
#include "base/PrivateFiles.hpp"

namespace qmz {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::writeTextFile;

constexpr const char* kBundle = "QuillmereHost.app";

class VersionStoreTest : public ::testing::Test {
 protected:
  VersionStore store(std::int64_t limit = 3) { return VersionStore(root(), kBundle, limit, clock_); }
  fs::path root() const { return temp_.path() / "Versions"; }

  fs::path source(const std::string& marker) {
    const fs::path bundle = temp_.path() / "src" / marker / kBundle;
    fs::remove_all(bundle);
    writeTextFile(bundle / "Contents" / "marker", marker);
    return bundle;
  }

  /// Inserts the versions in order, one minute apart.
  void install(const VersionStore& s, std::initializer_list<std::string> versions) {
    for (const auto& version : versions) {
      s.insert(source(version), version);
      clock_->advance(std::chrono::minutes(1));
    }
  }

  static std::vector<std::string> names(const std::vector<InstalledVersion>& listed) {
    std::vector<std::string> result;
    for (const auto& entry : listed) result.push_back(entry.version);
    return result;
  }

  TempFolder temp_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(VersionStoreTest, MissingRootListsEmptyAndPrunesNothing) {
  auto s = store();
  EXPECT_TRUE(s.listInstalledVersions("1.0.0").empty());
  EXPECT_TRUE(s.pruneOldVersions("1.0.0").empty());
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(VersionStoreTest, ListsOnlyVisibleFoldersHoldingTheBundle) {
  auto s = store();
  install(s, {"1.0.0"});
  writeTextFile(root() / ".hidden" / kBundle / "x", "x");
  writeTextFile(root() / "1.5.0" / "Other.app" / "x", "x");  // no bundle of our name
  writeTextFile(root() / "2.0.0", "a plain file");
  const auto listed = s.listInstalledVersions("1.0.0");
  ASSERT_EQ(names(listed), std::vector<std::string>{"1.0.0"});
  EXPECT_TRUE(listed[0].isCurrent);
  EXPECT_EQ(listed[0].bundleURL, root() / "1.0.0" / kBundle);
  EXPECT_EQ(listed[0].installedAt, clock_->now() - std::chrono::minutes(1));
  EXPECT_FALSE(s.listInstalledVersions("v1.0.0")[0].isCurrent);  // texts compare exactly
}

TEST_F(VersionStoreTest, OrdersByVersionThenByInstallationDate) {
  auto s = store();
  install(s, {"1.9.0", "1.10.0", "1.10.0-beta"});
  EXPECT_EQ(names(s.listInstalledVersions(std::nullopt)),
            (std::vector<std::string>{"1.10.0", "1.10.0-beta", "1.9.0"}));

  // Equal versions and names that do not parse fall back to the date, later first.
  auto t = VersionStore(temp_.path() / "Other", kBundle, 3, clock_);
  install(t, {"1.0.0", "1.2.0", "v1.2.0", "nightly"});
  EXPECT_EQ(names(t.listInstalledVersions(std::nullopt)),
            (std::vector<std::string>{"nightly", "v1.2.0", "1.2.0", "1.0.0"}));

  // A name that does not parse, placed among versions in a cycle (by date
  // before one, by version after another), still lists every entry once.
  auto u = VersionStore(temp_.path() / "Third", kBundle, 3, clock_);
  install(u, {"1.2.0", "nightly", "1.0.0"});
  auto cyclic = names(u.listInstalledVersions(std::nullopt));
  std::sort(cyclic.begin(), cyclic.end());
  EXPECT_EQ(cyclic, (std::vector<std::string>{"1.0.0", "1.2.0", "nightly"}));
}

TEST_F(VersionStoreTest, ReinsertReplacesTheCopyAndMovesItToTheTop) {
  auto s = store();
  install(s, {"1.0.0", "1.1.0"});
  writeTextFile(root() / "1.0.0" / kBundle / "stale", "old");
  install(s, {"1.0.0"});
  EXPECT_FALSE(fs::exists(root() / "1.0.0" / kBundle / "stale"));
  EXPECT_EQ(readFile(root() / "1.0.0" / kBundle / "Contents" / "marker"), "1.0.0");
  auto listed = s.listInstalledVersions(std::nullopt);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_GT(listed[1].installedAt, listed[0].installedAt);
}

// A copy that fails half-way (here on an entry no bundle may hold) leaves
// nothing of itself, and the stored copy it was to replace stays whole; a
// copy an interrupted insertion left goes with the next insertion.
TEST_F(VersionStoreTest, AFailedCopyLeavesNothingAndKeepsTheStoredCopy) {
  auto s = store();
  install(s, {"1.0.0"});
  writeTextFile(root() / ".incoming-Ab12Cd" / kBundle / "Contents" / "marker", "interrupted");
  const fs::path broken = source("1.0.0-broken");
  writeTextFile(broken / "Contents" / "Resources" / "a.txt", std::string(1 << 16, 'a'));
  ASSERT_EQ(::mkfifo((broken / "Contents" / "Resources" / "z.fifo").c_str(), 0600), 0);
  EXPECT_THROW(s.insert(broken, "1.0.0"), FileError);
  EXPECT_EQ(readFile(root() / "1.0.0" / kBundle / "Contents" / "marker"), "1.0.0");
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(root())) entries.push_back(entry.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"1.0.0"});
  EXPECT_EQ(names(s.listInstalledVersions(std::nullopt)), std::vector<std::string>{"1.0.0"});
}

TEST_F(VersionStoreTest, PruneKeepsTheRunningVersionAndTheLatestOthers) {
  auto s = store(3);
  install(s, {"1.0.0", "1.1.0", "1.2.0", "1.3.0"});
  EXPECT_EQ(s.pruneOldVersions("1.0.0"), std::vector<std::string>{"1.1.0"});
  EXPECT_EQ(names(s.listInstalledVersions("1.0.0")), (std::vector<std::string>{"1.3.0", "1.2.0", "1.0.0"}));

  // Without the running version stored, the most recently installed stay.
  EXPECT_EQ(s.pruneOldVersions("0.9.0"), std::vector<std::string>{});
  install(s, {"0.5.0"});
  EXPECT_EQ(s.pruneOldVersions("0.9.0"), std::vector<std::string>{"1.0.0"});
}

TEST_F(VersionStoreTest, LimitOneKeepsTheRunningVersionAndTheVersionJustStored) {
  auto s = store(1);
  install(s, {"1.0.0", "1.1.0", "1.2.0"});
  // By the bare rule only the running version would stay, even though it is the oldest...
  EXPECT_EQ(s.pruneOldVersions("1.0.0", "1.2.0"), std::vector<std::string>{"1.1.0"});
  // ...but the version just stored is never removed: the swap needs it.
  EXPECT_EQ(names(s.listInstalledVersions("1.0.0")), (std::vector<std::string>{"1.2.0", "1.0.0"}));
  EXPECT_EQ(s.pruneOldVersions("1.0.0"), std::vector<std::string>{"1.2.0"});
}

TEST_F(VersionStoreTest, UnsafeVersionTextsAreRefusedBeforeAnyFileIsTouched) {
  auto s = store();
  const fs::path bundle = source("x");
  for (const std::string bad : {"", ".", "..", "../escape", "1.0.0/../../x", "a b", "1.0.0\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(s.insert(bundle, bad), VersionStoreError);
    EXPECT_THROW(s.directory(bad), VersionStoreError);
    EXPECT_THROW(s.bundleURL(bad), VersionStoreError);
  }
  EXPECT_FALSE(fs::exists(root()));
  try {
    s.insert(bundle, "../x");
  } catch (const VersionStoreError& e) {
    EXPECT_STREQ(e.what(), "unsafeVersionName(\"../x\")");
  }
}

TEST_F(VersionStoreTest, RetainLimitBelowOneIsRefused) {
  EXPECT_THROW(VersionStore(root(), kBundle, 0), std::invalid_argument);
}

}  // namespace
}  // namespace qmz
