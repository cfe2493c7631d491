#include "base/DataFolderLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/PrivateFiles.hpp"

namespace qmz {

namespace fs = std::filesystem;

namespace {

/// The process id the holder wrote into the lock file, when it reads as one.
std::optional<pid_t> recordedHolder(int fd) {
  char text[32];
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  const char* end = text + n;
  while (end > text && (end[-1] == '\n' || end[-1] == ' ')) --end;
  pid_t pid = 0;
  const auto [next, error] = std::from_chars(text, end, pid);
  if (error != std::errc() || next != end || pid <= 0) return std::nullopt;
  return pid;
}

/// The folder as a person would write it: "/home/kim/./D/" is "/home/kim/D".
std::string shownFolder(const fs::path& folder) {
  fs::path shown = folder.lexically_normal();
  if (!shown.has_filename() && shown.has_relative_path()) shown = shown.parent_path();
  return shown.string();
}

}  // namespace

DataFolderLock::DataFolderLock(fs::path folder) : folder_(std::move(folder)) {
  auto failure = [this](const std::string& what, int error) {
    return DataFolderLockError("cannot lock the data folder " + shownFolder(folder_) + ": " + what + ": " +
                                   std::strerror(error),
                               folder_, std::nullopt);
  };
  try {
    createPrivateDirectories(folder_);
  } catch (const FileError& e) {
    throw DataFolderLockError(std::string("cannot lock the data folder: ") + e.what(), folder_, std::nullopt);
  }
  const fs::path file = folder_ / fileName;
  // Not through a link: the folder is the user's own, a link there is not ours.
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throw failure("cannot open " + file.string(), errno);
  int locked;
  do {
    locked = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    const std::optional<pid_t> holder = error == EWOULDBLOCK ? recordedHolder(fd_) : std::nullopt;
    ::close(fd_);
    fd_ = -1;
    if (error != EWOULDBLOCK) throw failure("cannot lock " + file.string(), error);
    std::string message = "the data folder " + shownFolder(folder_) + " is in use by another host";
    if (holder) message += " (process " + std::to_string(*holder) + ")";
    throw DataFolderLockError(message, folder_, holder);
  }
  // Ours now: replace whatever an earlier holder left with our own id. A
  // failure here only costs the next host's message the id.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd_, pid.data(), pid.size(), 0);
  }
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qmz
