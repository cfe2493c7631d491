#pragma once

// The bodies a paired device and the host exchange to pair, open a session,
// read the session state and submit commands.
//
// Every record is a value with one field per JSON key, in declaration order;
// optional fields are omitted when absent and read as absent when missing or
// null. The records check types only: values are judged by their consumers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/CommandPayload.hpp"
#include "protocol/Json.hpp"

namespace qmz {

/// Device to host: complete pairing with the code shown by the host.
struct PairCompleteRequest {
  std::string oneTimeCode;
  std::string deviceID;
  std::string publicKey;  // base64 of the X9.63 P-256 point
  std::optional<std::string> deviceName;
  std::optional<std::string> modelIdentifier;
  std::optional<std::string> macAddress;  // as reported; cleaned before storing

  static PairCompleteRequest fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// Host to device: the bearer token for later session requests.
struct PairCompleteResponse {
  std::string token;
  Date issuedAt;

  static PairCompleteResponse fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// A pairing code with its expiry. Part of the vocabulary; the host neither
/// sends nor reads it.
struct PairCodeResponse {
  std::string oneTimeCode;
  Date expiresAt;

  static PairCodeResponse fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// Device to host: ask for a challenge to sign.
struct SessionChallengeRequest {
  std::string deviceID;
  std::string token;

  static SessionChallengeRequest fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// Host to device: the challenge to sign and when it stops being accepted.
struct SessionChallengeResponse {
  Uuid challengeID;
  std::string challenge;
  Date expiresAt;

  static SessionChallengeResponse fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// Device to host: open a session. Built either without a proof or with both
/// proof fields; a request with only one of them can only come from decoding
/// (and is refused by the host).
class SessionOpenRequest {
 public:
  SessionOpenRequest(std::string deviceID, std::string token);
  SessionOpenRequest(std::string deviceID, std::string token, Uuid challengeID,
                     std::string signature);

  const std::string& deviceID() const { return deviceID_; }
  const std::string& token() const { return token_; }
  const std::optional<Uuid>& challengeID() const { return challengeID_; }
  /// Base64 of the DER ECDSA signature over the session-proof message.
  const std::optional<std::string>& signature() const { return signature_; }

  static SessionOpenRequest fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;

 private:
  SessionOpenRequest(std::string deviceID, std::string token, std::optional<Uuid> challengeID,
                     std::optional<std::string> signature);

  std::string deviceID_;
  std::string token_;
  std::optional<Uuid> challengeID_;
  std::optional<std::string> signature_;
};

/// The host's addresses as sent to a device in the session-open answer.
struct EndpointInventory {
  std::string primaryHost;
  std::optional<std::string> lanHost;
  std::optional<std::string> tailscaleHost;
  std::optional<std::string> hostname;
  std::optional<std::string> tailscaleHostname;

  /// Primary, LAN, mesh-VPN address, mesh-VPN name, host name: absent and
  /// empty texts dropped, exact duplicates dropped after their first place.
  /// Nothing is trimmed or case-folded.
  std::vector<std::string> candidateHosts() const;

  /// Field by field; an absent field equals only an absent one.
  friend bool operator==(const EndpointInventory&, const EndpointInventory&) = default;

  static EndpointInventory fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// Host to device: the opened session.
struct SessionOpenResponse {
  Uuid sessionID;
  Date expiresAt;
  std::optional<std::string> hostname;
  std::optional<std::string> username;
  std::optional<std::string> hardwareID;
  std::optional<std::string> macAddress;  // the host never fills it
  std::optional<EndpointInventory> endpoints;
  std::optional<std::string> tlsPinSHA256;

  static SessionOpenResponse fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// Host to device: the active session and the command queue's counts.
struct SessionStateResponse {
  std::optional<Uuid> activeSessionID;
  std::int64_t queueDepth;
  std::int64_t awaitingApproval;

  static SessionStateResponse fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

/// Device to host: one command in its wire form. Built only from a typed
/// payload; decoding checks types but not the arguments, which payload()
/// validates.
class SessionCommandRequest {
 public:
  explicit SessionCommandRequest(const CommandPayload& payload);

  CommandKind kind() const { return kind_; }
  const CommandArgs& args() const { return args_; }

  /// The checked typed command; throws CommandPayloadError.
  CommandPayload payload() const { return CommandPayload(kind_, args_); }

  static SessionCommandRequest fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;

 private:
  SessionCommandRequest(CommandKind kind, CommandArgs args);

  CommandKind kind_;
  CommandArgs args_;
};

/// Host to device: the created command and its first status.
struct SessionCommandResponse {
  Uuid id;
  CommandStatus status;

  static SessionCommandResponse fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;
};

}  // namespace qmz
