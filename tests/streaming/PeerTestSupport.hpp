#pragma once

// A peer over the fake library, a fake capturer and a manual clock; a fast
// path that records what it is given and an audit that holds the queue.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "audit/AuditRecord.hpp"
#include "base/ManualScheduler.hpp"
#include "commands/CommandExecutor.hpp"
#include "streaming/FakeRtcAdapter.hpp"
#include "streaming/FakeVideoCapturer.hpp"
#include "streaming/StreamingTestSupport.hpp"
#include "streaming/WebRTCPeer.hpp"

namespace qmz::testing {

/// Records the commands it is given (as the fast path's injector).
class MotionRecorder final : public CommandExecutor {
 public:
  void execute(const ControlCommand& command, std::stop_token) override {
    std::lock_guard lock(mutex);
    commands.push_back(command);
    arrived.notify_all();
  }
  /// Waits (on the fast path's own thread) until `count` commands arrived.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(5), [&] { return commands.size() >= count; });
  }
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<ControlCommand> commands;
};

/// Audits commands, holding the first "queued" record until released, so
/// the peer's executor stays busy inside the queue while the device floods.
class HeldAudit final : public AuditWriter {
 public:
  void append(const AuditRecord& record) override {
    std::unique_lock lock(mutex);
    if (record.status != CommandStatus::queued) return;
    ++queued;
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
  void awaitEntered() {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return entered; }));
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  int queuedCount() {
    std::lock_guard lock(mutex);
    return queued;
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  int queued = 0;
};

class FakePeerFixture : public ::testing::Test {
 protected:
  WebRTCPeerServices services() {
    WebRTCPeerServices s;
    s.engine = engine;
    s.displayManager = displays;
    s.windowBounds = windows;
    s.capturerFactory = FakeVideoCapturer::factory(capturer);
    s.scheduler = std::shared_ptr<Scheduler>(scheduler.get(), [](Scheduler*) {});
    s.clock = std::shared_ptr<const Clock>(&clock, [](const Clock*) {});
    s.transportConfiguration = [] { return RtcTransportConfiguration{}; };
    return s;
  }

  std::shared_ptr<WebRTCPeer> makePeer(std::optional<ClientInfo> info = std::nullopt,
                                       PreferredRoute route = PreferredRoute::lan) {
    auto peer = WebRTCPeer::create(services(), info, route);
    connection = engine->connections.back();
    return peer;
  }

  /// Runs `work` on another thread until it finishes, moving the manual
  /// clock in 1 ms steps while at least `timers` tasks are scheduled (from
  /// when the worker has reached its wait until the wait's timer fired);
  /// returns how far the clock moved.
  std::chrono::milliseconds runAdvancing(const std::function<void()>& work, std::size_t timers = 1) {
    auto done = std::async(std::launch::async, work);
    std::chrono::milliseconds moved{0};
    bool started = false;
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      // Let the worker reach its wait before time moves on.
      if (!started && scheduler->pendingCount() < timers) {
        std::this_thread::yield();
        continue;
      }
      started = true;
      if (scheduler->pendingCount() < timers) {
        std::this_thread::yield();
        continue;
      }
      scheduler->advance(std::chrono::milliseconds(1));
      moved += std::chrono::milliseconds(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    done.get();
    return moved;
  }

  std::vector<std::string> capturerCalls() {
    std::lock_guard lock(capturer->mutex);
    return capturer->calls;
  }

  ManualClock clock;
  std::unique_ptr<ManualScheduler> scheduler = std::make_unique<ManualScheduler>(clock);
  std::shared_ptr<FakeRtcEngine> engine = std::make_shared<FakeRtcEngine>();
  FakeRtcConnection* connection = nullptr;
  std::shared_ptr<StaticDisplayManager> displays = oneDisplay(3024, 1964);
  std::shared_ptr<StaticWindowBounds> windows = std::make_shared<StaticWindowBounds>();
  std::shared_ptr<FakeVideoCapturer::Shared> capturer = std::make_shared<FakeVideoCapturer::Shared>();
};

}  // namespace qmz::testing
