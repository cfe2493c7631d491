#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/Clock.hpp"

namespace qmz {

/// The one date form on the wire: UTC, whole seconds, "Z"
/// ("2025-03-01T09:05:07Z"). Fractions of a second are dropped (floored).
std::string formatIso8601(Date date);

/// Reads exactly the form formatIso8601 writes; anything else (fractions,
/// offsets, lower-case letters, out-of-range fields, a date the clock cannot
/// hold) yields nothing.
std::optional<Date> parseIso8601(std::string_view text);

}  // namespace qmz
