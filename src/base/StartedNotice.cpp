#include "base/StartedNotice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "base/LogText.hpp"

namespace qmz {
namespace {

constexpr const char* kVariable = "QMZ_SWAP_STARTED_FILE";

std::mutex noticeMutex;
std::optional<std::string> noticeFile;  // still to be created

}  // namespace

void takeStartedNoticeFromEnvironment() {
  const char* value = std::getenv(kVariable);
  std::lock_guard lock(noticeMutex);
  if (value != nullptr && *value != '\0') noticeFile = value;
  ::unsetenv(kVariable);
}

void announceServing() {
  std::optional<std::string> file;
  {
    std::lock_guard lock(noticeMutex);
    file.swap(noticeFile);
  }
  if (!file) return;
  // Only ever a new empty file: the name comes from whoever started us.
  const int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno != EEXIST) {
    writeLogLine("[Host] cannot say that the host serves in " + *file + ": " + std::strerror(errno));
    return;
  }
  if (fd < 0) return;
  // On disk before the swap takes it as the word: a power cut must not
  // undo an update whose host had served.
  ::fsync(fd);
  ::close(fd);
  const auto slash = file->rfind('/');
  if (slash == std::string::npos) return;
  const std::string folder = slash == 0 ? std::string("/") : file->substr(0, slash);
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return;
  ::fsync(folderFd);
  ::close(folderFd);
}

}  // namespace qmz
