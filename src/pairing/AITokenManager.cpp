/*
 * Loads the shared assistant token from its file, or makes and stores a new one. loadOrCreate
 * first clears temporary files left beside the token file, then reads it; text that is not UTF-8
 * is refused, and a token that is not empty after trimming is reused once its mode is narrowed. A
 * missing file, or one holding only white space, falls through to createAndPersist, which draws a
 * fresh hex token and writes it atomically inside private directories. File errors surface as
 * AITokenManagerError of kind fileFailed, and random-source failures as tokenGenerationFailed.
 */
#include "pairing/AITokenManager.hpp"

#include "base/LogText.hpp"
#include "base/PrivateFiles.hpp"
#include "base/Utf8.hpp"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <optional>
#include <vector>

namespace qmz {

namespace fs = std::filesystem;

namespace {

/// The token lets any local program submit commands, so a token file others
/// can read (written by hand, or copied with a loose umask) is narrowed to
/// its owner. Failing that, the host still starts, and says so.
void restrictToOwner(const fs::path& path) {
  struct stat info {};
  // Nothing is done when stat fails or no group or other bits are set; the host's start is never
  // blocked here.
  if (::stat(path.c_str(), &info) != 0 || (info.st_mode & 0077) == 0) return;
  // Keeps only the owner's permission bits: 0644 & 0700 gives 0600, and 0666 also gives 0600.
  const mode_t narrowed = info.st_mode & 0700;
  char modes[32];
  // Formatted before chmod so the log shows the old mode; the 07777 mask keeps each octal field at
  // four digits, well inside the buffer.
  std::snprintf(modes, sizeof modes, "%04o to %04o", static_cast<unsigned>(info.st_mode & 07777),
                static_cast<unsigned>(narrowed));
  if (::chmod(path.c_str(), narrowed) != 0) {
    writeLogLine("[AITokenManager] the token file " + path.string() + " can be read by others and cannot be restricted: " +
                 std::strerror(errno));
    return;
  }
  writeLogLine("[AITokenManager] the token file " + path.string() + " could be read by others: mode changed from " +
               modes);
}

}  // namespace

AITokenManager::AITokenManager(std::filesystem::path fileURL) : fileURL_(std::move(fileURL)) {}

const std::filesystem::path& AITokenManager::defaultFileURL() {
  // A function-local static, built on the first call and shared by every later call.
  static const fs::path url = appDataDirectory() / "ai_token";
  return url;
}

AITokenMaterial AITokenManager::loadOrCreate() const {
  removeLeftoverTemporaryFiles(fileURL_);  // of a write the host was stopped in
  std::optional<std::string> contents;
  try {
    // An absent file gives no contents rather than an error, which leads to creating a token.
    contents = readFileIfPresent(fileURL_);
  } catch (const FileError& e) {
    throw AITokenManagerError(AITokenManagerError::Kind::fileFailed, e.what());
  }
  if (contents) {
    if (!isValidUtf8(*contents)) {
      throw AITokenManagerError(AITokenManagerError::Kind::fileFailed,
                                "the token file " + fileURL_.string() + " is not UTF-8 text");
    }
    // For example, a file holding "abc\n" yields "abc"; a file of only spaces yields "" and is
    // replaced.
    const std::string token(trimWhitespace(*contents));
    if (!token.empty()) {
      // Only a reused file is narrowed here; a newly written file gets its mode from
      // writeFileAtomically.
      restrictToOwner(fileURL_);
      return AITokenMaterial{token, fileURL_};
    }
  }
  return createAndPersist();
}

AITokenMaterial AITokenManager::createAndPersist() const {
  // 32 random bytes become 64 hex digits.
  std::string token = randomHexToken(32);
  try {
    // The folder is created first so that the atomic write has a directory to place its temporary
    // file in.
    createPrivateDirectories(fileURL_.parent_path());
    writeFileAtomically(fileURL_, token);
  } catch (const FileError& e) {
    throw AITokenManagerError(AITokenManagerError::Kind::fileFailed, e.what());
  }
  return AITokenMaterial{token, fileURL_};
}

std::string AITokenManager::randomHexToken(std::size_t byteCount) {
  std::vector<unsigned char> bytes(byteCount);
  // RAND_bytes returns 1 on success; any other result is kept in the error's status.
  int status = RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  if (status != 1) {
    throw AITokenManagerError(AITokenManagerError::Kind::tokenGenerationFailed,
                              "the secure random source failed", status);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(byteCount * 2);
  for (unsigned char b : bytes) {
    // High nibble first, so the byte 0xA7 becomes "a7".
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 0x0F]);
  }
  return text;
}

}  // namespace qmz
