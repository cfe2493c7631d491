#pragma once

// WebRTC signalling bodies and the tagged messages a device sends on the data
// channels.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "protocol/Json.hpp"

namespace qmz {

/// Stream quality levels. The order is fixed: the streaming peer indexes its
/// preset table by position.
enum class QualityPreset { lite, standard, quality };

template <>
struct WireEnumTraits<QualityPreset> {
  static constexpr std::string_view typeName = "QualityPreset";
  static constexpr std::array<std::pair<QualityPreset, std::string_view>, 3> cases{{
      {QualityPreset::lite, "lite"},
      {QualityPreset::standard, "standard"},
      {QualityPreset::quality, "quality"},
  }};
};

inline constexpr QualityPreset defaultQualityPreset = QualityPreset::standard;

/// The device's screen as it reports it, and its preferred quality.
struct ClientInfo {
  std::int64_t screenWidth;
  std::int64_t screenHeight;
  double scaleFactor;
  std::optional<QualityPreset> preferredPreset;

  /// The smaller of width and height, in the device's own units; the scale
  /// factor does not enter it.
  std::int64_t shortEdge() const { return std::min(screenWidth, screenHeight); }

  static ClientInfo fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// The device's offer. The host reads only `sdp` and `clientInfo`.
struct WebRTCOfferRequest {
  std::string sdp;
  std::string type;
  std::optional<ClientInfo> clientInfo;

  static WebRTCOfferRequest fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// The host's answer (type "answer").
struct WebRTCOfferResponse {
  std::string sdp;
  std::string type;

  static WebRTCOfferResponse fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// A new offer for the established peer.
struct SessionRenegotiateRequest {
  std::string offerSDP;

  friend bool operator==(const SessionRenegotiateRequest&, const SessionRenegotiateRequest&) = default;

  static SessionRenegotiateRequest fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// The answer to a renegotiation.
struct SessionRenegotiateResponse {
  std::string answerSDP;

  friend bool operator==(const SessionRenegotiateResponse&, const SessionRenegotiateResponse&) = default;

  static SessionRenegotiateResponse fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// One ICE candidate trickled by the device.
struct ICECandidateRequest {
  std::string candidate;
  std::int32_t sdpMLineIndex;
  std::optional<std::string> sdpMid;

  static ICECandidateRequest fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// A tagged data-channel message: {"type":"client_info","payload":{...}} or
/// {"type":"quality_preset","payload":"lite"}. Any other type fails to
/// decode, so the peer can try the same bytes as a command body.
class ClientMessage {
 public:
  using Value = std::variant<ClientInfo, QualityPreset>;

  ClientMessage(ClientInfo info) : value_(std::move(info)) {}  // NOLINT: implicit by design
  ClientMessage(QualityPreset preset) : value_(preset) {}      // NOLINT: implicit by design

  const Value& value() const { return value_; }
  /// The carried client information, or null for a preset message.
  const ClientInfo* clientInfo() const { return std::get_if<ClientInfo>(&value_); }
  /// The carried preset, or nothing for a client-information message.
  std::optional<QualityPreset> qualityPreset() const;

  static ClientMessage fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;

 private:
  Value value_;
};

}  // namespace qmz
