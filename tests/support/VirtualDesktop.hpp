#pragma once

// A private X desktop (Xvfb + openbox, started through scripts/with-desktop)
// for the tests of one test process. Tests that talk to X start with
//
//   QMZ_REQUIRE_DESKTOP();                       // one screen, 1920x1080
//   QMZ_REQUIRE_DESKTOP({.twoMonitors = true});  // two 960x1080 monitors
//
// which starts the desktop on first use (or restarts it when the options
// differ from the running one, or when the test moved to another network
// namespace, where the server's abstract socket is out of reach), points
// DISPLAY at it and skips the test,
// saying why, when Xvfb or openbox is not installed. Every test process has
// its own server on a display number the server picked, so X tests run
// side by side under `ctest -j8` and need no DISPLAY from outside. The
// desktop stops when the process ends (a watchdog stops it if the process
// dies). Close every X connection to it before asking for other options.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qmz::testing {

struct VirtualDesktopOptions {
  bool twoMonitors = false;    // "QMZ-1" (primary) 960x1080+0+0 and "QMZ-2" 960x1080+960+0
  std::vector<std::string> monitors = {};  // NAME:WxH+X+Y ('*' before the name = primary); replaces twoMonitors
  bool xtest = true;           // false: the server lacks the XTEST extension
  bool windowManager = true;   // false: no openbox

  friend bool operator==(const VirtualDesktopOptions&, const VirtualDesktopOptions&) = default;
};

class VirtualDesktop {
 public:
  enum class State { ready, unavailable, failed };
  struct Outcome {
    State state = State::failed;
    std::string message;  // why it is unavailable or failed
  };

  /// Makes sure this process's private desktop runs with `options` and that
  /// DISPLAY names it.
  static Outcome ensure(const VirtualDesktopOptions& options = {});
  /// The running desktop's display name (":3"), empty when none runs.
  static std::string displayName();
  /// The process of the running desktop's window manager, when it has one.
  static std::optional<int> windowManagerPid();
  /// The process of the running desktop's X server.
  static std::optional<int> serverPid();
  /// Stops the private desktop now (also done at process exit).
  static void stop();

 private:
  /// The running desktop's process whose command is `command`.
  static std::optional<int> processNamed(const std::string& command);
};

}  // namespace qmz::testing

#define QMZ_REQUIRE_DESKTOP(...)                                                         \
  do {                                                                                   \
    auto qmzDesktop = ::qmz::testing::VirtualDesktop::ensure(__VA_ARGS__);               \
    if (qmzDesktop.state == ::qmz::testing::VirtualDesktop::State::unavailable)         \
      GTEST_SKIP() << "no private X desktop here: " << qmzDesktop.message;               \
    if (qmzDesktop.state == ::qmz::testing::VirtualDesktop::State::failed)              \
      FAIL() << "private X desktop did not start: " << qmzDesktop.message;               \
  } while (0)
