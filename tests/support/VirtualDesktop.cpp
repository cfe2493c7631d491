/*
 * Starts, reuses and stops one private X desktop per process by running the with-desktop script,
 * and keeps what it started in a single record guarded by one mutex. ensure reuses the running
 * desktop only when both the options and the caller's network namespace match. Otherwise it stops
 * that desktop, checks that the tools are installed, starts a new desktop in a fresh temporary
 * folder and points DISPLAY at it. processNamed finds the server and window manager by reading the
 * pids file in that folder. A static object created on the first ensure stops the desktop when the
 * process exits normally.
 */
#include "support/VirtualDesktop.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <mutex>
#include <optional>

#include "base/ProcessRunner.hpp"

namespace qmz::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Running {
  VirtualDesktopOptions options;
  fs::path folder;      // the script's state folder (pids, logs)
  std::string display;  // ":N"
  ino_t network = 0;    // the network namespace it was started in
};

/// The calling process's network namespace. A server started in another one
/// cannot be reached by its abstract socket: a client falls back to the
/// socket file of that display number, which a server of another test
/// process (in its own namespace) may have taken over.
ino_t networkNamespace() {
  struct stat status {};
  return ::stat("/proc/self/ns/net", &status) == 0 ? status.st_ino : 0;
}

// Guards `running` and the DISPLAY changes made with it; every public entry takes it, and
// stopLocked expects it held.
std::mutex mutex;
std::optional<Running> running;

// QMZ_SOURCE_DIR in the environment takes precedence over the source folder compiled in.
std::string script() {
  const char* source = std::getenv("QMZ_SOURCE_DIR");
  fs::path root = source != nullptr ? fs::path(source) : fs::path(QMZ_TEST_SOURCE_DIR);
  return (root / "scripts" / "with-desktop").string();
}

// Caller holds `mutex`; does nothing when no desktop runs, otherwise asks the script to stop the
// desktop, then deletes its state folder.
void stopLocked() {
  if (!running) return;
  ProcessRunner::run(script(), {"stop", running->folder.string()}, {.timeout = 30s});
  std::error_code ignored;
  fs::remove_all(running->folder, ignored);
  running.reset();
  ::unsetenv("DISPLAY");
}

struct StopAtExit {
  ~StopAtExit() { VirtualDesktop::stop(); }
};

}  // namespace

VirtualDesktop::Outcome VirtualDesktop::ensure(const VirtualDesktopOptions& options) {
  // A function-local static, built on the first ensure, so its destructor runs during static
  // destruction at normal exit.
  static StopAtExit stopAtExit;
  std::lock_guard lock(mutex);
  if (running && running->options == options && running->network == networkNamespace()) {
    ::setenv("DISPLAY", running->display.c_str(), 1);
    return {State::ready, {}};
  }
  // Stopped before the tool checks, so an unavailable or failed outcome leaves no desktop running
  // and DISPLAY unset.
  stopLocked();

  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xrandr", "/usr/bin/xprop"}) {
    if (!ProcessRunner::isExecutableFile(tool)) {
      return {State::unavailable, std::string(tool) + " is not installed (scripts/packages.d/desktop.txt)"};
    }
  }
  if (options.windowManager && !ProcessRunner::isExecutableFile("/usr/bin/openbox")) {
    return {State::unavailable, "/usr/bin/openbox is not installed (scripts/packages.d/desktop.txt)"};
  }

  std::string pattern = (fs::temp_directory_path() / "qmz-desktop-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so `pattern` then names the folder it created.
  if (::mkdtemp(pattern.data()) == nullptr) return {State::failed, "mkdtemp failed"};

  std::vector<std::string> arguments{"start"};
  // An explicit monitor list overrides twoMonitors; with neither option set, the script's default
  // single screen is used.
  if (!options.monitors.empty()) {
    for (const auto& monitor : options.monitors) {
      arguments.push_back("--monitor");
      arguments.push_back(monitor);
    }
  } else if (options.twoMonitors) {
    arguments.push_back("--monitors");
  }
  if (!options.xtest) arguments.push_back("--no-xtest");
  if (!options.windowManager) arguments.push_back("--no-wm");
  arguments.push_back(pattern);
  // This process's pid goes last; the script is given it so its watchdog can follow this process.
  arguments.push_back(std::to_string(::getpid()));

  auto run = ProcessRunner::run(script(), arguments, {.timeout = 60s});
  // Exit status 77 counts as unavailable, and the script's output becomes the skip message.
  if (run.outcome == ProcessRun::Outcome::exited && run.exitCode == 77) {
    std::error_code ignored;
    fs::remove_all(pattern, ignored);
    return {State::unavailable, run.standardOutput};
  }
  // Only the first output line counts; for example "DISPLAY=:3" passes the prefix check and gives
  // ":3" through substr(8).
  auto line = run.standardOutput.substr(0, run.standardOutput.find('\n'));
  if (!run.succeeded() || line.rfind("DISPLAY=", 0) != 0) {
    // Even on failure, stop is run on the folder, so anything the script had started there is
    // stopped too.
    ProcessRunner::run(script(), {"stop", pattern}, {.timeout = 30s});
    std::error_code ignored;
    fs::remove_all(pattern, ignored);
    return {State::failed, run.standardOutput};
  }
  running = Running{options, pattern, line.substr(8), networkNamespace()};
  ::setenv("DISPLAY", running->display.c_str(), 1);
  return {State::ready, {}};
}

std::string VirtualDesktop::displayName() {
  std::lock_guard lock(mutex);
  return running ? running->display : std::string();
}

std::optional<int> VirtualDesktop::windowManagerPid() { return processNamed("openbox"); }

std::optional<int> VirtualDesktop::serverPid() { return processNamed("Xvfb"); }

std::optional<int> VirtualDesktop::processNamed(const std::string& command) {
  std::lock_guard lock(mutex);
  if (!running) return std::nullopt;
  std::ifstream pids(running->folder / "pids");
  // Reads whitespace-separated pids until extraction fails; a pid with no /proc entry leaves
  // `name` empty and never matches.
  for (int pid = 0; pids >> pid;) {
    std::string name;
    std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> name;
    if (name == command) return pid;
  }
  return std::nullopt;
}

void VirtualDesktop::stop() {
  std::lock_guard lock(mutex);
  stopLocked();
}

}  // namespace qmz::testing
