/*
 * Exercises the private-file helpers, each fixture test in a fresh folder made by mkdtemp. The
 * tests cover folders created 0700 and files 0600, replacing writes that leave no temporary file,
 * a failed stage that keeps the old contents, and removal of one target's leftover temporary files
 * only. The remaining tests cover the XDG variables that pick the data, runtime and config
 * folders, each putting back the variable it changed.
 */
#include "base/PrivateFiles.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

namespace qmz {
namespace {

namespace fs = std::filesystem;

class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the string then names the folder it created.
    std::string pattern = (fs::temp_directory_path() / "qmz-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  static unsigned modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
  }
  std::size_t entriesIn(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  fs::path root_;
};

TEST_F(PrivateFiles, WritesOwnerOnlyFilesInOwnerOnlyFolders) {
  fs::path dir = root_ / "a" / "b";
  createPrivateDirectories(dir);
  EXPECT_EQ(modeOf(root_ / "a"), 0700u);
  EXPECT_EQ(modeOf(dir), 0700u);

  writeFileAtomically(dir / "secret", "one");
  writeFileAtomically(dir / "secret", "two");
  EXPECT_EQ(modeOf(dir / "secret"), 0600u);
  EXPECT_EQ(readFile(dir / "secret"), "two");
  // The second write replaced the first, and the folder holds nothing but the target.
  EXPECT_EQ(entriesIn(dir), 1u);  // no temporary file left behind
}

TEST_F(PrivateFiles, ExistingFoldersAreNarrowedOnlyWhenAsked) {
  fs::path dir = root_ / "shared";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  createPrivateDirectories(dir);
  // Without the flag an existing folder keeps its wider 0755 mode.
  EXPECT_EQ(modeOf(dir), 0755u);
  createPrivateDirectories(dir, /*restrictExisting=*/true);
  EXPECT_EQ(modeOf(dir), 0700u);
}

TEST_F(PrivateFiles, AFailedStageLeavesTheOldSetAndNoTemporaryFiles) {
  writeFileAtomically(root_ / "first", "old first");
  {
    StagedFiles files;
    files.stage(root_ / "first", "new first");
    EXPECT_THROW(files.stage(root_ / "missing-folder" / "second", "x"), FileError);
  }
  // Staging did not touch the target: it still holds its old text, and the folder has just that
  // one entry, so neither a temporary file nor missing-folder was left.
  EXPECT_EQ(readFile(root_ / "first"), "old first");
  EXPECT_EQ(entriesIn(root_), 1u);
}

// A program stopped between creating a temporary file and renaming it leaves
// the file behind; at start only those are removed, nothing that merely
// resembles them.
TEST_F(PrivateFiles, LeftoverTemporaryFilesOfATargetAreRemovedAndNothingElse) {
  const fs::path target = root_ / "store.json";
  writeFileAtomically(target, "kept");
  struct Entry {
    const char* name;
    bool removed;
  };
  // Only a dot, the target's name, a dot and exactly six letters or digits match. So
  // .store.json.Ab3dE (five) and .store.json.Ab3dE9x (seven) stay, as do a hyphen, no leading dot,
  // another target's name and a missing separator dot.
  const Entry cases[] = {
      {".store.json.Ab3dE9", true},   {".store.json.zzzzzz", true},   {".store.json.Ab3dE", false},
      {".store.json.Ab3dE9x", false}, {".store.json.Ab-dE9", false},  {"store.json.Ab3dE9", false},
      {".other.json.Ab3dE9", false},  {".store.json.corrupt", false}, {".store.jsonXAb3dE9", false},
  };
  for (const Entry& e : cases) writeFileAtomically(root_ / e.name, "x");
  // Names of the pattern that are not regular files: a link (to a file
  // elsewhere, which must survive) and a folder with something in it.
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  writeFileAtomically(elsewhere / "precious", "x");
  fs::create_symlink(elsewhere / "precious", root_ / ".store.json.LINK01");
  fs::create_directory(root_ / ".store.json.DIR001");
  writeFileAtomically(root_ / ".store.json.DIR001" / "inside", "x");

  removeLeftoverTemporaryFiles(target);

  for (const Entry& e : cases) EXPECT_EQ(fs::exists(fs::symlink_status(root_ / e.name)), !e.removed) << e.name;
  EXPECT_EQ(readFile(target), "kept");
  // The link and the folder match the pattern but are not regular files, so they, the link's
  // target and the folder's contents all survive.
  EXPECT_TRUE(fs::is_symlink(root_ / ".store.json.LINK01"));
  EXPECT_TRUE(fs::exists(elsewhere / "precious"));
  EXPECT_TRUE(fs::exists(root_ / ".store.json.DIR001" / "inside"));

  // A target whose folder does not exist is not an error.
  EXPECT_NO_THROW(removeLeftoverTemporaryFiles(root_ / "missing-folder" / "store.json"));
}

TEST_F(PrivateFiles, MissingFilesReadAsAbsentOrFail) {
  EXPECT_FALSE(readFileIfPresent(root_ / "none"));
  EXPECT_THROW(readFile(root_ / "none"), FileError);
}

TEST(DataHome, FollowsAbsoluteXdgDataHomeOnly) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  std::string previous = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  // An absolute XDG_DATA_HOME gets the QuillmereHost folder appended.
  EXPECT_EQ(appDataDirectory(), fs::path("/tmp/xdg-data/QuillmereHost"));
  ::setenv("XDG_DATA_HOME", "relative", 1);
  // A relative value is ignored in favour of another location.
  EXPECT_NE(dataHome(), fs::path("relative"));
  if (saved) ::setenv("XDG_DATA_HOME", previous.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
}

TEST(RuntimeDirectory, FollowsAbsoluteXdgRuntimeDirOnly) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string previous = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(appRuntimeDirectory(), fs::path("/run/user/1000/quillmere-host"));
  ::setenv("XDG_RUNTIME_DIR", "relative", 1);
  // Relative or unset, the runtime folder falls back to run inside the app data folder.
  EXPECT_EQ(appRuntimeDirectory(), appDataDirectory() / "run");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(appRuntimeDirectory(), appDataDirectory() / "run");
  if (saved) ::setenv("XDG_RUNTIME_DIR", previous.c_str(), 1);
}

TEST(ConfigHome, FollowsAbsoluteXdgConfigHomeOnly) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  std::string previous = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/xdg-config", 1);
  EXPECT_EQ(configHome(), fs::path("/tmp/xdg-config"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // A relative value falls back to .config under the home directory.
  EXPECT_EQ(configHome(), homeDirectory() / ".config");
  if (saved) ::setenv("XDG_CONFIG_HOME", previous.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace qmz
