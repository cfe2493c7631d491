#pragma once

// Runs a piece of a test in a child process: for what changes the whole
// process for good (its signal handling, its X connections).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace qmz::testing {

/// Runs `body` in a forked child and returns its exit status (what `body`
/// returned), 128 + the signal when one ended it, or -1 when it was still
/// running after `limit` (it is killed then).
inline int inChild(const std::function<int()>& body, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  if (child < 0) return -1;
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace qmz::testing
