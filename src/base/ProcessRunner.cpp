#include "base/ProcessRunner.hpp"

#include "base/ChildSpawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>

namespace qmz {
namespace {

using SteadyClock = std::chrono::steady_clock;

/// Closes a descriptor once, on every path.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;  // the owned descriptor, or -1
};

/// A descriptor that becomes readable when the process ends, where the kernel
/// offers one; without it the wait falls back to short polls.
int openProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

int millisecondsUntil(SteadyClock::time_point deadline, bool pollingForExit) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  left = std::max<long long>(left, 0);
  if (pollingForExit) left = std::min<long long>(left, 20);
  return static_cast<int>(std::min<long long>(left, 60'000));
}

/// Starts the child; returns 0 and sets `pid`, or the error number of the
/// failed start.
int startChild(const std::string& executable, const std::vector<std::string>& arguments,
               int outputWriteEnd, bool standardErrorToOutput, pid_t& pid) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // A process group of its own, so a kill reaches everything the program
  // started.
  ChildSpawnOptions spawnOptions;
  spawnOptions.grouping = ChildSpawnOptions::Grouping::newProcessGroup;
  spawnOptions.standardOutput = outputWriteEnd;
  spawnOptions.standardErrorToOutput = standardErrorToOutput;
  return spawnChild(executable.c_str(), argv.data(), spawnOptions, pid);
}

/// Waits for `pid` without a limit, retrying interrupted waits.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

bool ProcessRunner::isExecutableFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

ProcessRun ProcessRunner::run(const std::string& executable, const std::vector<std::string>& arguments,
                              const Options& options) {
  ProcessRun result;
  const auto deadline = SteadyClock::now() + options.timeout;
  if (options.stop.stop_requested()) {
    result.outcome = ProcessRun::Outcome::stopped;
    return result;
  }
  // Wakes the wait below when the caller's stop is requested.
  FileDescriptor stopped(options.stop.stop_possible() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1);
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (stopped) {
    onStop.emplace(options.stop, std::function<void()>([fd = stopped.get()] {
                     const std::uint64_t one = 1;
                     [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
                   }));
  }

  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    result.startError = errno;
    return result;
  }
  FileDescriptor output(pipeEnds[0]);
  FileDescriptor outputWriteEnd(pipeEnds[1]);

  pid_t pid = -1;
  result.startError =
      startChild(executable, arguments, outputWriteEnd.get(), options.standardErrorToOutput, pid);
  outputWriteEnd.reset();
  if (result.startError != 0) return result;
  ::fcntl(output.get(), F_SETFL, ::fcntl(output.get(), F_GETFL) | O_NONBLOCK);
  FileDescriptor processHandle(openProcessDescriptor(pid));

  // The child is only reaped at the very end: until then its PID, and so
  // its process group's ID, cannot be reused, so killing the group can never
  // hit an unrelated process.
  bool exited = false;
  bool outputClosed = false;
  bool tooLarge = false;
  bool stopRequested = false;
  char buffer[65536];

  while (!outputClosed || !exited) {
    if (SteadyClock::now() >= deadline) break;
    if (options.stop.stop_requested()) {
      stopRequested = true;
      break;
    }

    pollfd fds[3];
    nfds_t count = 0;
    if (!outputClosed) fds[count++] = {output.get(), POLLIN, 0};
    const bool watchExit = !exited && processHandle;
    if (watchExit) fds[count++] = {processHandle.get(), POLLIN, 0};
    if (stopped) fds[count++] = {stopped.get(), POLLIN, 0};
    const bool pollingForExit = !exited && !processHandle;

    int ready = ::poll(fds, count, millisecondsUntil(deadline, pollingForExit));
    if (ready < 0 && errno != EINTR) break;

    if (!outputClosed) {
      for (;;) {
        ssize_t n = ::read(output.get(), buffer, sizeof buffer);
        if (n > 0) {
          if (result.standardOutput.size() + static_cast<std::size_t>(n) > options.maxOutputBytes) {
            tooLarge = true;
            break;
          }
          result.standardOutput.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0) outputClosed = true;
        if (n < 0 && errno == EINTR) continue;
        break;  // EAGAIN: nothing more for now
      }
      if (tooLarge) break;
    }

    if (!exited) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        exited = true;
      }
    }
  }

  const bool finished = exited && outputClosed && !tooLarge && !stopRequested;
  if (!finished) {
    // Still running, writing too much, stopped by the caller, or something
    // it started still holds the output open: end the whole process group.
    ::kill(-pid, SIGKILL);
  }
  const int status = reap(pid);
  if (!finished) {
    result.outcome = tooLarge        ? ProcessRun::Outcome::outputTooLarge
                     : stopRequested ? ProcessRun::Outcome::stopped
                                     : ProcessRun::Outcome::timedOut;
    return result;
  }

  if (WIFEXITED(status)) {
    result.outcome = ProcessRun::Outcome::exited;
    result.exitCode = WEXITSTATUS(status);
  } else {
    result.outcome = ProcessRun::Outcome::signalled;
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace qmz
