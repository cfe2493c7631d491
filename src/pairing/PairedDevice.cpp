#include "pairing/PairedDevice.hpp"

#include <chrono>
#include <cmath>

namespace qmz {

namespace {

/// 2001-01-01 00:00:00 UTC in seconds since the Unix epoch.
constexpr std::int64_t referenceDateUnixSeconds = 978'307'200;

Date decodeFileDate(const JsonObjectReader& r, std::string_view key, double seconds) {
  auto date = dateFromSecondsSinceReferenceDate(seconds);
  if (!date) r.fail(key, "Date number out of range.");
  return *date;
}

}  // namespace

double secondsSinceReferenceDate(Date date) {
  using namespace std::chrono;
  const auto sinceReference = date.time_since_epoch() - seconds(referenceDateUnixSeconds);
  return duration<double>(sinceReference).count();
}

std::optional<Date> dateFromSecondsSinceReferenceDate(double seconds) {
  using namespace std::chrono;
  if (!std::isfinite(seconds)) return std::nullopt;
  // The clock counts nanoseconds in 64 bits: about 292 years either side of
  // 1970. Keep well inside that.
  const double unixSeconds = seconds + static_cast<double>(referenceDateUnixSeconds);
  if (std::fabs(unixSeconds) > 9.0e9) return std::nullopt;
  return Date{duration_cast<Date::duration>(duration<double>(unixSeconds))};
}

PairedDevice PairedDevice::fromJson(const JsonObjectReader& r) {
  PairedDevice device;
  device.deviceID = r.required<std::string>("deviceID");
  device.publicKey = r.required<std::string>("publicKey");
  device.tokenHash = r.required<std::string>("tokenHash");
  device.pairedAt = decodeFileDate(r, "pairedAt", r.required<double>("pairedAt"));
  device.deviceName = r.optional<std::string>("deviceName");
  device.modelIdentifier = r.optional<std::string>("modelIdentifier");
  device.macAddress = r.optional<std::string>("macAddress");
  if (auto seconds = r.optional<double>("lastConnectedAt")) {
    device.lastConnectedAt = decodeFileDate(r, "lastConnectedAt", *seconds);
  }
  return device;
}

void PairedDevice::toJson(JsonObjectWriter& w) const {
  w.put("deviceID", deviceID);
  w.put("publicKey", publicKey);
  w.put("tokenHash", tokenHash);
  w.put("pairedAt", secondsSinceReferenceDate(pairedAt));
  w.put("deviceName", deviceName);
  w.put("modelIdentifier", modelIdentifier);
  w.put("macAddress", macAddress);
  if (lastConnectedAt) w.put("lastConnectedAt", secondsSinceReferenceDate(*lastConnectedAt));
}

}  // namespace qmz
