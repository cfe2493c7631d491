#include "capture/EdidName.hpp"

#include <array>

namespace qmz {

std::string edidMonitorName(const std::vector<std::uint8_t>& edid) {
  static constexpr std::array<std::uint8_t, 8> header = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  if (edid.size() < 128) return {};
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (edid[i] != header[i]) return {};
  }
  // Four 18-byte descriptors at 54; a display descriptor starts 00 00 00 <tag>.
  for (std::size_t offset = 54; offset + 18 <= 126; offset += 18) {
    if (edid[offset] != 0 || edid[offset + 1] != 0 || edid[offset + 2] != 0 || edid[offset + 3] != 0xFC) continue;
    std::string name;
    for (std::size_t i = offset + 5; i < offset + 18; ++i) {
      const std::uint8_t c = edid[i];
      if (c == 0x0A) break;  // the text ends with a line feed when shorter than 13
      if (c < 0x20 || c > 0x7E) return {};
      name.push_back(static_cast<char>(c));
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
  }
  return {};
}

}  // namespace qmz
