// Enqueue-to-executor latency and throughput of the command queue with an
// executor that does nothing, so what is measured is the queue itself:
// admission, the hand-over to the processing thread, validation, result
// recording, event fan-out and the audit record.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "base/TimerScheduler.hpp"
#include "commands/CommandQueue.hpp"
#include "runtime/AuditLogger.hpp"

namespace {

using Steady = std::chrono::steady_clock;

class NullAudit final : public qmz::AuditWriter {
 public:
  void append(const qmz::AuditRecord&) override {}
};

/// An open event socket that drops what it is given.
class NullSink final : public qmz::EventSink {
 public:
  void sendText(std::string text) override { benchmark::DoNotOptimize(text.data()); }
  void close(std::uint16_t) override {}
  void setCloseHandler(std::function<void()>) override {}
};

class StampingExecutor final : public qmz::CommandExecutor {
 public:
  void execute(const qmz::ControlCommand&, std::stop_token) override {
    lastCall.store(Steady::now().time_since_epoch().count(), std::memory_order_relaxed);
    calls.fetch_add(1, std::memory_order_release);
  }
  std::atomic<std::int64_t> calls{0};
  std::atomic<Steady::rep> lastCall{0};
};

qmz::ControlCommand click() {
  return {qmz::Uuid::random(), qmz::CommandSource::human, 100, qmz::CommandKind::pointerClick,
          {{"x", "812.25"}, {"y", "402.50"}, {"button", "left"}}, false, std::chrono::system_clock::now()};
}

/// Audit variants: 0 = none, 1 = the real daily file in a temporary folder.
struct Setup {
  explicit Setup(int auditKind) {
    if (auditKind == 1) {
      static int run = 0;
      folder = std::filesystem::temp_directory_path() /
               ("qmz-bench-audit-" + std::to_string(::getpid()) + "-" + std::to_string(run++));
      audit = std::make_shared<qmz::AuditLogger>(folder, qmz::AuditLogger::defaultRetentionDays);
    } else {
      audit = std::make_shared<NullAudit>();
    }
    hub->registerSink(std::make_shared<NullSink>());
    queue = qmz::CommandQueue::create(audit, hub, scheduler);
    queue->bindExecutor(executor);
  }
  ~Setup() {
    // The processing thread keeps the queue until it has written its last
    // record; only then may the folder go.
    std::weak_ptr<qmz::CommandQueue> last = queue;
    queue.reset();
    while (!last.expired()) std::this_thread::yield();
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }

  std::filesystem::path folder;
  qmz::TimerScheduler scheduler;
  std::shared_ptr<qmz::AuditWriter> audit;
  std::shared_ptr<qmz::AIEventHub> hub = std::make_shared<qmz::AIEventHub>();
  std::shared_ptr<StampingExecutor> executor = std::make_shared<StampingExecutor>();
  std::shared_ptr<qmz::CommandQueue> queue;
};

// One command at a time: time from calling enqueue to the executor's call.
void enqueueToExecuteLatency(benchmark::State& state) {
  Setup setup(static_cast<int>(state.range(0)));
  std::vector<double> micros;
  micros.reserve(100000);
  std::int64_t expected = 0;
  for (auto _ : state) {
    auto command = click();
    const auto start = Steady::now();
    setup.queue->enqueue(command, "10.0.0.2");
    ++expected;
    while (setup.executor->calls.load(std::memory_order_acquire) < expected) {
    }
    const auto called = Steady::time_point(Steady::duration(setup.executor->lastCall.load()));
    micros.push_back(std::chrono::duration<double, std::micro>(called - start).count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}
BENCHMARK(enqueueToExecuteLatency)->ArgName("realAudit")->Arg(0)->Arg(1)->UseRealTime();

// Bursts of 100 commands (within the capacity of 200), each burst waited out.
void throughput(benchmark::State& state) {
  Setup setup(static_cast<int>(state.range(0)));
  constexpr int burst = 100;
  std::int64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < burst; ++i) setup.queue->enqueue(click(), "10.0.0.2");
    expected += burst;
    while (setup.executor->calls.load(std::memory_order_acquire) < expected) {
    }
  }
  state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(throughput)->ArgName("realAudit")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
