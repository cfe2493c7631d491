#include "pairing/AITokenManager.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace qmz {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error = errno) {
  throw AITokenManagerError(AITokenManagerError::Kind::fileFailed,
                            what + " " + path.string() + ": " + std::strerror(error));
}

fs::path dataHome() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return fs::path(home) / ".local/share";
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir) / ".local/share";
  return fs::path(".local/share");
}

// Creates every missing folder of `dir` owner-only; existing ones are left as
// they are.
void createPrivateDirectories(const fs::path& dir) {
  if (dir.empty()) return;
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create folder", current);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) fail("cannot create folder", dir);
  if (!S_ISDIR(st.st_mode)) fail("cannot create folder", dir, ENOTDIR);
}

// Writes `bytes` to a temporary file created 0600 beside `path`, flushes it
// to disk and renames it over `path`, so the secret is never readable by
// others and a reader sees the old or the new file, never a partial one.
void writeSecretFileAtomically(const fs::path& path, const std::string& bytes) {
  std::string pattern = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) fail("cannot create a temporary file for", path);
  const fs::path temp(name.data());
  auto abandon = [&](const std::string& what) {
    int error = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    fail(what, path, error);
  };
  if (::fchmod(fd, 0600) != 0) abandon("cannot set the mode of");
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) abandon("cannot write");
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) abandon("cannot flush");
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    fail("cannot write", path, error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    fail("cannot replace", path, error);
  }
  // Make the rename itself durable.
  int dirFd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

// Reads the whole file; nothing when it does not exist.
std::optional<std::string> readFileIfPresent(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("cannot read", path);
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      fail("cannot read", path, error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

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
  static const fs::path url = dataHome() / "QuillmereHost" / "ai_token";
  return url;
}

AITokenMaterial AITokenManager::loadOrCreate() const {
  if (auto contents = readFileIfPresent(fileURL_)) {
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
  createPrivateDirectories(fileURL_.parent_path());
  std::string token = randomHexToken(32);
  writeSecretFileAtomically(fileURL_, token);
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
