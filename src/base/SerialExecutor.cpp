#include "base/SerialExecutor.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/LogText.hpp"
#include "base/ThreadName.hpp"

namespace qmz {

struct SerialExecutor::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;  // posted, not yet started
  bool stopping = false;                    // set once by the destructor
  std::thread thread;
};

namespace {

void runTask(std::function<void()>& task, const char* threadName) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[Executor] task on %s threw: %s\n", threadName,
                 escapeForLog(e.what()).c_str());
  } catch (...) {
    std::fprintf(stderr, "[Executor] task on %s threw\n", threadName);
  }
}

}  // namespace

SerialExecutor::SerialExecutor(std::string threadName) : state_(std::make_shared<State>()) {
  state_->thread = std::thread([state = state_, name = std::move(threadName)] {
    setCurrentThreadName(name);
    std::unique_lock lock(state->mutex);
    for (;;) {
      state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
      if (state->stopping) return;
      std::function<void()> task = std::move(state->tasks.front());
      state->tasks.pop_front();
      lock.unlock();
      runTask(task, name.c_str());
      task = nullptr;  // captures die outside the lock, like the task itself
      lock.lock();
    }
  });
}

SerialExecutor::~SerialExecutor() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->tasks);
  }
  state_->wake.notify_all();
  if (isCurrent()) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
  // `dropped` dies here, after the thread has let go of the lock.
}

void SerialExecutor::post(std::function<void()> task) {
  // The task may run, and destroy this executor, before we notify: hold the
  // state ourselves rather than reading it through `this` after the unlock.
  const std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->stopping) return;
    state->tasks.push_back(std::move(task));
  }
  state->wake.notify_one();
}

bool SerialExecutor::isCurrent() const { return state_->thread.get_id() == std::this_thread::get_id(); }

}  // namespace qmz
