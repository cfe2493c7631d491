// One host per data folder: the lock is exclusive whatever path names the
// folder, says who holds it, survives a lock file left behind by a host that
// is gone, and is never taken through a link.

#include "base/DataFolderLock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "support/TempFolder.hpp"

namespace qmz {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

std::string contentsOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(DataFolderLock, ASecondHolderIsRefusedByNameAndPidUntilTheFirstLetsGo) {
  TempFolder temp;
  const fs::path folder = temp.path() / "data" / "QuillmereHost";
  const std::string self = std::to_string(::getpid());
  {
    DataFolderLock first(folder);
    EXPECT_EQ(modeOf(temp.path() / "data"), 0700u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / DataFolderLock::fileName), 0600u);
    EXPECT_EQ(contentsOf(folder / DataFolderLock::fileName), self + "\n");

    // Another spelling of the same folder (through a link, with a dot) is
    // the same folder.
    fs::create_directory_symlink(folder, temp.path() / "alias");
    for (const fs::path& other : {folder, temp.path() / "alias", folder / "."}) {
      SCOPED_TRACE(other.string());
      try {
        DataFolderLock second(other);
        ADD_FAILURE() << "a second lock on the same folder was granted";
      } catch (const DataFolderLockError& e) {
        EXPECT_EQ(e.holder(), std::optional<pid_t>(::getpid()));
        EXPECT_EQ(e.folder(), other);
        const fs::path shown = other == folder / "." ? folder : other;  // written the short way
        EXPECT_EQ(std::string(e.what()),
                  "the data folder " + shown.string() + " is in use by another host (process " + self + ")");
      }
    }
  }
  DataFolderLock again(folder);  // released with its holder
}

TEST(DataFolderLock, ALockFileLeftBehindIsTakenOverAndAnUnknownHolderIsSaidSo) {
  TempFolder temp;
  const fs::path folder = temp.path();
  testing::writeFile(folder / DataFolderLock::fileName, "999999999\n");
  {
    DataFolderLock lock(folder);  // the file alone holds nothing
    EXPECT_EQ(contentsOf(folder / DataFolderLock::fileName), std::to_string(::getpid()) + "\n");
    // A holder whose id cannot be read is still a holder.
    testing::writeFile(folder / DataFolderLock::fileName, "not a pid");
    try {
      DataFolderLock second(folder);
      ADD_FAILURE() << "a second lock on the same folder was granted";
    } catch (const DataFolderLockError& e) {
      EXPECT_FALSE(e.holder().has_value());
      EXPECT_EQ(std::string(e.what()), "the data folder " + folder.string() + " is in use by another host");
    }
  }
}

TEST(DataFolderLock, NeverFollowsALinkInPlaceOfTheLockFile) {
  TempFolder temp;
  const fs::path elsewhere = temp.path() / "elsewhere";
  testing::writeFile(elsewhere, "keep me");
  const fs::path folder = temp.path() / "data";
  fs::create_directory(folder);
  fs::create_symlink(elsewhere, folder / DataFolderLock::fileName);
  try {
    DataFolderLock lock(folder);
    ADD_FAILURE() << "the lock was taken through a link";
  } catch (const DataFolderLockError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot lock the data folder " + folder.string()), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(contentsOf(elsewhere), "keep me");
}

}  // namespace
}  // namespace qmz
