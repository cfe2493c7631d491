#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qmz {

/// A fixed set of named threads that run submitted tasks in order of
/// submission. Route handlers run here so they may block without stalling
/// network I/O. A pool of no threads runs each task inside submit(), on the
/// caller's thread: for harnesses that drive a server single-threaded.
class WorkerPool {
 public:
  WorkerPool(std::size_t threads, std::string threadName);
  ~WorkerPool();  // stop() without a limit
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Queues a task; dropped when the pool has stopped.
  void submit(std::function<void()> task);

  /// Drops queued tasks, lets running ones finish and joins the threads.
  /// With a `limit`, threads still running a task when it passes are left to
  /// finish that task on their own (the pool's state lives on with them) and
  /// false is returned. Only the first call waits.
  bool stop(std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;      // shared with every thread
  std::vector<std::thread> threads_;  // joined or detached by stop()
  std::mutex stopMutex_;              // serialises stop()
  const bool runsInline_;             // no threads: submit() runs the task
};

}  // namespace qmz
