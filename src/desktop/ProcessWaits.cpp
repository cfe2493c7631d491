#include "desktop/ProcessWaits.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace qmz {

namespace {

/// The whole of a small /proc file; empty when it cannot be read.
std::string readSmall(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[2048];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

struct ThreadLook {
  char state = 0;  // 0: unreadable
  long long switches = -1;
};

/// The state letter and the context switches so far of one thread.
ThreadLook lookAt(const std::string& task) {
  const std::string status = readSmall(task + "/status");
  ThreadLook look;
  if (const auto at = status.find("\nState:\t"); at != std::string::npos && at + 8 < status.size()) {
    look.state = status[at + 8];
  }
  long long switches = 0;
  for (const char* field : {"\nvoluntary_ctxt_switches:\t", "\nnonvoluntary_ctxt_switches:\t"}) {
    const auto at = status.find(field);
    if (at == std::string::npos) return look;
    switches += std::strtoll(status.c_str() + at + std::strlen(field), nullptr, 10);
  }
  look.switches = switches;
  return look;
}

/// True for the kernel functions a thread sleeps in while it waits for a
/// descriptor to become readable.
bool waitsForInput(const std::string& channel) {
  return channel.find("poll") != std::string::npos || channel.find("select") != std::string::npos;
}

template <typename Visit>
bool forEachThread(long pid, Visit visit) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool any = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    any = true;
    if (!visit(tasks + "/" + entry->d_name)) break;
  }
  ::closedir(dir);
  return any;
}

}  // namespace

ProcessLook lookAtProcess(long pid) {
  if (pid <= 0) return {};
  bool busy = false, waiting = false;
  long long switches = 0;
  const bool found = forEachThread(pid, [&](const std::string& task) {
    const ThreadLook before = lookAt(task);
    if (before.state == 'Z' || before.state == 'X' || before.state == 0) return true;  // ended
    if (before.state != 'S' || before.switches < 0) {
      busy = true;
      return false;
    }
    const std::string channel = readSmall(task + "/wchan");
    const ThreadLook after = lookAt(task);
    if (after.state != 'S' || after.switches != before.switches) {
      busy = true;
      return false;
    }
    waiting = waiting || waitsForInput(channel);
    switches += after.switches;
    return true;
  });
  if (!found) return {};
  return {!busy && waiting ? ProcessActivity::waitingForInput : ProcessActivity::busy, switches};
}

bool processWaitsVisible(long pid) {
  if (pid <= 0) return false;
  // A hidden wait channel reads "0" whatever the thread does; a visible one
  // too while the thread runs: a few looks find a busy process asleep.
  for (int look = 0; look < 20; ++look) {
    bool visible = false;
    const bool found = forEachThread(pid, [&](const std::string& task) {
      const std::string channel = readSmall(task + "/wchan");
      visible = !channel.empty() && channel != "0";
      return !visible;
    });
    if (!found) return false;
    if (visible) return true;
    ::usleep(2000);
  }
  return false;
}

}  // namespace qmz
