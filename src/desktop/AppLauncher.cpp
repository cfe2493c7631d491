#include "desktop/AppLauncher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "base/ChildSpawn.hpp"
#include "base/ThreadName.hpp"
#include "desktop/AppCatalogue.hpp"

namespace qmz {

namespace {

/// Reaps the applications we started, whenever they end. One thread waits
/// on a process descriptor per child (and an event descriptor that announces
/// new children); it lives as long as the process.
class ChildReaper {
 public:
  static ChildReaper& shared() {
    static ChildReaper* reaper = new ChildReaper();  // never destroyed: its thread may still wait at exit
    return *reaper;
  }

  void adopt(pid_t pid) {
    int fd = -1;
#ifdef SYS_pidfd_open
    fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
    if (fd < 0 || wake_ < 0) {
      if (fd >= 0) ::close(fd);
      // Without process descriptors a thread of its own waits for this child.
      std::thread([pid] {
        setCurrentThreadName("qmz.reaper");
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back({pid, fd});
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
  }

 private:
  struct Child {
    pid_t pid;
    int fd;  // readable once the child has ended
  };

  ChildReaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_ >= 0) std::thread([this] { run(); }).detach();
  }

  void run() {
    setCurrentThreadName("qmz.reaper");
    std::vector<Child> children;
    for (;;) {
      std::vector<pollfd> waits{{wake_, POLLIN, 0}};
      for (const auto& child : children) waits.push_back({child.fd, POLLIN, 0});
      if (::poll(waits.data(), waits.size(), -1) < 0) continue;
      if (waits[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto read = ::read(wake_, &count, sizeof count);
        std::lock_guard lock(mutex_);
        children.insert(children.end(), incoming_.begin(), incoming_.end());
        incoming_.clear();
      }
      for (std::size_t i = 1; i < waits.size(); ++i) {
        if (waits[i].revents == 0) continue;
        const Child& child = children[i - 1];
        int status = 0;
        if (::waitpid(child.pid, &status, WNOHANG) != 0) {
          ::close(child.fd);
          children[i - 1].fd = -1;
        }
      }
      std::erase_if(children, [](const Child& child) { return child.fd < 0; });
    }
  }

  const int wake_;              // announces new children to the thread
  std::mutex mutex_;            // guards incoming_
  std::vector<Child> incoming_;  // adopted, not yet watched
};

}  // namespace

int launchApplication(const std::vector<std::string>& arguments, const std::optional<std::string>& workingFolder) {
  if (arguments.empty()) throw AppCatalogueError("the application has no command line");
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // A session of its own, apart from the host's terminal and process group;
  // its output goes nowhere.
  ChildSpawnOptions options;
  options.standardErrorToOutput = true;
  options.workingFolder = workingFolder;
  options.searchPath = true;
  pid_t pid = -1;
  const int rc = spawnChild(argv[0], argv.data(), options, pid);
  if (rc != 0) throw AppCatalogueError(std::string("cannot start ") + arguments[0] + ": " + std::strerror(rc));
  ChildReaper::shared().adopt(pid);
  return pid;
}

}  // namespace qmz
