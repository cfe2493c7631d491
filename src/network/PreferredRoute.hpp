#pragma once

// The kind of network path a device should prefer to reach the host.

#include <array>
#include <string_view>
#include <utility>

#include "protocol/Json.hpp"

namespace qmz {

/// "lan" for a private-range address, "tailscale" for a mesh-VPN (tailnet)
/// address, "automatic" for anything else.
enum class PreferredRoute { automatic, lan, tailscale };

template <>
struct WireEnumTraits<PreferredRoute> {
  static constexpr std::string_view typeName = "PreferredRoute";
  static constexpr std::array<std::pair<PreferredRoute, std::string_view>, 3> cases{{
      {PreferredRoute::automatic, "automatic"},
      {PreferredRoute::lan, "lan"},
      {PreferredRoute::tailscale, "tailscale"},
  }};
};

}  // namespace qmz
