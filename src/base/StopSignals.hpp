#pragma once

// The program's stop signals, from its first moment to its end.

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace qmz {

/// The signals that stop the program in order: SIGINT (Ctrl+C), SIGTERM and
/// SIGHUP (the terminal it runs in closed), the last unless the program was
/// started with it ignored (nohup), which keeps it running past the
/// terminal's end. Header-only, for the launcher.
inline sigset_t stopSignalSet() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  struct sigaction hangUp {};
  if (sigaction(SIGHUP, nullptr, &hangUp) != 0 || hangUp.sa_handler != SIG_IGN) sigaddset(&signals, SIGHUP);
  return signals;
}

/// The stop signals (`stopSignalSet`), taken by a thread of their own
/// ("qmz.signals"), so a stop is acted on whatever the rest of the program
/// is waiting for (an X server that answers nobody, a start still under
/// way). They must be blocked in every thread of the process (the program
/// blocks them before main); one that came before `watch()` is taken at
/// once then.
class StopSignals {
 public:
  /// The process's one watcher.
  static StopSignals& process();

  /// Starts the watching thread, once.
  void watch();
  /// Ends and joins the watching thread; later signals wait, blocked. Not
  /// from a stop action.
  void end();

  /// Whether a stop signal came (or `request()` was called).
  bool requested() const;
  /// As if a stop signal came: the actions run on the caller.
  void request();
  /// Waits until a stop was requested, at most until `deadline`.
  bool awaitRequest(std::chrono::steady_clock::time_point deadline);

  /// Runs `action` once when the stop comes: on the watching thread, in the
  /// order the actions were added (those added `first` before the others,
  /// the latest of them first), or at once on the caller when it came
  /// already. Actions must be short and must not call `remove`. Returns the
  /// handle for `remove`.
  std::uint64_t onStop(std::function<void()> action, bool first = false);
  /// Forgets the action; when it is running now, waits until it has
  /// returned (unless called from within it).
  void remove(std::uint64_t handle);

 private:
  StopSignals() = default;
  void run();
  void stopRequested();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  /// By handle, which is the order they run in: the first ones count down
  /// from the middle, the others up.
  std::map<std::uint64_t, std::function<void()>> actions_;  // guarded by mutex_
  std::uint64_t nextHandle_ = std::uint64_t{1} << 62;       // guarded by mutex_
  std::uint64_t nextFirstHandle_ = (std::uint64_t{1} << 62) - 1;  // guarded by mutex_
  std::uint64_t running_ = 0;            // the action running now; guarded by mutex_
  std::thread::id runningOn_;            // its thread; guarded by mutex_
  bool requested_ = false;               // guarded by mutex_
  bool ending_ = false;                  // guarded by mutex_
  std::thread watcher_;                  // "qmz.signals"
};

}  // namespace qmz
