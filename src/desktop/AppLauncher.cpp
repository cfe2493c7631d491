#include "desktop/AppLauncher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/ChildSpawn.hpp"
#include "base/ThreadName.hpp"
#include "desktop/AppCatalogue.hpp"

namespace qmz {

namespace {

/// Reaps the applications we started, whenever they end. One thread waits
/// on a process descriptor per child (and an event descriptor that announces
/// new children and the stop). The thread ends with the host's stop; the
/// applications are the user's and go on, and once the host has exited the
/// system reaps them.
class ChildReaper {
 public:
  static ChildReaper& shared() {
    static ChildReaper* reaper = new ChildReaper();  // never destroyed: used until the process ends
    return *reaper;
  }

  void adopt(pid_t pid) {
    int fd = -1;
#ifdef SYS_pidfd_open
    fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    std::shared_ptr<Watch> watch;
    {
      std::lock_guard lock(mutex_);
      if (!current_ && fd >= 0) {
        const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake >= 0) {
          current_ = std::make_shared<Watch>(wake);
          current_->thread = std::thread([this, started = current_] { run(*started); });
        }
      }
      watch = current_;
      // Without process descriptors nothing waits: the child stays a zombie
      // until the host ends, rather than holding a thread the stop cannot end.
      if (watch && fd >= 0) watch->incoming.push_back({pid, fd});
    }
    if (!watch) {
      if (fd >= 0) ::close(fd);
      return;
    }
    wake(*watch);
  }

  void stop() {
    std::shared_ptr<Watch> watch;
    {
      std::lock_guard lock(mutex_);
      watch = std::move(current_);
      if (watch) watch->stopRequested = true;
    }
    if (!watch) return;
    wake(*watch);
    watch->thread.join();
  }

 private:
  struct Child {
    pid_t pid;
    int fd;  // readable once the child has ended
  };
  /// One waiting thread and what it is told.
  struct Watch {
    explicit Watch(int wakeFd) : wake(wakeFd) {}
    ~Watch() { ::close(wake); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    const int wake;                // announces new children and the stop
    std::thread thread;            // joined by the stop
    std::vector<Child> incoming;   // guarded by mutex_: adopted, not yet watched
    bool stopRequested = false;    // guarded by mutex_
  };

  static void wake(const Watch& watch) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(watch.wake, &one, sizeof one);
  }

  void run(Watch& watch) {
    setCurrentThreadName("qmz.reaper");
    std::vector<Child> children;
    for (;;) {
      std::vector<pollfd> waits{{watch.wake, POLLIN, 0}};
      for (const auto& child : children) waits.push_back({child.fd, POLLIN, 0});
      if (::poll(waits.data(), waits.size(), -1) < 0) continue;
      if (waits[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto read = ::read(watch.wake, &count, sizeof count);
        std::lock_guard lock(mutex_);
        children.insert(children.end(), watch.incoming.begin(), watch.incoming.end());
        watch.incoming.clear();
        if (watch.stopRequested) break;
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
    for (const auto& child : children) {
      if (child.fd >= 0) ::close(child.fd);
    }
  }

  std::mutex mutex_;                // guards current_ and each watch's told state
  std::shared_ptr<Watch> current_;  // the thread that takes new children, while one runs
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

void stopReapingApplications() { ChildReaper::shared().stop(); }

}  // namespace qmz
