#include "updater/SwapRecord.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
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

/// Syncs the folder that holds `path`, so that an entry created or renamed
/// there outlives a power cut.
void syncFolderOf(const char* path) {
  char folder[PATH_MAX];
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return;
  const auto length = slash == path ? std::size_t{1} : static_cast<std::size_t>(slash - path);
  if (length >= sizeof folder) return;
  std::memcpy(folder, path, length);
  folder[length] = '\0';
  const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

/// Adds "<version>\n<reason>\n" to `file` in one rename, synced to disk.
/// The failures of other releases already there stay: the next start shows
/// them all; this release's own earlier word gives way.
void writeOutcome(const char* file, const char* version, const char* reason) {
  if (file[0] == '\0') return;
  char earlier[8192];
  char text[sizeof earlier + PATH_MAX + 512];
  std::size_t length = 0;
  if (readSmallFile(file, earlier, sizeof earlier) > 0) {
    const char* at = earlier;
    char entryVersion[256];
    char entryReason[PATH_MAX + 512];
    while (nextLine(&at, entryVersion, sizeof entryVersion) && nextLine(&at, entryReason, sizeof entryReason)) {
      if (entryVersion[0] == '\0' || std::strcmp(entryVersion, version) == 0) continue;
      const int added = std::snprintf(text + length, sizeof text - length, "%s\n%s\n", entryVersion, entryReason);
      if (added < 0 || static_cast<std::size_t>(added) >= sizeof text - length) break;
      length += static_cast<std::size_t>(added);
    }
  }
  const int added = std::snprintf(text + length, sizeof text - length, "%s\n%s\n", version, reason);
  if (added < 0 || static_cast<std::size_t>(added) >= sizeof text - length) return;
  length += static_cast<std::size_t>(added);
  char partial[PATH_MAX];
  if (std::snprintf(partial, sizeof partial, "%s.partial.%ld", file, static_cast<long>(::getpid())) >=
      static_cast<int>(sizeof partial)) {
    return;
  }
  const int fd = ::open(partial, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = ::write(fd, text, length) == static_cast<ssize_t>(length) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(partial, file) != 0) {
    ::unlink(partial);
    return;
  }
  syncFolderOf(file);
}

/// Pauses for `milliseconds`.
void sleepFor(long milliseconds) {
  timespec wait{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

/// Waits up to `milliseconds` for process `pid`, started at `startTime`, to
/// end; true once it has.
bool waitForEnd(long pid, unsigned long long startTime, long milliseconds) {
  for (long waited = 0;; waited += 50) {
    if (processStartTime(pid) != startTime) return true;
    if (waited >= milliseconds) return false;
    sleepFor(50);
  }
}

/// Stops the new host a killed swap started, when that very process still
/// runs (a process number may have been given to another since): SIGTERM to
/// its process group (it leads one), SIGKILL after 10 s.
void stopRecordedHost(const SwapRecord& record) {
  if (record.hostPid <= 1 || record.hostStartTime == 0 || processStartTime(record.hostPid) != record.hostStartTime) {
    return;
  }
  const auto pid = static_cast<pid_t>(record.hostPid);
  std::fprintf(stderr, "quillmere-host: stopping the host of the interrupted update to %s (process %ld)\n",
               record.version, record.hostPid);
  if (::kill(-pid, SIGTERM) != 0) ::kill(pid, SIGTERM);
  if (waitForEnd(record.hostPid, record.hostStartTime, 10000)) return;
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  waitForEnd(record.hostPid, record.hostStartTime, 5000);
}

/// Reads the record of swap `pid` and tells whether it is one whose old
/// bundle must go back; for a record that cannot be read beside a hidden
/// bundle, says so.
bool needsPutBack(const char* target, long pid, SwapRecord& record) {
  if (!readSwapRecord(target, pid, record)) return false;
  if (!record.readable) {
    struct stat info {};
    if (::lstat(record.hidden, &info) == 0) {
      std::fprintf(stderr,
                   "quillmere-host: the record of an interrupted update beside %s cannot be read, so it is not known "
                   "whether %s holds the previous version; it is kept, and neither removed nor put back\n",
                   target, record.hidden);
    }
    return false;
  }
  return record.keepsOldBundle && !record.served;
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
  struct stat info {};
  if (::lstat(path, &info) != 0) return false;
  // From here there is a record; anything but a whole, well-formed file is
  // one that cannot be read.
  if (!S_ISREG(info.st_mode)) return true;
  char text[3 * PATH_MAX + 512];
  const long length = readSmallFile(path, text, sizeof text);
  if (length <= 0 || length + 1 >= static_cast<long>(sizeof text) || text[length - 1] != '\n') return true;
  const char* at = text;
  char inodes[64];
  char host[64] = {};
  if (!nextLine(&at, inodes, sizeof inodes) || !nextLine(&at, record.startedFile, sizeof record.startedFile) ||
      !nextLine(&at, record.outcomeFile, sizeof record.outcomeFile) ||
      !nextLine(&at, record.version, sizeof record.version) || record.startedFile[0] != '/' ||
      (*at != '\0' && !nextLine(&at, host, sizeof host)) || *at != '\0') {
    return true;
  }
  char* end = nullptr;
  if (inodes[0] < '0' || inodes[0] > '9') return true;
  const unsigned long long oldInode = std::strtoull(inodes, &end, 10);
  if (*end != ' ' || end[1] < '0' || end[1] > '9') return true;
  const char* second = end + 1;
  const unsigned long long newInode = std::strtoull(second, &end, 10);
  if (*end != '\0') return true;
  if (host[0] != '\0') {
    if (host[0] < '0' || host[0] > '9') return true;
    record.hostPid = std::strtol(host, &end, 10);
    if (*end != ' ' || end[1] < '0' || end[1] > '9') return true;
    const char* started = end + 1;
    record.hostStartTime = std::strtoull(started, &end, 10);
    if (*end != '\0') return true;
  }
  record.readable = true;
  unsigned long long hiddenNow = 0;
  unsigned long long targetNow = 0;
  record.keepsOldBundle = inodeOf(record.hidden, hiddenNow) && inodeOf(target, targetNow) &&
                          hiddenNow == oldInode && targetNow == newInode && oldInode != newInode;
  record.served = ::lstat(record.startedFile, &info) == 0;
  return true;
}

unsigned long long processStartTime(long pid) {
  if (pid <= 0) return 0;
  char path[64];
  char text[4096];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  if (readSmallFile(path, text, sizeof text) <= 0) return 0;
  // The fields follow the last ") ": the command name may hold either.
  const char* close = nullptr;
  for (const char* at = std::strstr(text, ") "); at != nullptr; at = std::strstr(at + 1, ") ")) close = at;
  if (close == nullptr) return 0;
  const char* field = close + 2;  // the state, field 3
  if (*field == 'Z' || *field == 'X' || *field == 'x' || *field == '\0') return 0;
  for (int number = 3; number < 22; ++number) {
    field = std::strchr(field, ' ');
    if (field == nullptr) return 0;
    ++field;
  }
  return std::strtoull(field, nullptr, 10);
}

bool bundleInUse(const char* bundle, long ignoredPid) {
  char programs[PATH_MAX];
  if (std::snprintf(programs, sizeof programs, "%s/Contents/MacOS", bundle) >= static_cast<int>(sizeof programs)) {
    return false;
  }
  struct Program {
    dev_t device;
    ino_t inode;
  };
  Program found[64];
  int count = 0;
  DIR* folder = ::opendir(programs);
  if (folder == nullptr) return false;
  for (const dirent* entry = ::readdir(folder); entry != nullptr && count < 64; entry = ::readdir(folder)) {
    struct stat info {};
    if (::fstatat(::dirfd(folder), entry->d_name, &info, 0) == 0 && S_ISREG(info.st_mode)) {
      found[count++] = Program{info.st_dev, info.st_ino};
    }
  }
  ::closedir(folder);
  if (count == 0) return false;
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return false;
  bool inUse = false;
  for (const dirent* entry = ::readdir(processes); entry != nullptr && !inUse; entry = ::readdir(processes)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || std::strlen(entry->d_name) > 20) continue;
    if (ignoredPid > 0 && std::strtol(entry->d_name, nullptr, 10) == ignoredPid) continue;
    char exe[sizeof "/proc//exe" + 20];
    std::snprintf(exe, sizeof exe, "/proc/%.20s/exe", entry->d_name);
    struct stat info {};
    if (::stat(exe, &info) != 0) continue;
    for (int i = 0; i < count && !inUse; ++i) inUse = found[i].device == info.st_dev && found[i].inode == info.st_ino;
  }
  ::closedir(processes);
  return inUse;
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

namespace {

/// Calls `visit(pid, folder descriptor, record's name)` for each record of
/// a swap of `target` beside it; stops when it returns false.
template <typename Visit>
void forEachRecord(const char* target, Visit visit) {
  char folder[PATH_MAX];
  const char* name = nullptr;
  if (!splitTarget(target, folder, &name)) return;
  char prefix[PATH_MAX];
  if (std::snprintf(prefix, sizeof prefix, ".%s%s", name, kRecordInfix) >= static_cast<int>(sizeof prefix)) return;
  const std::size_t prefixLength = std::strlen(prefix);
  DIR* listing = ::opendir(folder);
  if (listing == nullptr) return;
  for (const dirent* entry = ::readdir(listing); entry != nullptr; entry = ::readdir(listing)) {
    const char* digits = entry->d_name + prefixLength;
    if (std::strncmp(entry->d_name, prefix, prefixLength) != 0 || *digits == '\0' ||
        std::strspn(digits, "0123456789") != std::strlen(digits) || std::strlen(digits) > 9) {
      continue;
    }
    if (!visit(std::strtol(digits, nullptr, 10), ::dirfd(listing), entry->d_name)) break;
  }
  ::closedir(listing);
}

}  // namespace

int holdBundleForRun(const char* bundle, long waitMilliseconds) {
  // A few rounds at most: each one means a swap exchanged the folder while
  // this start waited for it.
  for (int round = 0; round < 8; ++round) {
    const int fd = ::open(bundle, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -1;
    long waited = 0;
    while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= waitMilliseconds) {
        ::close(fd);
        return -1;
      }
      sleepFor(20);
      waited += 20;
    }
    struct stat held {};
    struct stat now {};
    if (::fstat(fd, &held) == 0 && ::stat(bundle, &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino) {
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

int exchangeUnlessRunning(const char* staged, const char* target) {
  const int fd = ::open(target, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return EBUSY;
  }
  // A program started straight from the bundle, not through the command
  // users run, holds nothing; it still runs from it.
  int result = 0;
  if (bundleInUse(target, static_cast<long>(::getpid()))) {
    result = EBUSY;
  } else if (::renameat2(AT_FDCWD, staged, AT_FDCWD, target, RENAME_EXCHANGE) != 0) {
    result = errno;
  }
  if (fd >= 0) ::close(fd);
  return result;
}

namespace {

/// One visit of every record; how many bundles it put back.
int putBackOnce(const char* target) {
  int putBack = 0;
  forEachRecord(target, [&](long pid, int folder, const char* recordName) {
    if (swapScriptRunning(pid, target)) return true;
    // Two starts at once: the second finds the bundles exchanged back.
    const int lock = ::openat(folder, recordName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    SwapRecord record;
    if (needsPutBack(target, pid, record)) {
      // Its host may still be starting, or hang: it holds the data folder,
      // and would serve from the hidden name. Should it say that it serves
      // meanwhile, the update is finished after all.
      stopRecordedHost(record);
      if (needsPutBack(target, pid, record)) {
        // The failure is on record before anything changes: a kill from
        // here on leaves the release held back.
        writeOutcome(record.outcomeFile, record.version,
                     "the swap was interrupted before the new host said that it serves; the previous version was "
                     "put back at the next start");
        if (::renameat2(AT_FDCWD, record.hidden, AT_FDCWD, target, RENAME_EXCHANGE) == 0) {
          syncFolderOf(target);
          ++putBack;
          std::fprintf(stderr,
                       "quillmere-host: the update to %s was interrupted before its host said that it serves; "
                       "the previous version is back at %s\n",
                       record.version, target);
        } else {
          const int error = errno;
          char reason[PATH_MAX + 256];
          std::snprintf(reason, sizeof reason,
                        "the swap was interrupted before the new host said that it serves, and the previous version "
                        "cannot be put back from %s: %s",
                        record.hidden, std::strerror(error));
          writeOutcome(record.outcomeFile, record.version, reason);
          std::fprintf(stderr, "quillmere-host: cannot put the previous version back from %s: %s\n", record.hidden,
                       std::strerror(error));
        }
      }
    }
    if (lock >= 0) ::close(lock);
    return true;
  });
  return putBack;
}

}  // namespace

int putBackUnfinishedSwaps(const char* target) {
  // Only the newest unfinished swap's new bundle is at the target; putting
  // its old bundle back may put the new bundle of the swap before it there,
  // in whatever order the folder lists their records.
  int putBack = 0;
  for (int round = 0; round < 64; ++round) {
    const int now = putBackOnce(target);
    if (now == 0) break;
    putBack += now;
  }
  return putBack;
}

const char* startedFileOfRunningSwap(const char* target, char* buffer, unsigned long size) {
  const char* found = nullptr;
  forEachRecord(target, [&](long pid, int, const char*) {
    SwapRecord record;
    if (!swapScriptRunning(pid, target) || !readSwapRecord(target, pid, record) || !record.readable ||
        !record.keepsOldBundle || record.served || std::strlen(record.startedFile) >= size) {
      return true;
    }
    std::memcpy(buffer, record.startedFile, std::strlen(record.startedFile) + 1);
    found = buffer;
    return false;
  });
  return found;
}

}  // namespace qmz
