/*
 * JSON conversion for each protocol record. Each fromJson reads its keys through the reader's
 * required and optional getters. Each toJson writes the same keys through put, in the same order.
 * The two classes keep their fields private, so a proof or a command can only be built in the
 * shapes their public constructors allow.
 */
#include "protocol/SessionRecords.hpp"

#include <algorithm>

namespace qmz {

PairCompleteRequest PairCompleteRequest::fromJson(const JsonObjectReader& r) {
  // A braced list binds values to fields by position, in declaration order. Reordering the
  // struct's fields would silently swap two strings here. Its clauses are evaluated left to right,
  // so keys are read in the order written.
  return {
      r.required<std::string>("one_time_code"),
      r.required<std::string>("device_id"),
      r.required<std::string>("public_key"),
      r.optional<std::string>("device_name"),
      r.optional<std::string>("model_identifier"),
      r.optional<std::string>("mac_address"),
  };
}

void PairCompleteRequest::toJson(JsonObjectWriter& w) const {
  w.put("one_time_code", oneTimeCode);
  w.put("device_id", deviceID);
  w.put("public_key", publicKey);
  w.put("device_name", deviceName);
  w.put("model_identifier", modelIdentifier);
  w.put("mac_address", macAddress);
}

PairCompleteResponse PairCompleteResponse::fromJson(const JsonObjectReader& r) {
  // Same positional binding: token first, then the issued_at date.
  return {r.required<std::string>("token"), r.required<Date>("issued_at")};
}

void PairCompleteResponse::toJson(JsonObjectWriter& w) const {
  w.put("token", token);
  w.put("issued_at", issuedAt);
}

PairCodeResponse PairCodeResponse::fromJson(const JsonObjectReader& r) {
  return {r.required<std::string>("one_time_code"), r.required<Date>("expires_at")};
}

void PairCodeResponse::toJson(JsonObjectWriter& w) const {
  w.put("one_time_code", oneTimeCode);
  w.put("expires_at", expiresAt);
}

SessionChallengeRequest SessionChallengeRequest::fromJson(const JsonObjectReader& r) {
  return {r.required<std::string>("device_id"), r.required<std::string>("token")};
}

void SessionChallengeRequest::toJson(JsonObjectWriter& w) const {
  w.put("device_id", deviceID);
  w.put("token", token);
}

SessionChallengeResponse SessionChallengeResponse::fromJson(const JsonObjectReader& r) {
  return {
      r.required<Uuid>("challenge_id"),
      r.required<std::string>("challenge"),
      r.required<Date>("expires_at"),
  };
}

void SessionChallengeResponse::toJson(JsonObjectWriter& w) const {
  w.put("challenge_id", challengeID);
  w.put("challenge", challenge);
  w.put("expires_at", expiresAt);
}

// With no proof, both proof fields are absent.
SessionOpenRequest::SessionOpenRequest(std::string deviceID, std::string token)
    : SessionOpenRequest(std::move(deviceID), std::move(token), std::nullopt, std::nullopt) {}

// With a proof, both fields are always present. The public constructors cannot produce a request
// that has only one of them.
SessionOpenRequest::SessionOpenRequest(std::string deviceID, std::string token, Uuid challengeID,
                                       std::string signature)
    : SessionOpenRequest(std::move(deviceID), std::move(token), std::optional<Uuid>(challengeID),
                         std::optional<std::string>(std::move(signature))) {}

// Accepts any combination of proof fields. Only the two delegating constructors and fromJson call
// it.
SessionOpenRequest::SessionOpenRequest(std::string deviceID, std::string token,
                                       std::optional<Uuid> challengeID,
                                       std::optional<std::string> signature)
    : deviceID_(std::move(deviceID)),
      token_(std::move(token)),
      challengeID_(challengeID),
      signature_(std::move(signature)) {}

SessionOpenRequest SessionOpenRequest::fromJson(const JsonObjectReader& r) {
  // Keys are read one by one, in order, so a failure names the first bad key
  // (the order in which call arguments are evaluated is unspecified).
  auto deviceID = r.required<std::string>("device_id");
  auto token = r.required<std::string>("token");
  auto challengeID = r.optional<Uuid>("challenge_id");
  auto signature = r.optional<std::string>("signature");
  // This is the only path on which challenge_id and signature can be present independently,
  // because each is read as its own optional.
  return SessionOpenRequest(std::move(deviceID), std::move(token), challengeID, std::move(signature));
}

void SessionOpenRequest::toJson(JsonObjectWriter& w) const {
  w.put("device_id", deviceID_);
  w.put("token", token_);
  w.put("challenge_id", challengeID_);
  w.put("signature", signature_);
}

std::vector<std::string> EndpointInventory::candidateHosts() const {
  // The mesh-VPN name deliberately comes before the plain host name.
  const std::optional<std::string> ordered[] = {primaryHost, lanHost, tailscaleHost,
                                                tailscaleHostname, hostname};
  std::vector<std::string> hosts;
  for (const auto& host : ordered) {
    if (!host || host->empty()) continue;
    // Compares exact bytes: "Mac" and "mac" both stay. A linear search is enough for at most five
    // entries.
    if (std::find(hosts.begin(), hosts.end(), *host) != hosts.end()) continue;
    hosts.push_back(*host);
  }
  return hosts;
}

EndpointInventory EndpointInventory::fromJson(const JsonObjectReader& r) {
  // Positional binding again. tailscale_host is read before hostname, matching the struct's
  // declaration order.
  return {
      r.required<std::string>("primary_host"),
      r.optional<std::string>("lan_host"),
      r.optional<std::string>("tailscale_host"),
      r.optional<std::string>("hostname"),
      r.optional<std::string>("tailscale_hostname"),
  };
}

void EndpointInventory::toJson(JsonObjectWriter& w) const {
  w.put("primary_host", primaryHost);
  w.put("lan_host", lanHost);
  w.put("tailscale_host", tailscaleHost);
  w.put("hostname", hostname);
  w.put("tailscale_hostname", tailscaleHostname);
}

SessionOpenResponse SessionOpenResponse::fromJson(const JsonObjectReader& r) {
  // Eight clauses bound in order to the struct's eight fields. Only the session identifier and the
  // expiry are required.
  return {
      r.required<Uuid>("session_id"),
      r.required<Date>("expires_at"),
      r.optional<std::string>("hostname"),
      r.optional<std::string>("username"),
      r.optional<std::string>("hardware_id"),
      r.optional<std::string>("mac_address"),
      r.optional<EndpointInventory>("endpoints"),
      r.optional<std::string>("tls_pin_sha256"),
  };
}

void SessionOpenResponse::toJson(JsonObjectWriter& w) const {
  w.put("session_id", sessionID);
  w.put("expires_at", expiresAt);
  w.put("hostname", hostname);
  w.put("username", username);
  w.put("hardware_id", hardwareID);
  w.put("mac_address", macAddress);
  w.put("endpoints", endpoints);
  w.put("tls_pin_sha256", tlsPinSHA256);
}

SessionStateResponse SessionStateResponse::fromJson(const JsonObjectReader& r) {
  // The counts are read as 64-bit integers without any range check.
  return {
      r.optional<Uuid>("active_session_id"),
      r.required<std::int64_t>("queue_depth"),
      r.required<std::int64_t>("awaiting_approval"),
  };
}

void SessionStateResponse::toJson(JsonObjectWriter& w) const {
  w.put("active_session_id", activeSessionID);
  w.put("queue_depth", queueDepth);
  w.put("awaiting_approval", awaitingApproval);
}

// Stores only the wire form. payload() builds a new CommandPayload from these fields, so the
// arguments are checked on every call to it.
SessionCommandRequest::SessionCommandRequest(const CommandPayload& payload)
    : kind_(payload.kind()), args_(payload.args()) {}

SessionCommandRequest::SessionCommandRequest(CommandKind kind, CommandArgs args)
    : kind_(kind), args_(std::move(args)) {}

SessionCommandRequest SessionCommandRequest::fromJson(const JsonObjectReader& r) {
  // A call's arguments are evaluated in unspecified order. Reading "kind" in its own statement
  // makes a failure there come before any failure on "args".
  auto kind = r.required<CommandKind>("kind");  // before "args", so its failure is reported first
  return SessionCommandRequest(kind, r.required<CommandArgs>("args"));
}

void SessionCommandRequest::toJson(JsonObjectWriter& w) const {
  w.put("kind", kind_);
  w.put("args", args_);
}

SessionCommandResponse SessionCommandResponse::fromJson(const JsonObjectReader& r) {
  // The identifier is bound first, then the status, following field order.
  return {r.required<Uuid>("id"), r.required<CommandStatus>("status")};
}

void SessionCommandResponse::toJson(JsonObjectWriter& w) const {
  w.put("id", id);
  w.put("status", status);
}

}  // namespace qmz
