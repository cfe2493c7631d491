#pragma once

// The link a device follows (or scans as a QR code) to pair:
// "quillmere://pair?v=1&host=…&port=…&code=…&pin_sha256=…&preferred_route=…"
// then "lan_host", "tailscale_host", "tailscale_hostname" and "hardware_id"
// when known, in that order. It never carries the local token.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "network/NetworkInfo.hpp"

namespace qmz {

class PairingLink {
 public:
  PairingLink() = delete;

  static std::string make(const NetworkInfo::PairingEndpointInventory& inventory, std::int64_t port,
                          std::string_view code, std::string_view pinSHA256,
                          const std::optional<std::string>& hardwareID);

  /// Percent-encodes everything but the unreserved characters (letters,
  /// digits, "-", ".", "_", "~"), so a value can never end its item early.
  static std::string encodeQueryValue(std::string_view value);
};

}  // namespace qmz
