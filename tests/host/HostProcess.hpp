#pragma once

// One run of the quillmere-host program for the tests, its standard output
// and standard error in files of the test's folder.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/TempFolder.hpp"

namespace qmz::testing {

/// One run of the program, its output in files.
class HostProcess {
 public:
  struct Extras {
    std::vector<std::string> environment;  // more NAME=value entries
    std::optional<rlim_t> softFileLimit;   // the soft descriptor limit it starts with
  };

  HostProcess(const std::filesystem::path& folder, std::vector<std::string> arguments, const std::string& name,
              Extras extras = {})
      : out_(folder / (name + ".out")), err_(folder / (name + ".err")) {
    const std::string program = QMZ_HOST_PROGRAM;
    const std::string bus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (folder / "no-bus").string();
    const std::string home = "HOME=" + folder.string();
    // Emptied here, before the constructor returns: a name used again must
    // not show the earlier program's lines to the next awaitOutput.
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (auto& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      // No X server unless the extras name one, no system bus, a home of its
      // own: nothing leaves the test.
      std::vector<char*> envp{const_cast<char*>(bus.c_str()), const_cast<char*>(home.c_str()),
                              const_cast<char*>("PATH=/usr/bin:/bin")};
      for (auto& entry : extras.environment) envp.push_back(entry.data());
      envp.push_back(nullptr);
      if (extras.softFileLimit) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = *extras.softFileLimit;
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
  }
  ~HostProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string output() const { return testing::readFile(out_); }
  std::string errors() const { return testing::readFile(err_); }

  /// Waits (up to `timeout`) until standard output holds `text` or the program ended.
  bool awaitOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    for (auto i = timeout / kPoll; i > 0; --i) {
      if (output().find(text) != std::string::npos) return true;
      if (exited()) return false;
      std::this_thread::sleep_for(kPoll);
    }
    return false;
  }
  bool exited() {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }
  /// The exit status after waiting up to `timeout`; -1 when it did not end.
  int awaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    for (auto i = timeout / kPoll; i > 0 && !exited(); --i) std::this_thread::sleep_for(kPoll);
    if (!status_) return -1;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }
  void signal(int number) { ::kill(pid_, number); }
  pid_t pid() const { return pid_; }

 private:
  static constexpr std::chrono::milliseconds kPoll{10};

  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace qmz::testing
