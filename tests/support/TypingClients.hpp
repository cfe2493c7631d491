#pragma once

// The clients the typing tests and the typing benchmark type into: the
// toolkit test programs as processes of their own, texts drawn from a pool
// of characters, and processes that keep the processors busy.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/ChildSpawn.hpp"
#include "support/TestWindow.hpp"

#ifndef QMZ_TEST_GTK_ENTRY
#define QMZ_TEST_GTK_ENTRY nullptr
#endif
#ifndef QMZ_TEST_QT_ENTRY
#define QMZ_TEST_QT_ENTRY nullptr
#endif

namespace qmz::testing {

/// The toolkit test programs (set by the build for the executables that use
/// them), or null where they were not built.
inline const char* const kGtkEntry = QMZ_TEST_GTK_ENTRY;
inline const char* const kQtEntry = QMZ_TEST_QT_ENTRY;

/// One of the toolkit test programs (the GTK entry, the Qt entry) as a
/// process of its own, its standard output read line by line.
class EntryApp {
 public:
  explicit EntryApp(const char* program) {
    if (program == nullptr) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_ = fds[0];
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    environment.emplace_back("NO_AT_BRIDGE=1");  // no accessibility bus to look for
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    ChildSpawnOptions options;
    options.grouping = ChildSpawnOptions::Grouping::newProcessGroup;
    options.standardOutput = fds[1];
    options.environment = envp.data();
    if (spawnChild(path.c_str(), argv, options, pid_) != 0) pid_ = -1;
    ::close(fds[1]);
  }
  ~EntryApp() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (read_ >= 0) ::close(read_);
  }
  EntryApp(const EntryApp&) = delete;
  EntryApp& operator=(const EntryApp&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  /// Waits until the program has written a line for which `done` holds.
  bool awaitLine(const std::function<bool(const std::string&)>& done, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        const std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (line.starts_with("text:")) text_ = line.substr(5);
        if (done(line)) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{read_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(read_, buffer, sizeof buffer);
      if (got <= 0) return false;
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }
  /// The entry's text as last reported.
  const std::string& text() const { return text_; }

 private:
  pid_t pid_ = -1;
  int read_ = -1;
  std::string pending_;
  std::string text_;
};

/// `count` characters drawn (fixed seed) from `pool`, UTF-8.
inline std::string drawnFrom(const std::u32string& pool, std::size_t count, std::uint32_t seed) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const char32_t cp = pool[(seed >> 8) % pool.size()];
    out += keysymText(cp < 0x100 ? cp : 0x1000000u | cp);
  }
  return out;
}

/// The first `count` characters of the hiragana block.
inline std::u32string kana(std::size_t count) {
  std::u32string pool;
  for (char32_t cp = 0x3041; pool.size() < count; ++cp) pool.push_back(cp);
  return pool;
}

/// Processes that spin on the processor for the life of the object.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> pids_;
};

}  // namespace qmz::testing
