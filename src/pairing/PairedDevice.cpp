#include "pairing/PairedDevice.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace qmz {

namespace {

/// 2001-01-01 00:00:00 UTC in seconds since the Unix epoch.
constexpr std::int64_t referenceDateUnixSeconds = 978'307'200;

/// The clock counts nanoseconds in 64 bits: about 292 years either side of
/// 1970. Keep well inside that.
constexpr double unixSecondsLimit = 9.0e9;

/// A stored date, clamped into the clock's range: one far-off date (a file
/// written by another tool, or a clock gone wild) must not cost the device
/// its pairing, nor make the rest of the file unreadable.
Date decodeFileDate(double seconds) {
  const double reference = static_cast<double>(referenceDateUnixSeconds);
  // JSON numbers are finite, so clamping always lands in range.
  return *dateFromSecondsSinceReferenceDate(
      std::clamp(seconds, -unixSecondsLimit - reference, unixSecondsLimit - reference));
}

}  // namespace

double secondsSinceReferenceDate(Date date) {
  using namespace std::chrono;
  // Whole seconds and the fraction apart: a date near the clock's lower end
  // minus the reference date would not fit in the nanosecond count.
  const auto whole = floor<seconds>(date.time_since_epoch());
  const auto fraction = date.time_since_epoch() - whole;
  return static_cast<double>(whole.count() - referenceDateUnixSeconds) + duration<double>(fraction).count();
}

std::optional<Date> dateFromSecondsSinceReferenceDate(double seconds) {
  using namespace std::chrono;
  if (!std::isfinite(seconds)) return std::nullopt;
  const double unixSeconds = seconds + static_cast<double>(referenceDateUnixSeconds);
  if (std::fabs(unixSeconds) > unixSecondsLimit) return std::nullopt;
  return Date{duration_cast<Date::duration>(duration<double>(unixSeconds))};
}

PairedDevice PairedDevice::fromJson(const JsonObjectReader& r) {
  PairedDevice device;
  device.deviceID = r.required<std::string>("deviceID");
  device.publicKey = r.required<std::string>("publicKey");
  device.tokenHash = r.required<std::string>("tokenHash");
  device.pairedAt = decodeFileDate(r.required<double>("pairedAt"));
  device.deviceName = r.optional<std::string>("deviceName");
  device.modelIdentifier = r.optional<std::string>("modelIdentifier");
  device.macAddress = r.optional<std::string>("macAddress");
  if (auto seconds = r.optional<double>("lastConnectedAt")) {
    device.lastConnectedAt = decodeFileDate(*seconds);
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
