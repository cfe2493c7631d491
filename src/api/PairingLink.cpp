/*
 * Builds the link a device follows to pair. make lists name and value items in a fixed order: the
 * six required items first, then each optional host and the hardware ID only when present. It then
 * joins them with "&" after the scheme prefix. Each value goes through encodeQueryValue, while
 * names are written as they stand.
 */
#include "api/PairingLink.hpp"

#include <utility>
#include <vector>

namespace qmz {

std::string PairingLink::make(const NetworkInfo::PairingEndpointInventory& inventory, std::int64_t port,
                              std::string_view code, std::string_view pinSHA256,
                              const std::optional<std::string>& hardwareID) {
  // A vector rather than a map, so the items keep the order the header documents instead of
  // sorting by name.
  std::vector<std::pair<std::string_view, std::string>> items{
      {"v", "1"},
      {"host", inventory.primaryHost},
      {"port", std::to_string(port)},
      {"code", std::string(code)},
      {"pin_sha256", std::string(pinSHA256)},
      {"preferred_route", std::string(rawValue(inventory.preferredRoute))},
  };
  if (inventory.lanHost) items.emplace_back("lan_host", *inventory.lanHost);
  if (inventory.tailscaleHost) items.emplace_back("tailscale_host", *inventory.tailscaleHost);
  if (inventory.tailscaleHostname) items.emplace_back("tailscale_hostname", *inventory.tailscaleHostname);
  if (hardwareID) items.emplace_back("hardware_id", *hardwareID);

  std::string link = "quillmere://pair?";
  // Puts "&" only between items, never before the first.
  bool first = true;
  for (const auto& [name, value] : items) {
    if (!first) link += '&';
    first = false;
    link += name;
    link += '=';
    link += encodeQueryValue(value);
  }
  return link;
}

std::string PairingLink::encodeQueryValue(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Only a lower bound: each encoded byte takes three characters.
  out.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      // Encodes each byte on its own, high nibble then low: a space (0x20) becomes "%20", and a
      // two-byte UTF-8 letter becomes two such triples.
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace qmz
