// Command → X event latency on a private desktop, without HTTP: a pointer
// move is handed to the command queue (through the window-aware executor and
// the input injector, as the host binds them) or to the pointer fast path,
// and the latency is the time until the recording test window receives the
// motion event. Prints p50 and p99 per road. The goal for the queue is a
// p50 of at most 1 ms.
//
//   build/bench/qmz_input_latency_bench [iterations]
//
// Starts its own Xvfb + openbox (scripts/with-desktop); exits with 77 when
// that is not possible here.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/TimerScheduler.hpp"
#include "commands/AIEventHub.hpp"
#include "commands/CommandQueue.hpp"
#include "commands/FastPathScheduler.hpp"
#include "commands/InputInjector.hpp"
#include "commands/WindowAwareExecutor.hpp"
#include "desktop/X11Clipboard.hpp"
#include "desktop/X11EventPoster.hpp"
#include "desktop/X11Windows.hpp"
#include "support/TestWindow.hpp"
#include "support/VirtualDesktop.hpp"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using qmz::testing::ReceivedEvent;
using qmz::testing::TestWindow;

class NullAudit final : public qmz::AuditWriter {
 public:
  void append(const qmz::AuditRecord&) override {}
};

qmz::ControlCommand moveTo(double x, double y) {
  return qmz::ControlCommand{qmz::Uuid::random(),       qmz::CommandSource::human, 100,
                             qmz::CommandKind::pointerMove,
                             {{"x", qmz::formatCoordinate(x)}, {"y", qmz::formatCoordinate(y)}},
                             false,
                             std::chrono::system_clock::now()};
}

/// Sends `iterations` moves through `send` and measures until each arrives.
std::vector<double> measure(TestWindow& window, const qmz::DesktopRect& geometry, int iterations,
                            const std::function<void(const qmz::ControlCommand&)>& send) {
  std::vector<double> micros;
  for (int i = 0; i < iterations; ++i) {
    window.clear();
    int dx = 10 + (i % 2) * 100;  // alternate, so every move is a real motion
    auto command = moveTo(geometry.x + dx, geometry.y + 50);
    auto start = Steady::now();
    send(command);
    if (!window.waitUntil(
            [&](const std::vector<ReceivedEvent>& events) {
              return std::any_of(events.begin(), events.end(),
                                 [&](const ReceivedEvent& e) { return e.kind == ReceivedEvent::Kind::motion && e.x == dx; });
            },
            2s)) {
      std::fprintf(stderr, "motion %d did not arrive\n", i);
      continue;
    }
    for (const auto& event : window.events()) {
      if (event.kind == ReceivedEvent::Kind::motion && event.x == dx) {
        micros.push_back(std::chrono::duration<double, std::micro>(event.receivedAt - start).count());
        break;
      }
    }
  }
  std::sort(micros.begin(), micros.end());
  return micros;
}

void report(const char* road, const std::vector<double>& sorted) {
  if (sorted.empty()) {
    std::printf("%-10s no samples\n", road);
    return;
  }
  auto at = [&](double q) { return sorted[std::min(sorted.size() - 1, std::size_t(q * double(sorted.size())))]; };
  std::printf("%-10s n=%zu  p50=%.0f us  p99=%.0f us  max=%.0f us\n", road, sorted.size(), at(0.50), at(0.99),
              sorted.back());
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 500;
  auto desktop = qmz::testing::VirtualDesktop::ensure();
  if (desktop.state != qmz::testing::VirtualDesktop::State::ready) {
    std::fprintf(stderr, "no private desktop: %s\n", desktop.message.c_str());
    return 77;
  }
  {
    TestWindow window({.x = 200, .y = 200, .width = 400, .height = 300});
    window.focus();
    auto geometry = window.rootGeometry();

    qmz::TimerScheduler timers("qmz.timer");
    auto injector = std::make_shared<qmz::InputInjector>(
        std::make_shared<qmz::X11EventPoster>(), std::make_shared<qmz::X11Clipboard>(), timers,
        qmz::InputInjector::Options{.logLine = [](const std::string&) {}});
    auto windows = std::make_shared<qmz::X11WindowManager>();
    auto bounds = std::make_shared<qmz::X11WindowBoundsLookup>();
    auto executor = std::make_shared<qmz::WindowAwareExecutor>(
        injector, windows, [] { return qmz::CaptureTarget::display(); },
        [bounds](std::uint32_t id) { return bounds->bounds(id); });
    auto queue = qmz::CommandQueue::create(std::make_shared<NullAudit>(), std::make_shared<qmz::AIEventHub>(), timers);
    queue->bindExecutor(executor);
    auto fastPath = qmz::FastPathScheduler::create(injector);

    measure(window, geometry, 20, [&](const qmz::ControlCommand& c) { queue->enqueue(c, std::nullopt); });  // warm-up
    report("queue", measure(window, geometry, iterations,
                            [&](const qmz::ControlCommand& c) { queue->enqueue(c, std::nullopt); }));
    report("fast path", measure(window, geometry, iterations, [&](const qmz::ControlCommand& c) { fastPath->submit(c); }));
  }
  qmz::testing::VirtualDesktop::stop();
  return 0;
}
