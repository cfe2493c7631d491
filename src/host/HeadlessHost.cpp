#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/DataFolderLock.hpp"
#include "base/LogText.hpp"
#include "base/StartedNotice.hpp"
#include "base/StopSignals.hpp"
#include "base/ThreadName.hpp"
#include "commands/CommandQueue.hpp"
#include "desktop/AppLauncher.hpp"
#include "desktop/XConnection.hpp"
#include "desktop/XServerProbe.hpp"
#include "host/HostPlatform.hpp"
#include "host/HostProgram.hpp"
#include "host/HostRuntime.hpp"

namespace qmz {

namespace {

/// How long threads that end on their own may take after the stop.
constexpr std::chrono::seconds exitGrace{5};

/// How long the runtime's stop may take before the program gives up on it.
constexpr std::chrono::seconds stopLimit = kHostStopLimit;

/// How long a stop that came during the start waits for the start to
/// return (a start waiting on an X server that answers nobody returns at
/// once once that server is given up on) before it gives up on the start.
constexpr std::chrono::milliseconds startGiveUpLimit{1500};

/// How long after the stop signal an X server that answers no new client
/// is waited for before it is given up on: the stop's limit less what the
/// rest of the stop takes once nothing waits on X. Until then a grabbed or
/// busy server gets every chance to take the key map back.
constexpr std::chrono::seconds xGiveUpAfter = kHostStopLimit - std::chrono::seconds(2);

/// The shortest wait for an answer that may count as none.
constexpr std::chrono::seconds xAnswerPatience{1};

/// The watch on the X server during a stop ("qmz.xwatch").
std::mutex xWatchMutex;
std::jthread xWatch;  // guarded by xWatchMutex

/// The name the kernel gave the process (its file's, at most 15 bytes).
std::string processName() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

/// What the headless program's main thread waits for, shared with the start
/// thread (which a stop may give up on) and the display-lost handler.
struct HeadlessRun {
  std::mutex mutex;
  std::condition_variable changed;
  bool startEnded = false;                  // the start returned or threw
  std::shared_ptr<HostRuntime> runtime;     // started, until the main thread takes it
  std::optional<std::string> startFailure;  // why the start threw
  std::string step = "the data folder";     // what the start does now
  std::optional<std::string> lostDisplay;   // the display whose server went away first

  void notify() {
    { std::lock_guard lock(mutex); }
    changed.notify_all();
  }
};

}  // namespace

HostRuntime::Options hostRuntimeOptions(const HostProgramOptions& options) {
  HostRuntime::Options runtimeOptions;
  runtimeOptions.platform = HostPlatform::system();
  if (options.dataDirectory) runtimeOptions.dataDirectory = *options.dataDirectory;
  return runtimeOptions;
}

std::function<void(const std::string&)> startProgress(std::function<void(const std::string&)> record) {
  return [record = std::move(record)](const std::string& step) {
    if (StopSignals::process().requested()) throw HostStartStopped();
    record(step);
  };
}

std::function<void()> endCommandsAtOnce(const std::shared_ptr<HostRuntime>& runtime) {
  // Whoever owns the runtime removes this action before the runtime goes
  // (the removal waits for the action), so the runtime never ends here.
  std::weak_ptr<HostRuntime> weak = runtime;
  return [weak] {
    if (auto host = weak.lock()) host->endInputAtOnce();
  };
}

void watchXServerThroughStop() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') return;
  const auto giveUpAt = std::chrono::steady_clock::now() + xGiveUpAfter;
  std::lock_guard lock(xWatchMutex);
  if (xWatch.joinable() || xServersAbandoned()) return;
  xWatch = std::jthread([name = std::string(display), giveUpAt](std::stop_token stop) {
    setCurrentThreadName("qmz.xwatch");
    const XServerAnswer answer = watchXServer(name, giveUpAt, xAnswerPatience, stop);
    if (answer != XServerAnswer::stopped && answer != XServerAnswer::hung) return;
    writeLogLine("[Host] the X display " + name +
                 (answer == XServerAnswer::stopped ? " is stopped" : " answered nobody for the stop's time") +
                 "; the stop goes on without it");
    abandonXServers();
  });
}

void endXServerWatch() {
  std::jthread watch;
  {
    std::lock_guard lock(xWatchMutex);
    watch = std::move(xWatch);
  }
  // The jthread asks the watch to end and joins it as it goes.
}

[[noreturn]] void endGivenUpStart(const std::string& waitingOn) {
  writeLogLine("[Host] stopped while starting: gave up waiting on " + waitingOn);
  std::printf("[Host] stopped\n");
  std::fflush(stdout);
  std::fflush(stderr);
  // The start goes on on a thread of its own: no exit-time teardown under it.
  ::_exit(0);
}

int runHeadlessHost(const HostProgramOptions& options) {
  auto& stops = StopSignals::process();
  stops.watch();
  auto run = std::make_shared<HeadlessRun>();

  // The host lives in a desktop session: when its X server goes, it stops
  // in order (servers down, audit written) rather than inside Xlib.
  setDisplayLostHandler([run](const std::string& display) {
    {
      std::lock_guard lock(run->mutex);
      if (run->lostDisplay) return;
      run->lostDisplay = display;
    }
    run->changed.notify_all();
  });
  const auto wake = stops.onStop([run] { run->notify(); });

  // Declared before the runtime so that it is released only after the
  // runtime's last write.
  std::optional<DataFolderLock> dataFolder;
  try {
    dataFolder.emplace(options.dataFolder());
  } catch (const std::exception& error) {
    stops.remove(wake);
    std::fprintf(stderr, "ZiziZuv failed: %s\n", escapeForLog(error.what()).c_str());
    return finishHostProgram(1);
  }

  // The start runs on a thread of its own, so a stop is acted on while it
  // still waits (on an X server that answers nobody, a huge file).
  std::thread starter([run, options] {
    setCurrentThreadName("qmz.host.start");
    try {
      auto runtimeOptions = hostRuntimeOptions(options);
      runtimeOptions.progress = startProgress([run](const std::string& step) {
        std::lock_guard lock(run->mutex);
        run->step = step;
      });
      auto runtime = std::make_shared<HostRuntime>(options.environment(), std::move(runtimeOptions));
      runtime->start();
      std::lock_guard lock(run->mutex);
      run->runtime = std::move(runtime);
      run->startEnded = true;
    } catch (const std::exception& error) {
      std::lock_guard lock(run->mutex);
      run->startFailure = error.what();
      run->startEnded = true;
    }
    run->changed.notify_all();
  });

  std::shared_ptr<HostRuntime> runtime;
  std::optional<std::string> failure;
  {
    std::unique_lock lock(run->mutex);
    run->changed.wait(lock, [&] { return run->startEnded || stops.requested(); });
    if (!run->startEnded &&
        !run->changed.wait_for(lock, startGiveUpLimit, [&] { return run->startEnded; })) {
      const std::string step = run->step;
      lock.unlock();
      starter.detach();
      endGivenUpStart(step);
    }
    runtime = std::move(run->runtime);
    failure = run->startFailure;
  }
  starter.join();

  int status = 0;
  if (failure && !stops.requested()) {
    stops.remove(wake);
    std::fprintf(stderr, "ZiziZuv failed: %s\n", escapeForLog(*failure).c_str());
    runtime.reset();
    return finishHostProgram(1);
  }
  // Typing ends at the signal, first of all, before the servers close.
  const auto endTyping = stops.onStop(endCommandsAtOnce(runtime), /*first=*/true);
  if (runtime && !stops.requested()) {
    std::printf("[Host] running: device server port %u, assistant server port %u; stop with Ctrl+C or SIGTERM\n",
                static_cast<unsigned>(runtime->boundLanPort()), static_cast<unsigned>(runtime->boundAiPort()));
    std::fflush(stdout);
    announceServing();
    std::unique_lock lock(run->mutex);
    run->changed.wait(lock, [&] { return stops.requested() || run->lostDisplay.has_value(); });
    if (!stops.requested()) {
      writeLogLine("[Host] the X display " + *run->lostDisplay + " is gone; stopping");
      status = 1;
    }
  }
  stops.remove(wake);
  stops.remove(endTyping);

  // Bounded: a stop stuck on a lost or hung display must not keep the
  // process, the data folder's lock and both ports for ever. The stop
  // signal's watch gives up on an X server that cannot serve (stopped, or
  // no answer until shortly before the limit), so nothing waits on it then;
  // past the limit the exit check names the threads left and ends the
  // process without teardown. The stop's thread owns the runtime, which goes on
  // that thread too.
  auto stopped = std::make_shared<std::promise<void>>();
  auto finished = stopped->get_future();
  std::thread stopper([runtime = std::move(runtime), stopped]() mutable {
    setCurrentThreadName("qmz.host.stop");
    if (runtime) runtime->stop();
    runtime.reset();
    stopped->set_value();
  });
  const auto deadline = std::chrono::steady_clock::now() + stopLimit;
  if (finished.wait_until(deadline) == std::future_status::ready) {
    stopper.join();
    std::printf("[Host] stopped\n");
  } else {
    stopper.detach();
    std::printf("[Host] the stop did not finish in time\n");
    status = status != 0 ? status : 1;
  }
  std::fflush(stdout);
  return finishHostProgram(status);
}

int finishHostProgram(int status) {
  // No stop signal is taken any more: the program is ending, and nothing
  // waits on the X server any more.
  StopSignals::process().end();
  endXServerWatch();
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
