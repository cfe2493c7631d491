/*
 * Finds the per-user folders from the XDG variables and the home directory, creates owner-only
 * folders, and reads whole files. StagedFiles writes each target to a mkostemp file beside it.
 * commit renames those files over their targets in staging order and then fsyncs their folders.
 * The destructor unlinks whatever is still staged. removeLeftoverTemporaryFiles deletes files that
 * match the same naming pattern, and writeFileAtomically is one stage followed by a commit.
 */
#include "base/PrivateFiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace qmz {

namespace fs = std::filesystem;

// Example: what "cannot read" and path "/a/b" give the message "cannot read /a/b: " followed by
// the system's text for the error number. The number is also kept for callers.
FileError::FileError(const std::string& what, const fs::path& path, int errorNumber)
    : std::runtime_error(what + " " + path.string() + ": " + std::strerror(errorNumber)),
      errorNumber_(errorNumber) {}

namespace {

// The default reads errno when fail is called; callers that have made other calls since the
// failure pass the saved value instead.
[[noreturn]] void fail(const std::string& what, const fs::path& path, int error = errno) {
  throw FileError(what, path, error);
}

// For a bare name such as "state.json" the parent is empty, so this returns "." rather than an
// empty path, which the system calls cannot open.
fs::path folderOf(const fs::path& path) {
  return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

/// What the temporary files of `target` are named before their random part.
std::string temporaryNamePrefix(const fs::path& target) { return "." + target.filename().string() + "."; }

// Best effort: fsync on the folder makes the renames in it durable; a folder that cannot be opened
// is skipped, and errors are ignored.
void syncFolder(const fs::path& folder) {
  if (int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

fs::path homeDirectory() {
  // A relative HOME would make every store follow the working directory.
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home);
  // This is a fixed buffer for the strings that getpwuid_r fills in; any failure of the lookup
  // falls through to "/".
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return fs::path("/");
}

fs::path dataHome() {
  // Only an absolute XDG_DATA_HOME counts; a relative one is ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
  return homeDirectory() / ".local" / "share";
}

fs::path configHome() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
  return homeDirectory() / ".config";
}

fs::path cacheHome() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
  return homeDirectory() / ".cache";
}

fs::path appDataDirectory() { return dataHome() / "QuillmereHost"; }

fs::path appRuntimeDirectory() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    return fs::path(runtime) / "quillmere-host";
  }
  return appDataDirectory() / "run";
}

void createPrivateDirectories(const fs::path& dir, bool restrictExisting) {
  if (dir.empty()) return;
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    // EEXIST is expected for every ancestor that already exists. For "/a/b" the loop tries "/",
    // "/a" and "/a/b" in turn.
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      const int error = errno;
      // Some systems report a permission error for a folder that exists.
      struct stat existing {};
      // The error from mkdir is reported, not the error from stat, so the message says why
      // creation failed.
      if (::stat(current.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode)) {
        fail("cannot create folder", current, error);
      }
    }
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) fail("cannot create folder", dir);
  // If a plain file sits at dir's name, mkdir still reports EEXIST; this check turns that case
  // into ENOTDIR.
  if (!S_ISDIR(info.st_mode)) fail("cannot create folder", dir, ENOTDIR);
  // Only the group and other bits are cleared, for example 0755 becomes 0700; a folder that is
  // already owner-only skips the chmod.
  if (restrictExisting && (info.st_mode & 0077) != 0 && ::chmod(dir.c_str(), info.st_mode & 0700) != 0) {
    fail("cannot restrict folder", dir);
  }
}

std::optional<std::string> readFileIfPresent(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file gives nullopt; any other open error, such as a permission error, throws.
    if (errno == ENOENT) return std::nullopt;
    fail("cannot read", path);
  }
  std::string text;
  char buffer[8192];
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

std::string readFile(const fs::path& path) {
  // readFileIfPresent has already thrown for every other error, so only a missing file reaches
  // this point.
  if (auto text = readFileIfPresent(path)) return std::move(*text);
  fail("cannot read", path, ENOENT);
}

StagedFiles::~StagedFiles() {
  for (const auto& [temp, target] : staged_) ::unlink(temp.c_str());
}

void StagedFiles::stage(const fs::path& target, std::string_view bytes) {
  // For the target "dir/state.json" the pattern is "dir/.state.json.XXXXXX"; mkostemp rewrites the
  // X's in place, so afterwards pattern holds the real name.
  std::string pattern = (folderOf(target) / (temporaryNamePrefix(target) + "XXXXXX")).string();
  // mkostemp creates the file 0600: the contents are never readable by others.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) fail("cannot create a temporary file for", target);
  // The entry is recorded before anything is written, so the destructor removes the temporary file
  // even when a later step throws.
  staged_.emplace_back(fs::path(pattern), target);
  auto abandon = [&](const char* what) {
    int error = errno;
    ::close(fd);
    fail(what, target, error);
  };
  if (::fchmod(fd, 0600) != 0) abandon("cannot set the mode of");
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) abandon("cannot write");
    written += static_cast<std::size_t>(n);
  }
  // The data is flushed before any rename, so after a crash a renamed target holds the complete
  // contents.
  if (::fsync(fd) != 0) abandon("cannot flush");
  if (::close(fd) != 0) fail("cannot write", target);
}

void StagedFiles::commit() {
  std::set<fs::path> folders;
  for (std::size_t i = 0; i < staged_.size(); ++i) {
    const auto& [temp, target] = staged_[i];
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      int error = errno;
      // Entries already renamed are dropped, and their targets keep the new contents. The failed
      // entry and the ones after it stay, so the destructor unlinks their temporary files.
      staged_.erase(staged_.begin(), staged_.begin() + static_cast<std::ptrdiff_t>(i));
      fail("cannot replace", target, error);
    }
    // The set removes duplicates, so each folder is synced once.
    folders.insert(folderOf(target));
  }
  staged_.clear();
  for (const auto& folder : folders) syncFolder(folder);
}

void removeLeftoverTemporaryFiles(const fs::path& target) {
  const std::string prefix = temporaryNamePrefix(target);
  const fs::path folder = folderOf(target);
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return;  // no folder yet: nothing was ever staged
  const int folderFd = ::dirfd(listing);
  // mkostemp's six characters are letters and digits.
  auto isLeftover = [&prefix](std::string_view name) {
    // With the prefix ".state.json." (12 characters), a matching name must be exactly 18
    // characters long.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    for (char c : name.substr(prefix.size())) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
  };
  while (const dirent* entry = ::readdir(listing)) {
    if (!isLeftover(entry->d_name)) continue;
    struct stat info {};
    // Links and anything but a regular file stay: no write of ours made them.
    if (::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    ::unlinkat(folderFd, entry->d_name, 0);
  }
  ::closedir(listing);
}

void writeFileAtomically(const fs::path& path, std::string_view bytes) {
  // If stage throws, the destructor of files unlinks the temporary file and the target is left
  // untouched.
  StagedFiles files;
  files.stage(path, bytes);
  files.commit();
}

}  // namespace qmz
