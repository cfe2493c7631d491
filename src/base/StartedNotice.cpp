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
  if (fd >= 0) ::close(fd);
}

}  // namespace qmz
