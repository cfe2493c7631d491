#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qmz {

/// A fixed set of named threads that run submitted tasks in order of
/// submission. Route handlers run here so they may block without stalling
/// network I/O.
class WorkerPool {
 public:
  WorkerPool(std::size_t threads, std::string threadName);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Queues a task; dropped when the pool has stopped.
  void submit(std::function<void()> task);

  /// Lets running tasks finish, drops queued ones and joins the threads.
  void stop();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;                 // signalled on submit and stop
  std::deque<std::function<void()>> tasks_;      // waiting, oldest first
  bool stopping_ = false;                        // no new tasks, threads exit
  std::size_t spinning_ = 0;                     // idle threads still polling `queued_`
  std::size_t sleeping_ = 0;                     // idle threads blocked on `wake_`
  std::atomic<std::size_t> queued_{0};           // tasks_.size(), read without the lock
  std::atomic<bool> stopFlag_{false};            // stopping_, read without the lock
  std::vector<std::thread> threads_;
  std::string threadName_;                       // at most 15 characters
};

}  // namespace qmz
