/*
 * Converts each signalling record to and from a JSON object, field by field, with snake_case keys
 * on the wire and camelCase members in C++. Each fromJson builds its record by braced aggregate
 * initialisation, so the reader calls are matched to members by position and must keep the
 * header's member order. Optional fields are read with the reader's optional and written back
 * through the same put call used for required ones. ClientMessage wraps a variant of client
 * information or a preset in a "type"/"payload" envelope, and the tag decides how the payload is
 * read.
 */
#include "protocol/SignalingRecords.hpp"

namespace qmz {

ClientInfo ClientInfo::fromJson(const JsonObjectReader& r) {
  // The initialisers go to screenWidth, screenHeight, scaleFactor and preferredPreset by position;
  // reordering these lines would silently assign values to the wrong members.
  return {
      r.required<std::int64_t>("screen_width"),
      r.required<std::int64_t>("screen_height"),
      r.required<double>("scale_factor"),
      r.optional<QualityPreset>("preferred_preset"),
  };
}

void ClientInfo::toJson(JsonObjectWriter& w) const {
  w.put("screen_width", screenWidth);
  w.put("screen_height", screenHeight);
  w.put("scale_factor", scaleFactor);
  w.put("preferred_preset", preferredPreset);
}

WebRTCOfferRequest WebRTCOfferRequest::fromJson(const JsonObjectReader& r) {
  return {
      r.required<std::string>("sdp"),
      r.required<std::string>("type"),
      r.optional<ClientInfo>("client_info"),
  };
}

void WebRTCOfferRequest::toJson(JsonObjectWriter& w) const {
  w.put("sdp", sdp);
  w.put("type", type);
  w.put("client_info", clientInfo);
}

WebRTCOfferResponse WebRTCOfferResponse::fromJson(const JsonObjectReader& r) {
  return {r.required<std::string>("sdp"), r.required<std::string>("type")};
}

void WebRTCOfferResponse::toJson(JsonObjectWriter& w) const {
  w.put("sdp", sdp);
  w.put("type", type);
}

SessionRenegotiateRequest SessionRenegotiateRequest::fromJson(const JsonObjectReader& r) {
  return {r.required<std::string>("offer_sdp")};
}

void SessionRenegotiateRequest::toJson(JsonObjectWriter& w) const { w.put("offer_sdp", offerSDP); }

SessionRenegotiateResponse SessionRenegotiateResponse::fromJson(const JsonObjectReader& r) {
  return {r.required<std::string>("answer_sdp")};
}

void SessionRenegotiateResponse::toJson(JsonObjectWriter& w) const { w.put("answer_sdp", answerSDP); }

ICECandidateRequest ICECandidateRequest::fromJson(const JsonObjectReader& r) {
  return {
      r.required<std::string>("candidate"),
      r.required<std::int32_t>("sdp_mline_index"),
      r.optional<std::string>("sdp_mid"),
  };
}

void ICECandidateRequest::toJson(JsonObjectWriter& w) const {
  w.put("candidate", candidate);
  w.put("sdp_mline_index", sdpMLineIndex);
  w.put("sdp_mid", sdpMid);
}

std::optional<QualityPreset> ClientMessage::qualityPreset() const {
  // get_if yields null when the variant holds ClientInfo, which turns into an empty optional.
  if (const auto* preset = std::get_if<QualityPreset>(&value_)) return *preset;
  return std::nullopt;
}

ClientMessage ClientMessage::fromJson(const JsonObjectReader& r) {
  auto type = r.required<std::string>("type");
  // The payload's shape follows the tag: an object for "client_info", a bare preset string such as
  // "lite" for "quality_preset".
  if (type == "client_info") return ClientMessage(r.required<ClientInfo>("payload"));
  if (type == "quality_preset") return ClientMessage(r.required<QualityPreset>("payload"));
  // No value is returned on this path; an unmatched tag such as "ping" is handed to the reader's
  // fail for the "type" field.
  r.fail("type", "Unknown client message type: " + type);
}

void ClientMessage::toJson(JsonObjectWriter& w) const {
  // The variant has two alternatives, so the else branch takes anything that is not ClientInfo to
  // be a preset.
  if (const auto* info = clientInfo()) {
    w.put("type", std::string("client_info"));
    w.put("payload", *info);
  } else {
    w.put("type", std::string("quality_preset"));
    w.put("payload", std::get<QualityPreset>(value_));
  }
}

}  // namespace qmz
