#pragma once

// Puts the calling test process into a fresh network namespace (only a
// loopback interface, down) so it can change links and addresses freely and
// nothing it does reaches a real network.

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/ProcessRunner.hpp"

namespace qmz::testing {

/// Empty when the process is now in a fresh namespace, else why not.
inline std::string enterFreshNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("network namespaces are not permitted here (unshare: ") + std::strerror(errno) + ")";
  }
  return {};
}

/// Runs `ip` with the arguments in the current namespace; true on success.
inline bool ip(const std::vector<std::string>& arguments) {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (ProcessRunner::isExecutableFile(path)) {
      return ProcessRunner::run(path, arguments, {.timeout = std::chrono::seconds(10)}).succeeded();
    }
  }
  return false;
}

}  // namespace qmz::testing
