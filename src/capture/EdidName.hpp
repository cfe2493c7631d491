#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qmz {

/// The monitor name a display's EDID block carries (its 0xFC descriptor),
/// trimmed; empty when the block is malformed or names nothing.
std::string edidMonitorName(const std::vector<std::uint8_t>& edid);

}  // namespace qmz
