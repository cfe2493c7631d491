#pragma once

// The clients the typing tests and the typing benchmark type into: the
// toolkit test programs as processes of their own, texts drawn from a pool
// of characters, and processes that keep the processors busy.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/ChildSpawn.hpp"
#include "base/ThreadName.hpp"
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

/// A toolkit test program that was built, with its toolkit's name.
struct EntryProgram {
  const char* name;     // "GTK 3", "Qt 6"
  const char* program;  // the executable
};

/// The toolkit test programs that were built, GTK first.
inline std::vector<EntryProgram> builtEntryPrograms() {
  std::vector<EntryProgram> built;
  if (kGtkEntry != nullptr) built.push_back({"GTK 3", kGtkEntry});
  if (kQtEntry != nullptr) built.push_back({"Qt 6", kQtEntry});
  return built;
}

/// Why a test that needs a toolkit program skips when none was built.
inline constexpr const char* kNoEntryBuilt =
    "neither the GTK 3 nor the Qt 6 test entry was built (libgtk-3-dev, qt6-base-dev missing)";

/// Lets a process the test stopped (SIGSTOP) go on when the scope ends,
/// however the test leaves it, so no failure leaves a client stopped.
struct GoesOnAtScopeEnd {
  pid_t pid;
  ~GoesOnAtScopeEnd() { ::kill(pid, SIGCONT); }
};

/// One of the toolkit test programs (the GTK entry, the Qt entry) as a
/// process of its own, its standard output read line by line. The output is
/// taken off the pipe as it comes, whether or not the test is waiting for a
/// line: the programs write their whole text on every change, and one whose
/// pipe is full blocks in its write, reads no more keys and answers no more
/// pings, which would look like a fault of the typing.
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
    if (pid_ > 0) reader_ = std::jthread([this](std::stop_token stop) { readOutput(stop); });
  }
  ~EntryApp() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) {
      reader_.request_stop();
      reader_.join();
    }
    if (read_ >= 0) ::close(read_);
  }
  EntryApp(const EntryApp&) = delete;
  EntryApp& operator=(const EntryApp&) = delete;

  bool started() const { return pid_ > 0; }
  /// The program's process.
  pid_t pid() const { return pid_; }

  /// Waits until the program has written a line for which `done` holds;
  /// the lines before it are passed over.
  bool awaitLine(const std::function<bool(const std::string&)>& done, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!lines_.empty()) {
        const std::string line = std::move(lines_.front());
        lines_.pop_front();
        if (line.starts_with("text:")) text_ = line.substr(5);
        if (done(line)) return true;
      }
      if (ended_) return false;
      if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout && lines_.empty()) return false;
    }
  }
  /// The entry's text as last reported.
  const std::string& text() const { return text_; }

 private:
  void readOutput(const std::stop_token& stop) {
    setCurrentThreadName("qmz.entry-out");
    std::string pending;
    while (!stop.stop_requested()) {
      pollfd fd{read_, POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(read_, buffer, sizeof buffer);
      std::lock_guard lock(mutex_);
      if (got <= 0) {
        ended_ = true;
        arrived_.notify_all();
        return;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        lines_.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
      arrived_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int read_ = -1;
  std::mutex mutex_;  // guards the three below
  std::condition_variable arrived_;
  std::deque<std::string> lines_;  // written, not yet looked at
  bool ended_ = false;             // the program closed its output
  std::string text_;
  std::jthread reader_;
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

/// Hiragana and katakana the toolkits keep (they drop the blocks'
/// unassigned code points): more distinct characters the layout lacks than
/// the spare keys hold.
inline std::u32string toolkitKana() {
  std::u32string pool = kana(86);
  for (char32_t cp = 0x30A1; cp < 0x30C9; ++cp) pool.push_back(cp);
  return pool;
}

/// The first `count` CJK ideographs in order, UTF-8: distinct characters
/// the layout lacks, far more than the spare keys hold.
inline std::string ideographRun(std::size_t count) {
  std::string text;
  for (char32_t cp = 0x4E00; cp < 0x4E00 + count; ++cp) text += keysymText(0x1000000u | cp);
  return text;
}

/// Processes that spin on the processor for the life of the object, and no
/// longer than the process that made them: one killed outright would
/// otherwise leave them spinning, holding its output open for whoever waits
/// on it. (Made on a thread that outlives the object: they go with the
/// thread that forked them.)
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    const pid_t maker = ::getpid();
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != maker) ::_exit(0);  // the maker ended before the line above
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
