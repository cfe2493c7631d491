#include "pairing/AITokenManager.hpp"

#include "base/PrivateFiles.hpp"

#include <openssl/rand.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <optional>
#include <vector>

namespace qmz {
namespace {

namespace fs = std::filesystem;

// White space and line breaks in the Unicode sense: the separators (Zs, Zl,
// Zp), the ASCII controls tab to carriage return, and next-line.
bool isWhitespaceOrNewline(UChar32 c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  auto type = u_charType(c);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// Checks that `text` is UTF-8 and returns it without leading and trailing
// white space; nothing when it is not UTF-8.
std::optional<std::string> trimmedUtf8(const std::string& text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = -1, end = 0;
  for (std::int32_t i = 0; i < length;) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return std::nullopt;
    if (!isWhitespaceOrNewline(c)) {
      if (begin < 0) begin = start;
      end = i;
    }
  }
  if (begin < 0) return std::string();
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

AITokenManager::AITokenManager(std::filesystem::path fileURL) : fileURL_(std::move(fileURL)) {}

const std::filesystem::path& AITokenManager::defaultFileURL() {
  static const fs::path url = appDataDirectory() / "ai_token";
  return url;
}

AITokenMaterial AITokenManager::loadOrCreate() const {
  std::optional<std::string> contents;
  try {
    contents = readFileIfPresent(fileURL_);
  } catch (const FileError& e) {
    throw AITokenManagerError(AITokenManagerError::Kind::fileFailed, e.what());
  }
  if (contents) {
    auto token = trimmedUtf8(*contents);
    if (!token) {
      throw AITokenManagerError(AITokenManagerError::Kind::fileFailed,
                                "the token file " + fileURL_.string() + " is not UTF-8 text");
    }
    if (!token->empty()) return AITokenMaterial{*token, fileURL_};
  }
  return createAndPersist();
}

AITokenMaterial AITokenManager::createAndPersist() const {
  std::string token = randomHexToken(32);
  try {
    createPrivateDirectories(fileURL_.parent_path());
    writeFileAtomically(fileURL_, token);
  } catch (const FileError& e) {
    throw AITokenManagerError(AITokenManagerError::Kind::fileFailed, e.what());
  }
  return AITokenMaterial{token, fileURL_};
}

std::string AITokenManager::randomHexToken(std::size_t byteCount) {
  std::vector<unsigned char> bytes(byteCount);
  int status = RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  if (status != 1) {
    throw AITokenManagerError(AITokenManagerError::Kind::tokenGenerationFailed,
                              "the secure random source failed", status);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(byteCount * 2);
  for (unsigned char b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 0x0F]);
  }
  return text;
}

}  // namespace qmz
