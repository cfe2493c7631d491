#include "http/WorkerPool.hpp"

#include "base/ThreadName.hpp"

namespace qmz {
namespace {

/// How long an idle worker polls for a new task before it sleeps.
constexpr std::chrono::microseconds kPollTime{50};

}  // namespace

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable wake;                 // signalled on submit and stop
  std::condition_variable exited;               // signalled when a thread ends
  std::deque<std::function<void()>> tasks;      // waiting, oldest first
  bool stopping = false;                        // no new tasks, threads exit
  std::size_t spinning = 0;                     // idle threads still polling `queued`
  std::size_t sleeping = 0;                     // idle threads blocked on `wake`
  std::size_t alive = 0;                        // threads that have not ended
  std::atomic<std::size_t> queued{0};           // tasks.size(), read without the lock
  std::atomic<bool> stopFlag{false};            // stopping, read without the lock
  std::string threadName;                       // at most 15 characters
};

WorkerPool::WorkerPool(std::size_t threads, std::string threadName)
    : state_(std::make_shared<State>()), runsInline_(threads == 0) {
  state_->threadName = std::move(threadName);
  state_->alive = threads;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([state = state_] { run(state); });
  }
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::submit(std::function<void()> task) {
  State& s = *state_;
  if (runsInline_) {
    // No threads: run it here, unless the pool stopped.
    if (s.stopFlag.load()) return;
    task();
    return;
  }
  bool wake;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping) return;
    s.tasks.push_back(std::move(task));
    s.queued.store(s.tasks.size(), std::memory_order_release);
    // A polling thread will take it; wake a sleeper only for tasks beyond them.
    wake = s.sleeping > 0 && s.tasks.size() > s.spinning;
  }
  if (wake) s.wake.notify_one();
}

bool WorkerPool::stop(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard stopLock(stopMutex_);
  if (runsInline_) {
    state_->stopFlag.store(true);
    return true;
  }
  if (threads_.empty()) return true;  // stopped before
  State& s = *state_;
  std::deque<std::function<void()>> dropped;
  bool allEnded;
  {
    std::unique_lock lock(s.mutex);
    s.stopping = true;
    s.stopFlag.store(true);
    dropped.swap(s.tasks);
    s.queued.store(0);
    s.wake.notify_all();
    // A task may stop its own pool (it dropped the last reference): that
    // thread cannot be waited for here.
    bool onWorker = false;
    for (auto& thread : threads_) onWorker |= thread.get_id() == std::this_thread::get_id();
    std::size_t self = onWorker ? 1 : 0;
    auto ended = [&] { return s.alive <= self; };
    if (limit) {
      allEnded = s.exited.wait_for(lock, *limit, ended);
    } else {
      s.exited.wait(lock, ended);
      allEnded = true;
    }
  }
  dropped.clear();  // their captures are released outside the lock
  for (auto& thread : threads_) {
    if (!thread.joinable()) continue;
    if (allEnded && thread.get_id() != std::this_thread::get_id()) {
      thread.join();
    } else {
      thread.detach();  // finishes its task, then ends; it holds the state
    }
  }
  threads_.clear();
  return allEnded;
}

void WorkerPool::run(const std::shared_ptr<State>& state) {
  State& s = *state;
  setCurrentThreadName(s.threadName);
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (s.stopping) break;
    if (!s.tasks.empty()) {
      std::function<void()> task = std::move(s.tasks.front());
      s.tasks.pop_front();
      s.queued.store(s.tasks.size(), std::memory_order_relaxed);
      lock.unlock();
      task();
      task = nullptr;  // release captures outside the lock
      lock.lock();
      continue;
    }
    // Under load the next task usually comes within microseconds, and waking
    // a sleeping thread costs far more than polling briefly. One poller is
    // enough; more would only take processor time from the I/O threads.
    if (s.spinning > 0) {
      ++s.sleeping;
      s.wake.wait(lock, [&] { return s.stopping || !s.tasks.empty(); });
      --s.sleeping;
      continue;
    }
    ++s.spinning;
    lock.unlock();
    auto until = std::chrono::steady_clock::now() + kPollTime;
    for (unsigned i = 1; s.queued.load(std::memory_order_acquire) == 0 && !s.stopFlag.load(); ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    lock.lock();
    --s.spinning;
    if (!s.tasks.empty() || s.stopping) continue;
    ++s.sleeping;
    s.wake.wait(lock, [&] { return s.stopping || !s.tasks.empty(); });
    --s.sleeping;
  }
  --s.alive;
  s.exited.notify_all();
}

}  // namespace qmz
