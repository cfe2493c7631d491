#pragma once

// A real terminal program as the typing tests' reader: an xterm whose shell
// runs `cat > file`, focused by the window manager, and the file's contents
// as it reads them. The terminal passes each line on at its Enter.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ChildSpawn.hpp"

namespace qmz::testing {

class XtermCat {
 public:
  /// Starts the terminal titled `title`, its `cat` writing to `file`; empty
  /// `whyNot()` when it was started. `wholeLines`: the terminal hands `cat`
  /// each line once its Enter came; else every character as it comes.
  XtermCat(std::filesystem::path file, std::string title, bool wholeLines = true)
      : file_(std::move(file)), title_(std::move(title)) {
    if (std::system("command -v xterm >/dev/null 2>&1") != 0) {
      whyNot_ = "xterm is not installed (apt-get install xterm)";
      return;
    }
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).starts_with("LC_ALL=") || std::string(*e).starts_with("LANG=")) continue;
      environment.emplace_back(*e);
    }
    environment.emplace_back("LC_ALL=C.UTF-8");  // the keys' characters reach `cat` as UTF-8
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = "xterm";
    std::string u8 = "-u8", titleOption = "-title", dashE = "-e", sh = "/bin/sh", c = "-c";
    std::string line = std::string(wholeLines ? "" : "stty -icanon; ") + "exec cat > '" + file_.string() + "'";
    char* argv[] = {program.data(), u8.data(), titleOption.data(), title_.data(), dashE.data(),
                    sh.data(),      c.data(),  line.data(),        nullptr};
    ChildSpawnOptions options;
    options.grouping = ChildSpawnOptions::Grouping::newProcessGroup;
    options.environment = envp.data();
    options.searchPath = true;
    if (spawnChild("xterm", argv, options, pid_) != 0) {
      pid_ = -1;
      whyNot_ = "xterm could not be started";
    }
  }
  ~XtermCat() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  XtermCat(const XtermCat&) = delete;
  XtermCat& operator=(const XtermCat&) = delete;

  /// The terminal's process.
  pid_t pid() const { return pid_; }

  /// Empty once the terminal was started, else why not.
  const std::string& whyNot() const { return whyNot_; }

  /// Waits until the terminal has the focus, asking for it as a pager does
  /// again and again: its window may not be mapped or managed yet when
  /// asked, and a request then fails. Also until `cat` has started: keys
  /// the terminal reads before its child has set up the line are dropped.
  bool focus(std::chrono::seconds timeout) const {
    const std::string activate =
        "timeout 10 xdotool search --sync --name '^" + title_ + "$' windowactivate --sync >/dev/null 2>&1";
    for (auto deadline = std::chrono::steady_clock::now() + timeout;;) {
      if (std::filesystem::exists(file_) && std::system(activate.c_str()) == 0 && focused()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  /// True when the keyboard focus is in this terminal. Not the window
  /// manager's active window: a new terminal is given the window number of
  /// one killed before it, which a manager that has not caught up yet still
  /// names as active while the keys go elsewhere.
  bool focused() const {
    std::FILE* pipe = ::popen("xdotool getwindowfocus getwindowname 2>/dev/null", "r");
    if (pipe == nullptr) return false;
    char buffer[256] = {};
    const bool read = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
    ::pclose(pipe);
    return read && std::string(buffer) == title_ + "\n";
  }

  /// What `cat` has written so far.
  std::string contents() const {
    std::ifstream in(file_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  /// Waits until the file's contents satisfy `done`.
  bool waitUntil(const std::function<bool(const std::string&)>& done, std::chrono::seconds timeout) const {
    for (auto deadline = std::chrono::steady_clock::now() + timeout;;) {
      if (done(contents())) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::filesystem::path file_;
  std::string title_;
  pid_t pid_ = -1;
  std::string whyNot_;
};

}  // namespace qmz::testing
