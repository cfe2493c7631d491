#pragma once

// Runs an outside program a test relies on (xrandr, a helper script) to its
// end. On a heavily loaded machine merely starting a program can take
// seconds, so the deadline is only there to end one that hangs; it never
// decides whether the program was quick enough.

#include <chrono>
#include <string>
#include <vector>

#include "base/ProcessRunner.hpp"

namespace qmz::testing {

inline constexpr std::chrono::seconds kToolDeadline{120};

inline ProcessRun runTool(const std::string& executable, const std::vector<std::string>& arguments) {
  return ProcessRunner::run(executable, arguments, {.timeout = kToolDeadline});
}

}  // namespace qmz::testing
