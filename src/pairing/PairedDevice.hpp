#pragma once

// A paired device as the host remembers it, in the form of the paired-device
// file. The bearer token itself is never kept, only its hash.

#include <optional>
#include <string>

#include "base/Clock.hpp"
#include "protocol/Json.hpp"

namespace qmz {

struct PairedDevice {
  /// Chosen by the device at pairing; also the record's key in the store.
  std::string deviceID;
  /// Standard base64 of the device's P-256 key, 65-byte uncompressed form.
  std::string publicKey;
  /// SHA-256 of the bearer token, 64 lower-case hexadecimal digits.
  std::string tokenHash;
  Date pairedAt;
  std::optional<std::string> deviceName;
  std::optional<std::string> modelIdentifier;
  /// Lower case, never one of the placeholder addresses.
  std::optional<std::string> macAddress;
  /// The last verified session open.
  std::optional<Date> lastConnectedAt;

  /// The file form: keys named after the fields, dates as JSON numbers of
  /// seconds since the reference date (not the ISO-8601 text of the wire).
  static PairedDevice fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;

  friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

/// Seconds (with fraction) since the reference date 2001-01-01 00:00:00 UTC,
/// the numeric date form of the paired-device file.
double secondsSinceReferenceDate(Date date);

/// The inverse of secondsSinceReferenceDate; nothing when the number is not
/// finite or lies outside the range the clock can represent.
std::optional<Date> dateFromSecondsSinceReferenceDate(double seconds);

}  // namespace qmz
