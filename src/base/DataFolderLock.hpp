#pragma once

// One host per data folder. Two hosts on one folder would each rewrite the
// paired-device file whole from their own memory, so a device paired through
// one of them would silently vanish at the other's next save; the second
// host is refused instead.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace qmz {

/// The folder is held by another process, or its lock file cannot be used.
class DataFolderLockError : public std::runtime_error {
 public:
  DataFolderLockError(const std::string& message, std::filesystem::path folder, std::optional<pid_t> holder)
      : std::runtime_error(message), folder_(std::move(folder)), holder_(holder) {}

  const std::filesystem::path& folder() const { return folder_; }
  /// The process that holds the folder, when it is known.
  const std::optional<pid_t>& holder() const { return holder_; }

 private:
  std::filesystem::path folder_;  // the data folder asked for
  std::optional<pid_t> holder_;   // the other host's process id, if it wrote one
};

/// An exclusive lock on a data folder, held from construction to
/// destruction: flock(2) on "host.lock" inside the folder, which also holds
/// the holder's process id for the message a second host prints. The kernel
/// drops the lock when the process ends, however it ends, so a lock file left
/// by a crashed host never blocks the next one. The descriptor is not
/// inherited by programs the host starts.
class DataFolderLock {
 public:
  static constexpr const char* fileName = "host.lock";

  /// Creates the folder (0700, like the host's other private folders) when
  /// it is missing and takes the lock without waiting. Throws
  /// DataFolderLockError: "the data folder <folder> is in use by another
  /// host (process <pid>)" when another holder has it, or why the lock file
  /// cannot be opened.
  explicit DataFolderLock(std::filesystem::path folder);
  ~DataFolderLock();

  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;  // the folder held
  int fd_ = -1;                   // the open lock file; closing it releases the lock
};

}  // namespace qmz
