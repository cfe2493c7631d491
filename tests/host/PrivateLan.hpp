#pragma once

// A network namespace for the end-to-end tests in which the host has a LAN
// address of its own and nothing it sends can leave.

#include <string>

#include "network/NetworkNamespace.hpp"

namespace qmz::testing {

/// Moves the test into a network namespace of its own with only `lo` and a
/// veth pair whose both ends stay in it: the host has a LAN address
/// (10.20.30.40), and nothing it sends can leave. Empty when done, else why
/// not.
inline std::string enterPrivateLan() {
  if (auto why = enterFreshNetworkNamespace(); !why.empty()) return why;
  if (!ip({"link", "set", "lo", "up"}) || !ip({"link", "add", "qmz0", "type", "veth", "peer", "name", "qmz1"}) ||
      !ip({"addr", "add", "10.20.30.40/24", "dev", "qmz0"}) || !ip({"link", "set", "qmz0", "up"}) ||
      !ip({"link", "set", "qmz1", "up"})) {
    return "cannot set up the namespace's links (ip, veth)";
  }
  return {};
}

}  // namespace qmz::testing
