#pragma once

// The title shown for a paired device: its own name, else a readable model
// name, else the raw model identifier, else a fallback text.

#include <optional>
#include <string>
#include <string_view>

namespace qmz::PairedDeviceTitle {

struct Resolution {
  std::string title;
  bool usesDeviceName = false;  // title is the device's own name
  friend bool operator==(const Resolution&, const Resolution&) = default;
};

/// The marketing name of a known model identifier (exact, case-sensitive).
std::optional<std::string> marketingName(std::string_view modelIdentifier);

Resolution resolve(const std::optional<std::string>& deviceName, const std::optional<std::string>& modelIdentifier,
                   const std::string& unknownFallback);

/// `text` without Unicode white space and line breaks at either end.
std::string trimWhitespace(std::string_view text);

}  // namespace qmz::PairedDeviceTitle
