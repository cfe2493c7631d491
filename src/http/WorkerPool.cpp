#include "http/WorkerPool.hpp"

#include <chrono>

#include "base/ThreadName.hpp"

namespace qmz {
namespace {

/// How long an idle worker polls for a new task before it sleeps.
constexpr std::chrono::microseconds kPollTime{50};

}  // namespace

WorkerPool::WorkerPool(std::size_t threads, std::string threadName)
    : threadName_(std::move(threadName)) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::submit(std::function<void()> task) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    queued_.store(tasks_.size(), std::memory_order_release);
    // A polling thread will take it; wake a sleeper only for tasks beyond them.
    wake = sleeping_ > 0 && tasks_.size() > spinning_;
  }
  if (wake) wake_.notify_one();
}

void WorkerPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    stopFlag_.store(true);
    dropped.swap(tasks_);
    queued_.store(0);
  }
  wake_.notify_all();
  for (auto& thread : threads_) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
  }
  threads_.clear();
}

void WorkerPool::run() {
  setCurrentThreadName(threadName_);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      queued_.store(tasks_.size(), std::memory_order_relaxed);
      lock.unlock();
      task();
      task = nullptr;  // release captures outside the lock
      lock.lock();
      continue;
    }
    // Under load the next task usually comes within microseconds, and waking
    // a sleeping thread costs far more than polling briefly. One poller is
    // enough; more would only take processor time from the I/O threads.
    if (spinning_ > 0) {
      ++sleeping_;
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --sleeping_;
      continue;
    }
    ++spinning_;
    lock.unlock();
    auto until = std::chrono::steady_clock::now() + kPollTime;
    for (unsigned i = 1; queued_.load(std::memory_order_acquire) == 0 && !stopFlag_.load(); ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    lock.lock();
    --spinning_;
    if (!tasks_.empty() || stopping_) continue;
    ++sleeping_;
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    --sleeping_;
  }
}

}  // namespace qmz
