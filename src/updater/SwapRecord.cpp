#include "updater/SwapRecord.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qmz {
namespace {

constexpr const char* kRecordInfix = ".swap-record.";
constexpr const char* kHiddenInfix = ".swap-new.";

/// Up to `size - 1` bytes of `path`, NUL-terminated; -1 when unreadable.
long readSmallFile(const char* path, char* buffer, unsigned long size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  unsigned long used = 0;
  while (used + 1 < size) {
    const ssize_t got = ::read(fd, buffer + used, size - 1 - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<unsigned long>(got);
  }
  ::close(fd);
  buffer[used] = '\0';
  return static_cast<long>(used);
}

/// The folder and the name of `target` ("/a/B.app" gives "/a" and "B.app").
bool splitTarget(const char* target, char* folder, const char** name) {
  const char* slash = std::strrchr(target, '/');
  if (slash == nullptr || slash[1] == '\0' || std::strlen(target) >= PATH_MAX) return false;
  // "/B.app" lies in "/".
  const auto length = slash == target ? std::size_t{1} : static_cast<std::size_t>(slash - target);
  std::memcpy(folder, target, length);
  folder[length] = '\0';
  *name = slash + 1;
  return true;
}

/// Copies the next line of `text` (from `*at`) into `out`; false when none.
bool nextLine(const char** at, char* out, std::size_t size) {
  if (**at == '\0') return false;
  const char* end = std::strchr(*at, '\n');
  const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - *at) : std::strlen(*at);
  if (length >= size) return false;
  std::memcpy(out, *at, length);
  out[length] = '\0';
  *at += length + (end != nullptr ? 1 : 0);
  return true;
}

bool inodeOf(const char* path, unsigned long long& inode) {
  struct stat info {};
  if (::lstat(path, &info) != 0) return false;
  inode = static_cast<unsigned long long>(info.st_ino);
  return true;
}

/// Writes "<version>\n<reason>\n" to `file` in one rename.
void writeOutcome(const char* file, const char* version, const char* reason) {
  if (file[0] == '\0') return;
  char partial[PATH_MAX];
  if (std::snprintf(partial, sizeof partial, "%s.partial.%ld", file, static_cast<long>(::getpid())) >=
      static_cast<int>(sizeof partial)) {
    return;
  }
  const int fd = ::open(partial, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char text[PATH_MAX + 512];
  const int length = std::snprintf(text, sizeof text, "%s\n%s\n", version, reason);
  const bool written = length > 0 && ::write(fd, text, static_cast<std::size_t>(length)) == length;
  ::close(fd);
  if (!written || ::rename(partial, file) != 0) ::unlink(partial);
}

}  // namespace

bool readSwapRecord(const char* target, long pid, SwapRecord& record) {
  record = SwapRecord{};
  char folder[PATH_MAX];
  const char* name = nullptr;
  if (!splitTarget(target, folder, &name)) return false;
  char path[PATH_MAX];
  if (std::snprintf(path, sizeof path, "%s/.%s%s%ld", folder, name, kRecordInfix, pid) >= static_cast<int>(sizeof path) ||
      std::snprintf(record.hidden, sizeof record.hidden, "%s/.%s%s%ld", folder, name, kHiddenInfix, pid) >=
          static_cast<int>(sizeof record.hidden)) {
    return false;
  }
  char text[3 * PATH_MAX + 512];
  if (readSmallFile(path, text, sizeof text) <= 0) return false;
  const char* at = text;
  char inodes[64];
  if (!nextLine(&at, inodes, sizeof inodes) ||
      !nextLine(&at, record.startedFile, sizeof record.startedFile) ||
      !nextLine(&at, record.outcomeFile, sizeof record.outcomeFile) ||
      !nextLine(&at, record.version, sizeof record.version)) {
    // Cut short: the swap was killed while writing it, before the exchange.
    return true;
  }
  char* end = nullptr;
  const unsigned long long oldInode = std::strtoull(inodes, &end, 10);
  if (end == inodes || *end != ' ') return true;
  const char* second = end + 1;
  const unsigned long long newInode = std::strtoull(second, &end, 10);
  if (end == second || *end != '\0') return true;
  unsigned long long hiddenNow = 0;
  unsigned long long targetNow = 0;
  record.keepsOldBundle = inodeOf(record.hidden, hiddenNow) && inodeOf(target, targetNow) &&
                          hiddenNow == oldInode && targetNow == newInode && oldInode != newInode;
  struct stat info {};
  record.served = record.startedFile[0] != '\0' && ::lstat(record.startedFile, &info) == 0;
  return true;
}

bool swapScriptRunning(long pid, const char* target) {
  if (pid <= 0 || pid == static_cast<long>(::getpid())) return false;
  char path[64];
  char text[4096];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  if (readSmallFile(path, text, sizeof text) <= 0) return false;
  // The state follows the last ") ": the command name may hold either.
  const char* close = nullptr;
  for (const char* at = std::strstr(text, ") "); at != nullptr; at = std::strstr(at + 1, ") ")) close = at;
  if (close == nullptr || close[2] == 'Z' || close[2] == 'X' || close[2] == 'x' || close[2] == '\0') return false;
  std::snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
  char command[16384];
  const long length = readSmallFile(path, command, sizeof command);
  if (length <= 0) return false;
  bool waits = false;
  bool ours = false;
  for (long at = 0; at < length;) {
    const char* argument = command + at;
    waits = waits || std::strcmp(argument, "--wait-pid") == 0;
    ours = ours || std::strcmp(argument, target) == 0;
    at += static_cast<long>(std::strlen(argument)) + 1;
  }
  return waits && ours;
}

int putBackUnfinishedSwaps(const char* target) {
  char folder[PATH_MAX];
  const char* name = nullptr;
  if (!splitTarget(target, folder, &name)) return 0;
  char prefix[PATH_MAX];
  if (std::snprintf(prefix, sizeof prefix, ".%s%s", name, kRecordInfix) >= static_cast<int>(sizeof prefix)) return 0;
  const std::size_t prefixLength = std::strlen(prefix);
  DIR* listing = ::opendir(folder);
  if (listing == nullptr) return 0;
  int putBack = 0;
  for (const dirent* entry = ::readdir(listing); entry != nullptr; entry = ::readdir(listing)) {
    const char* digits = entry->d_name + prefixLength;
    if (std::strncmp(entry->d_name, prefix, prefixLength) != 0 || *digits == '\0' ||
        std::strspn(digits, "0123456789") != std::strlen(digits) || std::strlen(digits) > 9) {
      continue;
    }
    const long pid = std::strtol(digits, nullptr, 10);
    if (swapScriptRunning(pid, target)) continue;
    // Two starts at once: the second finds the bundles exchanged back.
    const int lock = ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (lock < 0) continue;
    ::flock(lock, LOCK_EX);
    SwapRecord record;
    const bool unfinished = readSwapRecord(target, pid, record) && record.keepsOldBundle && !record.served;
    const bool exchanged =
        unfinished && ::renameat2(AT_FDCWD, record.hidden, AT_FDCWD, target, RENAME_EXCHANGE) == 0;
    const int error = errno;
    ::close(lock);
    if (!unfinished) continue;
    if (!exchanged) {
      std::fprintf(stderr, "quillmere-host: cannot put the previous version back from %s: %s\n", record.hidden,
                   std::strerror(error));
      continue;
    }
    ++putBack;
    std::fprintf(stderr,
                 "quillmere-host: the update to %s was interrupted before its host said that it serves; "
                 "the previous version is back at %s\n",
                 record.version, target);
    writeOutcome(record.outcomeFile, record.version,
                 "the swap was interrupted before the new host said that it serves; the previous version was put "
                 "back at the next start");
  }
  ::closedir(listing);
  return putBack;
}

}  // namespace qmz
