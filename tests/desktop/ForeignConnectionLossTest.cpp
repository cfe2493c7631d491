// A connection opened elsewhere (a toolkit's) whose X server goes away:
// Xlib ends the process on it with status 1 and not a word unless it has a
// way out of ours from the start; with one, the program's own stop runs.

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "desktop/XConnection.hpp"
#include "support/VirtualDesktop.hpp"

// Last: Xlib's macros (None, Bool) clash with the test framework's names.
#include <X11/Xlib.h>

namespace qmz {
namespace {

/// In a process of its own: a connection opened straight through Xlib, as a
/// toolkit opens it, and its server ended under it.
[[noreturn]] void loseTheServerUnder(bool withStop, int server) {
  initializeXThreads();  // as the program has, with its own connections open
  Display* toolkits = XOpenDisplay(testing::VirtualDesktop::displayName().c_str());
  if (toolkits == nullptr) ::_exit(78);
  if (withStop) {
    stopOnLossOf(toolkits, [] {
      std::fprintf(stderr, "stopping in order\n");
      ::_exit(3);
    });
  }
  ::kill(server, SIGKILL);
  // Requests until Xlib finds the connection gone.
  for (;;) XSync(toolkits, False);
}

TEST(ForeignConnectionLossDeathTest, TheProgramsStopRunsInsteadOfXlibsSilentExit) {
  for (const bool withStop : {true, false}) {
    SCOPED_TRACE(withStop ? "with the program's stop" : "without");
    testing::VirtualDesktop::stop();  // each round ends its server: a fresh one each time
    QMZ_REQUIRE_DESKTOP({.windowManager = false});
    const auto server = testing::VirtualDesktop::serverPid();
    ASSERT_TRUE(server.has_value());
    if (withStop) {
      EXPECT_EXIT(loseTheServerUnder(true, *server), ::testing::ExitedWithCode(3), "stopping in order");
    } else {
      // What the way out replaces: the end Xlib gives it on its own.
      EXPECT_EXIT(loseTheServerUnder(false, *server), ::testing::ExitedWithCode(1), "");
    }
  }
  testing::VirtualDesktop::stop();
}

}  // namespace
}  // namespace qmz
