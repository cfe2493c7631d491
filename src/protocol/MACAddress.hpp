#pragma once

// Normalises a network hardware address as a device reports it.

#include <optional>
#include <string>
#include <string_view>

namespace qmz::MACAddress {

/// Keeps only the hexadecimal digits of `text` (separators, blanks and any
/// other character are dropped; a digit carrying a combining mark makes the
/// whole text no address); exactly twelve must remain, returned as six
/// lower-case pairs joined by ":" ("aa:bb:cc:dd:ee:ff"). Otherwise, or for an
/// absent input, the result is absent.
std::optional<std::string> normalize(std::optional<std::string_view> text);

}  // namespace qmz::MACAddress
