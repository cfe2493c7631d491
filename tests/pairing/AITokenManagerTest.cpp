/*
 * Tests loading and creating the AI token file with AITokenManager. A first call writes a new
 * token and any missing folders privately, and later calls reuse the trimmed text as it stands.
 * Files others can read are narrowed to their owner, and unreadable inputs throw
 * AITokenManagerError. Every case works in its own TempDir.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "pairing/AITokenManager.hpp"
#include "pairing/IdentityTestSupport.hpp"

namespace qmz {
namespace {

using testing::fileMode;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// New tokens are exactly 64 lowercase hexadecimal characters; hand-written ones may have any form.
bool isFreshToken(const std::string& token) { return std::regex_match(token, std::regex("[0-9a-f]{64}")); }

TEST(AITokenManager, FirstStartCreatesFoldersAndAPrivateTokenThatLaterStartsReuse) {
  TempDir dir;
  auto file = dir / "data/QuillmereHost/ai_token";
  AITokenManager manager(file);

  auto first = manager.loadOrCreate();
  EXPECT_TRUE(isFreshToken(first.token)) << first.token;
  EXPECT_EQ(first.fileURL, file);
  EXPECT_EQ(readFile(file), first.token);  // no line break
  EXPECT_EQ(fileMode(file), 0600u);
  EXPECT_EQ(fileMode(dir / "data/QuillmereHost"), 0700u);
  EXPECT_EQ(fileMode(dir / "data"), 0700u);

  // A start after one stopped while writing the token removes its temporary file.
  writeFile(dir / "data/QuillmereHost/.ai_token.k9Lm2P", "half");
  // The second manager returns identical material and leaves the token file, the only entry in its
  // folder, as the first call made it.
  auto second = AITokenManager(file).loadOrCreate();
  EXPECT_EQ(second, first);
  EXPECT_EQ(readFile(file), first.token);

  // Only the token file: the temporary file was renamed, not left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

// Whitespace, including Unicode spaces and line separators, is trimmed only at both ends; the file
// keeps its original bytes and mode.
TEST(AITokenManager, ExistingTextIsTrimmedAndUsedAsIsWithoutTouchingTheFile) {
  struct Case {
    std::string contents, token;
  };
  const Case cases[] = {
      {"abc123\n", "abc123"},
      {"  hand-written token of any length \r\n\t", "hand-written token of any length"},
      {"x", "x"},
      {"\u00a0\u2028t\u00f6ken with inner  spaces\u3000\n", "t\u00f6ken with inner  spaces"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto file = dir / "ai_token";
    writeFile(file, c.contents, 0600);
    auto material = AITokenManager(file).loadOrCreate();
    EXPECT_EQ(material.token, c.token);
    EXPECT_EQ(readFile(file), c.contents);
    EXPECT_EQ(fileMode(file), 0600u);
  }
}

TEST(AITokenManager, AnExistingFileOthersCanReadIsNarrowedToItsOwner) {
  struct Case {
    unsigned mode, expected;
  };
  // Only group and other bits are removed: 0644 becomes 0600, while 0400 stays read-only and
  // produces no message.
  const Case cases[] = {{0644, 0600}, {0640, 0600}, {0604, 0600}, {0666, 0600}, {0600, 0600}, {0400, 0400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode);
    TempDir dir;
    auto file = dir / "ai_token";
    writeFile(file, "abc123\n", c.mode);
    ::testing::internal::CaptureStderr();
    auto material = AITokenManager(file).loadOrCreate();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(material.token, "abc123");
    EXPECT_EQ(readFile(file), "abc123\n") << "the token itself is kept";
    EXPECT_EQ(fileMode(file), c.expected);
    if (c.mode == c.expected) {
      EXPECT_EQ(err, "");
    } else {
      std::ostringstream octal;
      octal << std::oct << c.mode;
      // The warning prints both modes in octal with a leading 0, e.g. from 0644 to 0600.
      EXPECT_EQ(err, "[AITokenManager] the token file " + file.string() + " could be read by others: mode changed from 0" +
                         octal.str() + " to 0600\n");
    }
  }
}

// A file holding only whitespace counts as empty: it is overwritten with a fresh token, and its
// mode drops from 0644 to 0600.
TEST(AITokenManager, WhitespaceOnlyFileIsReplacedByANewPrivateToken) {
  TempDir dir;
  auto file = dir / "ai_token";
  writeFile(file, " \n\t\r\n", 0644);
  auto material = AITokenManager(file).loadOrCreate();
  EXPECT_TRUE(isFreshToken(material.token));
  EXPECT_EQ(readFile(file), material.token);
  EXPECT_EQ(fileMode(file), 0600u);
}

// Each failure throws before any token exists; the non-UTF-8 file keeps its bytes and reports the
// fileFailed kind.
TEST(AITokenManager, UnreadableOrUnwritableFilesFailWithoutMakingAToken) {
  TempDir dir;
  auto file = dir / "ai_token";
  writeFile(file, "tok\xff\xfe" "en", 0600);
  try {
    AITokenManager(file).loadOrCreate();
    FAIL() << "a non-UTF-8 token file must fail";
  } catch (const AITokenManagerError& e) {
    EXPECT_EQ(e.kind(), AITokenManagerError::Kind::fileFailed);
  }
  EXPECT_EQ(readFile(file), "tok\xff\xfe" "en");

  // A file where the folder should be: the folder cannot be created.
  writeFile(dir / "blocker", "", 0644);
  EXPECT_THROW(AITokenManager(dir / "blocker/QuillmereHost/ai_token").loadOrCreate(), AITokenManagerError);

  // A folder where the token file should be cannot be read as a token.
  std::filesystem::create_directory(dir / "folder_token");
  EXPECT_THROW(AITokenManager(dir / "folder_token").loadOrCreate(), AITokenManagerError);
}

// Only the file name and its folder's name are checked, not the folders above them.
TEST(AITokenManager, DefaultLocationIsInTheDataFolder) {
  auto path = AITokenManager::defaultFileURL();
  EXPECT_EQ(path.filename(), "ai_token");
  EXPECT_EQ(path.parent_path().filename(), "QuillmereHost");
}

}  // namespace
}  // namespace qmz
