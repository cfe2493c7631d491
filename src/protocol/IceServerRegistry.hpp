#pragma once

// The ICE servers a new WebRTC peer is configured with: two public STUN
// servers and, when the environment names one, a TURN server.

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmz::IceServerRegistry {

/// Two public STUN servers of different operators, tried in this order.
inline constexpr std::array<std::string_view, 2> defaultStunURLs{
    "stun:stun.l.google.com:19302",
    "stun:stun.cloudflare.com:3478",
};

/// ICE candidates gathered ahead of need.
inline constexpr int candidatePoolSize = 4;

/// Names of the environment variables that describe the extra TURN server.
inline constexpr std::string_view turnURLVariable = "QMZ_TURN_URL";    // URLs joined by "|"
inline constexpr std::string_view turnUserVariable = "QMZ_TURN_USER";  // user name
inline constexpr std::string_view turnPassVariable = "QMZ_TURN_PASS";  // credential

/// One TURN server entry.
struct TurnServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;

  friend bool operator==(const TurnServer&, const TurnServer&) = default;
};

/// Looks one environment variable up: its value, or nothing when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// Zero or one TURN server from the variables above: the URL list is split at
/// "|", each piece trimmed of Unicode space separators and tabs (line breaks
/// stay), empty pieces dropped; without a URL nothing else is read. User name
/// and credential are used untrimmed and only when not empty. URLs are not
/// checked for syntax.
std::vector<TurnServer> additionalTurnServers(const EnvironmentLookup& lookup);

/// The same over a map of variable names to values.
std::vector<TurnServer> additionalTurnServers(const std::map<std::string, std::string>& environment);

/// The same over the process environment, read at the moment of the call.
std::vector<TurnServer> additionalTurnServersFromProcess();

}  // namespace qmz::IceServerRegistry
