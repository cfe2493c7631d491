#include "desktop/ProcessWaits.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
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

/// True when the call a sleeping thread is in (its /proc `syscall` line:
/// the number, then the arguments) can only be a wait for input from
/// several places: select, epoll, or poll on more than one descriptor. A
/// poll on a single descriptor is also how an X client's library waits for
/// the reply to a request (the keyboard map it fetches for the key it is
/// reading): the process looks idle while the key is still unread.
bool waitsForInputOnly(const std::string& call) {
  char* end = nullptr;
  const long number = std::strtol(call.c_str(), &end, 10);
  if (end == call.c_str()) return false;  // "running", or unreadable
  // poll(fds, count, …), ppoll(fds, count, …): the second argument.
  std::strtoul(end, &end, 16);
  const unsigned long descriptors = std::strtoul(end, nullptr, 16);
  switch (number) {
#ifdef SYS_select
    case SYS_select:
#endif
#ifdef SYS_epoll_wait
    case SYS_epoll_wait:
#endif
#ifdef SYS_epoll_pwait2
    case SYS_epoll_pwait2:
#endif
    case SYS_pselect6:
    case SYS_epoll_pwait:
      return true;
#ifdef SYS_poll
    case SYS_poll:
#endif
    case SYS_ppoll:
    // A poll woken by a signal (a stop and its end) goes on under this
    // number, its arguments as they were.
    case SYS_restart_syscall:
      return descriptors > 1;
    default:
      return false;
  }
}

/// One thread looked at across the reading of its wait: its state and
/// switches before, its wait channel and call, and whether it stayed so
/// without a switch meanwhile (else what was read may be of another moment).
struct SteadyLook {
  ThreadLook thread;
  std::string channel;
  std::string call;
  bool steady = false;
};

SteadyLook lookSteadily(const std::string& task) {
  SteadyLook look{lookAt(task)};
  look.channel = readSmall(task + "/wchan");
  look.call = readSmall(task + "/syscall");
  const ThreadLook after = lookAt(task);
  look.steady = after.state == look.thread.state && after.switches == look.thread.switches;
  return look;
}

bool ended(char state) { return state == 'Z' || state == 'X' || state == 0; }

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
  bool busy = false, waiting = false, living = false;
  long long switches = 0;
  forEachThread(pid, [&](const std::string& task) {
    const SteadyLook look = lookSteadily(task);
    if (ended(look.thread.state)) return true;
    living = true;
    if (look.thread.state != 'S' || look.thread.switches < 0 || !look.steady) {
      busy = true;
      return false;
    }
    waiting = waiting || (waitsForInput(look.channel) && waitsForInputOnly(look.call));
    switches += look.thread.switches;
    return true;
  });
  // A process whose threads all ended (a zombie not reaped yet) reads nothing more.
  if (!living) return {};
  return {!busy && waiting ? ProcessActivity::waitingForInput : ProcessActivity::busy, switches};
}

ProcessWaitsVisibility processWaitsVisibility(long pid, std::chrono::milliseconds within) {
  if (pid <= 0) return ProcessWaitsVisibility::hidden;
  // A thread's wait channel reads "0" while it runs, and also while it is
  // on its way to sleep but still queued for a processor (its state already
  // says asleep): on a loaded machine either may last a long while. Only a
  // channel seen, or a call the system will not show (no right to look),
  // tells; a "0" asks for another look.
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    std::optional<bool> seen;
    const bool found = forEachThread(pid, [&](const std::string& task) {
      const SteadyLook look = lookSteadily(task);
      if (ended(look.thread.state) || look.thread.state == 'R' || look.thread.switches < 0) return true;
      if (look.call.empty()) {
        seen = false;
        return false;
      }
      if (!look.steady || look.channel.empty() || look.channel == "0") return true;  // woke meanwhile, or running
      seen = true;
      return false;
    });
    if (!found) return ProcessWaitsVisibility::hidden;  // gone: there is nothing to see
    if (seen) return *seen ? ProcessWaitsVisibility::visible : ProcessWaitsVisibility::hidden;
    if (std::chrono::steady_clock::now() >= deadline) return ProcessWaitsVisibility::unknown;
    ::usleep(2000);
  }
}

}  // namespace qmz
