#pragma once

// A program started by a test (a desktop program such as xmessage, a
// browser or a scripted peer): its own process group, its standard output
// readable line by line, its standard input written line by line where
// asked, and its group ended by its process id when the test is done with
// it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/ChildSpawn.hpp"

namespace qmz::testing {

struct ChildProgramOptions {
  bool input = false;       // standard input on a pipe for `writeLine`; else /dev/null
  int endSignal = SIGKILL;  // sent to its group at the end (SIGTERM lets a browser end its helpers)
};

class ChildProgram {
 public:
  /// Starts `arguments[0]`, looked up in PATH; `whyNot()` is empty once it
  /// started.
  explicit ChildProgram(std::vector<std::string> arguments, ChildProgramOptions options = {})
      : arguments_(std::move(arguments)), endSignal_(options.endSignal) {
    const std::string lookup = "command -v '" + arguments_.at(0) + "' >/dev/null 2>&1";
    if (std::system(lookup.c_str()) != 0) {
      whyNot_ = arguments_[0] + " is not installed";
      return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      whyNot_ = "no pipe";
      return;
    }
    read_ = fds[0];
    int input[2] = {-1, -1};
    if (options.input && ::pipe2(input, O_CLOEXEC) != 0) {
      ::close(fds[1]);
      whyNot_ = "no pipe";
      return;
    }
    write_ = input[1];
    std::vector<char*> argv;
    for (auto& argument : arguments_) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ChildSpawnOptions spawn;
    spawn.grouping = ChildSpawnOptions::Grouping::newProcessGroup;
    spawn.standardInput = input[0];
    spawn.standardOutput = fds[1];
    spawn.searchPath = true;
    if (spawnChild(arguments_[0].c_str(), argv.data(), spawn, pid_) != 0) {
      pid_ = -1;
      whyNot_ = arguments_[0] + " could not be started";
    }
    ::close(fds[1]);
    if (input[0] >= 0) ::close(input[0]);
  }
  ~ChildProgram() {
    if (write_ >= 0) ::close(write_);
    if (pid_ > 0) {
      ::kill(-pid_, endSignal_);
      ::waitpid(pid_, nullptr, 0);
    }
    if (read_ >= 0) ::close(read_);
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  const std::string& whyNot() const { return whyNot_; }

  /// Writes `line` and a line feed to the program's standard input (asked
  /// for with `input`); false when it could not be written whole.
  bool writeLine(const std::string& line) {
    const std::string text = line + "\n";
    return write_ >= 0 && ::write(write_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  /// The next line the program writes (without its line feed); nothing
  /// when it closes its output or writes none within `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (read_ < 0 || left.count() <= 0) return std::nullopt;
      pollfd ready{read_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[512];
      const ssize_t got = ::read(read_, buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  /// Waits up to `timeout` for the program to end; its exit status, or
  /// nothing when it still runs (or ended by a signal).
  std::optional<int> awaitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
      if (ended == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      ::usleep(10000);
    }
    return std::nullopt;
  }

 private:
  std::vector<std::string> arguments_;
  int endSignal_;
  pid_t pid_ = -1;
  int read_ = -1;   // its standard output
  int write_ = -1;  // its standard input, when asked for
  std::string pending_;
  std::string whyNot_;
};

}  // namespace qmz::testing
