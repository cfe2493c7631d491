// The preference store's failure lines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "shell/Preferences.hpp"
#include "support/TempFolder.hpp"

namespace qmz {
namespace {

using ::testing::HasSubstr;

TEST(Preferences, AFolderNameCannotForgeAFailureLine) {
  testing::TempFolder folder;
  // A file where the preference folder should be: every write fails and its
  // error text quotes the path.
  auto blocker = folder.path() / "x\n[TLS] forged\x1b[2J";
  std::ofstream(blocker) << "not a folder";
  Preferences preferences(blocker / "preferences.json");
  ::testing::internal::CaptureStderr();
  preferences.setString("key", "value");
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(log, HasSubstr("[Preferences] write failed: "));
  EXPECT_THAT(log, HasSubstr("x\\n[TLS] forged\\x1b[2J"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(preferences.string("key"), "value");
}

}  // namespace
}  // namespace qmz
