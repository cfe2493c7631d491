// Request helpers and registrars that both servers use.

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <string_view>
#include <system_error>

#include "api/ApiServers.hpp"
#include "capture/CaptureEngine.hpp"
#include "capture/DisplayManager.hpp"
#include "desktop/WindowBoundsLookup.hpp"
#include "http/ErrorAbort.hpp"
#include "protocol/AssistantRecords.hpp"
#include "protocol/IsoDate.hpp"
#include "streaming/RtcSessionManager.hpp"

namespace qmz {

namespace {

// Names read by the access checks below: the session header for device routes, and the local token
// header or query for localhost assistant routes.
constexpr std::string_view kSessionHeader = "x-session-id";
constexpr std::string_view kLocalTokenHeader = "x-qmz-local-token";
constexpr std::string_view kLocalTokenQuery = "local_token";

/// A decimal integer: an optional "+" or "-", then digits only, within the
/// 64-bit range.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  // The leading "+" is stripped by hand because from_chars does not accept it. A "-" right after
  // it is refused, so "+-3" and a lone "+" give nothing while "+12" gives 12.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, error] = std::from_chars(text.data(), end, value);
  // Trailing text such as "12px", leading blanks and values beyond the 64-bit range all fail here.
  if (error != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// A missing or unreadable value falls back, so "width=abc" acts like no width at all. Negative
// numbers are passed through unchanged.
std::int64_t queryInteger(const Request& request, std::string_view name, std::int64_t fallback) {
  auto text = request.query(name);
  if (!text) return fallback;
  return parseDecimal(*text).value_or(fallback);
}

/// Shortest text that reads back to the same value, always with a
/// fractional part ("2.0", "1.5").
std::string decimalWithFraction(double value) {
  std::array<char, 64> buffer{};
  // to_chars gives the shortest round-trip form, so 2.0 comes out as "2". If it fails,
  // std::to_string's fixed six-decimal form is used instead.
  auto [ptr, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string text = error == std::errc() ? std::string(buffer.data(), ptr) : std::to_string(value);
  // ".0" is added only when the text is all digits and minus signs. "2" becomes "2.0", while
  // "1.5", "1e+20" and "inf" stay as they are.
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

// Only space and tab count as blanks. Other whitespace is kept.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Changes ASCII capitals only and leaves every other byte as it is.
std::string lowercased(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

/// "lan" or "tailscale" for an address text, undecided (nothing) otherwise.
/// An IPv4-mapped IPv6 text loses its "::ffff:" prefix when what remains is
/// a dotted quad.
std::optional<PreferredRoute> classify(std::string_view address) {
  std::string text(address);
  // The prefix is compared lowercased, so "::FFFF:" also matches.
  if (lowercased(text).starts_with("::ffff:")) {
    std::string rest = text.substr(7);
    std::size_t parts = 0;
    bool emptyPart = false;
    std::size_t start = 0;
    while (true) {
      std::size_t dot = rest.find('.', start);
      std::size_t length = (dot == std::string::npos ? rest.size() : dot) - start;
      if (length == 0) emptyPart = true;
      ++parts;
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (parts == 4 && !emptyPart) text = rest;
  }
  // The private-address test runs before the tailscale one.
  if (NetworkInfo::isPrivateIPv4Address(text)) return PreferredRoute::lan;
  if (NetworkInfo::isTailscaleIPv4Address(text)) return PreferredRoute::tailscale;
  return std::nullopt;
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

/// Equal texts, in time that depends on neither text's content or length:
/// the digests are compared, not the texts.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Hashing first gives two 32-byte digests whatever the input lengths, so CRYPTO_memcmp always
  // compares the same number of bytes.
  auto da = digest(a);
  auto db = digest(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace

// ---- access checks ----------------------------------------------------------

Uuid ApiServers::extractSessionID(const Request& request) {
  auto value = request.header(kSessionHeader);
  std::optional<Uuid> id = value ? Uuid::parse(*value) : std::nullopt;
  // A missing header and a header that is no UUID get the same 401.
  if (!id) throwError(HttpStatus::unauthorized, "x-session-id header must be uuid", "invalid_session");
  return *id;
}

HostSession ApiServers::validatedSession(const Request& request, HostState& hostState) {
  const Uuid id = extractSessionID(request);
  // The host state judges the ID together with the peer address.
  auto session = hostState.validatedSession(id, request.peerAddress());
  if (!session) {
    throwError(HttpStatus::unauthorized, kInactiveSessionReason, "invalid_session");
  }
  // A paired phone's connection keeps its place while the session lasts.
  request.vouchForConnection(hostState.endFlag(session->id));
  return *session;
}

void ApiServers::validateLocalAIToken(const Request& request, const HostServices& services) {
  // A header that is present decides alone, even when it is wrong.
  std::optional<std::string> presented = request.header(kLocalTokenHeader);
  // The query is read only when the header is absent. A header that is present but empty is
  // rejected, and the query is never consulted.
  if (!presented) presented = request.query(kLocalTokenQuery);
  // An empty configured token rejects every request, so an empty presented token can never match
  // it.
  const bool accepted = presented && !presented->empty() && !services.localAIToken.empty() &&
                        constantTimeEquals(*presented, services.localAIToken);
  if (!accepted) {
    // A local web page tries this without the token, over and over: its
    // connection holds no place once answered.
    request.closeConnectionAfterAnswer();
    throwError(HttpStatus::unauthorized,
               "x-qmz-local-token header or local_token query is required for localhost AI API access",
               "invalid_local_token");
  }
  // An assistant's connection (its event socket too) keeps its place.
  request.vouchForConnection();
}

// ---- shared request helpers ---------------------------------------------------

Uuid ApiServers::parseCommandID(const Request& request) {
  auto text = request.pathParameter("id");
  std::optional<Uuid> id = text ? Uuid::parse(*text) : std::nullopt;
  // A missing or malformed path ID is a 400, unlike the session checks' 401.
  if (!id) throwError(HttpStatus::badRequest, "id must be uuid", "invalid_id");
  return *id;
}

std::pair<std::int64_t, std::int64_t> ApiServers::parseSnapshotQuery(const Request& request) {
  // Each value falls back on its own default when missing or unreadable.
  return {queryInteger(request, "width", defaultSnapshotWidth),
          queryInteger(request, "quality", defaultSnapshotQuality)};
}

Response ApiServers::snapshotResponse(const SnapshotFrame& frame) {
  const SnapshotMeta& meta = frame.meta;
  Response response(HttpStatus::ok, "image/jpeg", std::string(frame.data.begin(), frame.data.end()));
  response.header("x-captured-at", formatIso8601(meta.capturedAt));
  response.header("x-width", std::to_string(meta.imageWidth));
  response.header("x-height", std::to_string(meta.imageHeight));
  response.header("x-display-origin-x", std::to_string(meta.displayOriginX));
  response.header("x-display-origin-y", std::to_string(meta.displayOriginY));
  response.header("x-display-width", std::to_string(meta.displayWidth));
  response.header("x-display-height", std::to_string(meta.displayHeight));
  // The scale goes through decimalWithFraction, so a scale of 2 reads "2.0".
  response.header("x-display-scale", decimalWithFraction(meta.displayScale));
  // Window headers appear only for values the frame carries.
  if (meta.windowOriginX) response.header("x-window-origin-x", std::to_string(*meta.windowOriginX));
  if (meta.windowOriginY) response.header("x-window-origin-y", std::to_string(*meta.windowOriginY));
  if (meta.windowWidth) response.header("x-window-width", std::to_string(*meta.windowWidth));
  if (meta.windowHeight) response.header("x-window-height", std::to_string(*meta.windowHeight));
  return response;
}

Response ApiServers::snapshot(const Request& request, const HostServices& services, const ApiProbes& probes) {
  auto [width, quality] = parseSnapshotQuery(request);
  const CaptureTarget target = services.rtc->currentCaptureTarget();
  DisplayManager& displays = *services.displayManager;
  std::uint32_t displayID = 0;
  // Picks the display to report for each target kind. A window uses the display that holds its
  // bounds, or the active main display when there is no bounds probe or it finds nothing.
  switch (target.kind()) {
    case CaptureTarget::Kind::display:
      displayID = displays.activeMainDisplayID();
      break;
    case CaptureTarget::Kind::specificDisplay:
      displayID = *target.displayID();
      break;
    case CaptureTarget::Kind::window: {
      std::optional<DesktopRect> bounds;
      if (probes.windowBounds) bounds = probes.windowBounds->bounds(*target.windowID());
      displayID = bounds ? displays.displayID(*bounds) : displays.activeMainDisplayID();
      break;
    }
  }
  return snapshotResponse(services.capture->snapshot(width, quality, target, displayID));
}

PreferredRoute ApiServers::resolvePeerRoute(const Request& request) {
  // Tried in order: the peer address, then the first forwarded address, then the hint header, then
  // tailscale as the default.
  if (const auto& peer = request.peerAddress()) {
    if (auto route = classify(*peer)) return *route;
  }
  if (auto forwarded = request.header("X-Forwarded-For")) {
    std::string_view rest = *forwarded;
    std::string_view first;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      if (!part.empty()) {
        first = part;
        break;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    first = trimBlanks(first);
    if (!first.empty()) {
      if (auto route = classify(first)) return *route;
    }
    // An unclassified forwarded address falls through to the hint.
  }
  if (auto hint = request.header("X-Client-Network-Hint")) {
    // Only "lan", after trimming and lowercasing, gives lan: " LAN " is lan, while any other hint,
    // such as "wifi", gives tailscale.
    return lowercased(trimBlanks(*hint)) == "lan" ? PreferredRoute::lan : PreferredRoute::tailscale;
  }
  return PreferredRoute::tailscale;
}

ControlCommand ApiServers::makeCommand(CommandSource source, const CommandPayload& payload, bool dangerous,
                                       const Clock& clock) {
  // Each call makes a fresh random ID and stamps the command with the clock's current time.
  return ControlCommand::make(Uuid::random(), source, 100, payload, dangerous, clock.now());
}

std::string ApiServers::connectedEventText(const Clock& clock) {
  // Any failure in building or encoding the event yields "{}", so the greeting never throws.
  try {
    AIEvent event{AIEventType::Type::connected, std::nullopt, std::nullopt, std::nullopt,
                  std::nullopt, std::nullopt, clock.now()};
    return encodeJson(event);
  } catch (...) {
    return "{}";
  }
}

// ---- shared registrars ----------------------------------------------------------

void ApiServers::registerCommandDecisionRoute(Router& router, std::string_view action,
                                              CommandDecisionHandler handler) {
  // For "approve" the path becomes "/v1/qmz/commands/:id/approve". An empty result from the
  // handler is answered 404.
  router.post("/v1/qmz/commands/:id/" + std::string(action),
              [handler = std::move(handler)](const Request& request) -> CommandResult {
                auto result = handler(request);
                if (!result) throwError(HttpStatus::notFound, "command not found", "not_found");
                return *result;
              });
}

void ApiServers::registerEventSocketRoute(Router& router, WebSocketUpgradeHandler handler) {
  // Both servers serve their event socket at this one path.
  router.webSocket("/v1/qmz/events", std::move(handler));
}

}  // namespace qmz
