#pragma once

// The exact bytes a device signs to open a session, and the host verifies.

#include <string>
#include <string_view>

#include "protocol/Uuid.hpp"

namespace qmz::SessionProof {

/// Names the message's purpose and format version; device and host must agree
/// on it byte for byte.
inline constexpr std::string_view label = "QMZ_SESSION_OPEN_V1";

/// Five lines joined by a single line feed, without a final one: the label,
/// the device identifier, the token, the challenge identifier in lower case
/// and the challenge. Texts are taken exactly as given (UTF-8 bytes).
std::string message(std::string_view deviceID, std::string_view token, const Uuid& challengeID,
                    std::string_view challenge);

}  // namespace qmz::SessionProof
