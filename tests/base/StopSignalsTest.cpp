// The program's stop signals, taken by a thread of their own: the actions run
// once, those marked first before the others, whatever the rest of the
// program waits for. The watcher is the process's own, so each case runs in a
// child process.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/StopSignals.hpp"
#include "support/InChild.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;

/// Runs `body` in a child process with the stop signals blocked, as the
/// program has them; its result is the child's exit status (0: all held).
/// `hangUpIgnored`: started with SIGHUP ignored, as nohup starts a program.
int inChild(const std::function<int()>& body, bool hangUpIgnored = false) {
  return testing::inChild([&body, hangUpIgnored] {
    if (hangUpIgnored) ::signal(SIGHUP, SIG_IGN);
    const sigset_t stopSignals = stopSignalSet();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return body();
  });
}

TEST(StopSignals, EachSignalRunsTheActionsOnceFirstOnesFirst) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    EXPECT_EQ(inChild([signal] {
                auto& stops = StopSignals::process();
                stops.watch();
                std::mutex mutex;
                std::string order;
                auto note = [&](char step) {
                  return [&, step] {
                    std::lock_guard lock(mutex);
                    order += step;
                  };
                };
                stops.onStop(note('a'));
                const auto removed = stops.onStop(note('x'));
                stops.onStop(note('b'), /*first=*/true);
                stops.onStop(note('c'));
                stops.remove(removed);
                if (stops.requested()) return 1;
                ::kill(::getpid(), signal);
                if (!stops.awaitRequest(std::chrono::steady_clock::now() + 30s)) return 2;
                ::kill(::getpid(), signal);  // a second signal changes nothing
                stops.end();                 // joins the thread, after its actions
                stops.onStop(note('d'));     // added after the stop: runs at once
                std::lock_guard lock(mutex);
                return order == "bacd" ? 0 : 3;
              }),
              0);
  }
}

// A signal that came before the watching started is taken once it starts;
// ended, the watcher leaves later signals blocked.
TEST(StopSignals, ASignalFromBeforeTheWatchIsTakenAndTheEndLeavesNoThread) {
  EXPECT_EQ(inChild([] {
              ::kill(::getpid(), SIGTERM);
              auto& stops = StopSignals::process();
              std::atomic<int> ran{0};
              stops.onStop([&] { ++ran; });
              stops.watch();
              if (!stops.awaitRequest(std::chrono::steady_clock::now() + 30s)) return 1;
              stops.end();
              return ran.load() == 1 ? 0 : 2;
            }),
            0);
}

// A closed terminal stops the program in order, unless it was started to
// outlive its terminal (nohup): then the hang-up is no stop.
TEST(StopSignals, AHangUpStopsTheProgramUnlessItWasStartedWithItIgnored) {
  EXPECT_EQ(inChild([] {
              auto& stops = StopSignals::process();
              stops.watch();
              ::kill(::getpid(), SIGHUP);
              if (!stops.awaitRequest(std::chrono::steady_clock::now() + 30s)) return 1;
              stops.end();
              return 0;
            }),
            0);
  EXPECT_EQ(inChild(
                [] {
                  auto& stops = StopSignals::process();
                  stops.watch();
                  ::kill(::getpid(), SIGHUP);
                  // Taken, it would be taken at once: the watcher waits for it.
                  if (stops.awaitRequest(std::chrono::steady_clock::now() + 2s)) return 2;
                  ::kill(::getpid(), SIGTERM);
                  if (!stops.awaitRequest(std::chrono::steady_clock::now() + 30s)) return 1;
                  stops.end();
                  return 0;
                },
                /*hangUpIgnored=*/true),
            0);
}

}  // namespace
}  // namespace qmz
