#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/DataFolderLock.hpp"
#include "base/LogText.hpp"
#include "base/RunWithin.hpp"
#include "base/StartedNotice.hpp"
#include "base/ThreadName.hpp"
#include "desktop/AppLauncher.hpp"
#include "desktop/XConnection.hpp"
#include "host/HostPlatform.hpp"
#include "host/HostProgram.hpp"
#include "host/HostRuntime.hpp"

namespace qmz {

namespace {

/// How long threads that end on their own may take after the stop.
constexpr std::chrono::seconds exitGrace{5};

/// How long the runtime's stop may take before the program gives up on it.
constexpr std::chrono::seconds stopLimit{10};

/// The display whose server went away first; set once, from inside Xlib.
std::mutex lostDisplayMutex;
std::optional<std::string> lostDisplay;  // guarded by lostDisplayMutex

/// The name the kernel gave the process (its file's, at most 15 bytes).
std::string processName() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::optional<std::string> displayLost() {
  std::lock_guard lock(lostDisplayMutex);
  return lostDisplay;
}

}  // namespace

HostRuntime::Options hostRuntimeOptions(const HostProgramOptions& options) {
  HostRuntime::Options runtimeOptions;
  runtimeOptions.platform = HostPlatform::system();
  if (options.dataDirectory) runtimeOptions.dataDirectory = *options.dataDirectory;
  return runtimeOptions;
}

int runHeadlessHost(const HostProgramOptions& options) {
  // Every thread started from here on inherits the blocked set, so the
  // signals wait for sigwait below instead of ending the process midway.
  // SIGUSR1 is how a lost X server wakes that wait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, displayLostSignal);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Declared before the runtime so that it is released only after the
  // runtime's last write.
  std::optional<DataFolderLock> dataFolder;

  // The host lives in a desktop session: when its X server goes, it stops
  // in order (servers down, audit written) rather than inside Xlib.
  setDisplayLostHandler([](const std::string& display) {
    {
      std::lock_guard lock(lostDisplayMutex);
      if (lostDisplay) return;
      lostDisplay = display;
    }
    ::kill(::getpid(), displayLostSignal);
  });

  std::unique_ptr<HostRuntime> runtime;
  try {
    dataFolder.emplace(options.dataFolder());
    runtime = std::make_unique<HostRuntime>(options.environment(), hostRuntimeOptions(options));
    runtime->start();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ZiziZuv failed: %s\n", escapeForLog(error.what()).c_str());
    runtime.reset();
    return finishHostProgram(1);
  }
  std::printf("[Host] running: device server port %u, assistant server port %u; stop with Ctrl+C or SIGTERM\n",
              static_cast<unsigned>(runtime->boundLanPort()), static_cast<unsigned>(runtime->boundAiPort()));
  std::fflush(stdout);
  announceServing();

  int status = 0;
  for (;;) {
    int received = 0;
    sigwait(&stopSignals, &received);
    if (received != displayLostSignal) break;
    if (auto display = displayLost()) {
      writeLogLine("[Host] the X display " + *display + " is gone; stopping");
      status = 1;
      break;
    }
    // A SIGUSR1 from outside: not ours to act on.
  }
  // Bounded: a stop stuck under a lost display must not keep the process,
  // the data folder's lock and both ports for ever. Past the limit the exit
  // check names the threads left and ends the process without teardown.
  // The stop's thread owns the runtime, which goes on that thread too.
  if (runWithin(stopLimit, "qmz.host.stop", [stopping = std::shared_ptr<HostRuntime>(std::move(runtime))]() mutable {
        stopping->stop();
        stopping.reset();
      })) {
    std::printf("[Host] stopped\n");
  } else {
    std::printf("[Host] the stop did not finish in time\n");
  }
  std::fflush(stdout);
  return finishHostProgram(status);
}

int finishHostProgram(int status) {
  // The applications a phone started go on after the host; the thread that
  // reaps them does not.
  stopReapingApplications();
  // Ours are the threads we named ("qmz...") and the ones nobody named (they
  // carry the name of the process's file, as its first thread does); the
  // toolkit's own threads end with its exit-time teardown and never touch
  // our X connections.
  const std::string program = processName();
  auto ourThreads = [&program] {
    std::string names;
    for (const auto& name : otherThreadNames()) {
      if (!name.starts_with("qmz") && name != program) continue;
      names += (names.empty() ? "" : ", ") + name;
    }
    return names;
  };
  // A few end on their own just after the stop (a connection's teardown
  // handed off a library thread, a reverse lookup nobody waits for any
  // more): they get a short grace.
  const auto deadline = std::chrono::steady_clock::now() + exitGrace;
  std::string names = ourThreads();
  while (!names.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    names = ourThreads();
  }
  if (names.empty()) return status;
  // A thread of ours outlived the stop: a fault. The libraries' exit-time
  // teardown must not run under it (a grab inside Xlib then crashes the
  // exit), so the process ends here without that teardown.
  writeLogLine("[Host] threads still running at exit: " + names);
  std::fflush(stdout);
  ::_exit(status);
}

}  // namespace qmz
