#pragma once

// The interoperability tests run a whole second WebRTC stack (a browser, a
// Python peer) that gathers candidates on every interface it can see and may
// announce them over multicast DNS. Moving the test process, and so every
// child it starts, into a fresh network namespace whose only interface is
// `lo` keeps all of that traffic on loopback.

#include <string>

#include "network/NetworkNamespace.hpp"

namespace qmz::testing {

/// Empty when the process now sees only an up `lo`, else why not.
inline std::string enterLoopbackOnlyNamespace() {
  if (auto why = enterFreshNetworkNamespace(); !why.empty()) return why;
  if (!ip({"link", "set", "lo", "up"})) return "cannot bring up lo in the fresh network namespace (ip)";
  return {};
}

}  // namespace qmz::testing
