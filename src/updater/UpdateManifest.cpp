/*
 * Decodes the JSON update manifest into an UpdateManifest and checks each release entry as it
 * goes: the URL must parse and the publication time must be an internet date-time, while version
 * text is accepted as it stands. validated() is a separate step that requires schema 1 and a
 * release whose version matches `latest`. Standalone helpers judge URL text, version text that
 * will name a folder, and timestamps. The error factories store the value behind each failure
 * alongside its description.
 */
#include "updater/UpdateManifest.hpp"

#include <chrono>

#include <curl/curl.h>

#include "protocol/Json.hpp"

namespace qmz {
namespace {

using updater_text::describeCase;

// Parses exactly `count` decimal digits starting at `at`; the call fails if the range runs past
// the end or holds a non-digit, and `out` may then hold a partial value.
bool parseDigits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

UpdateManifest::Release decodeRelease(const JsonObjectReader& r) {
  UpdateManifest::Release release;
  // Any text: only where a version names a folder (staging, the store) is
  // it judged, so one odd old entry cannot fail every check.
  release.version = r.required<std::string>("version");
  release.url = r.required<std::string>("url");
  // Uses the same curl parse as the downloader, so a URL that passes here will not be refused
  // later as invalid text.
  if (!isURLText(release.url)) r.fail("url", "Invalid URL string.");
  release.sha256 = r.required<std::string>("sha256");
  std::string published = r.required<std::string>("publishedAt");
  // A missing fractional-seconds form or a bad offset fails the whole entry, not just this field.
  auto date = parseInternetDateTime(published);
  if (!date) r.fail("publishedAt", "Expected date string to be ISO8601-formatted.");
  release.publishedAt = *date;
  // These two may be absent from the entry.
  release.minimumSystemVersion = r.optional<std::string>("minimumSystemVersion");
  release.notes = r.optional<std::string>("notes");
  return release;
}

/// The list reader's view of one release.
struct ReleaseRecord {
  UpdateManifest::Release value;
  // A thin wrapper that lets the list reader decode each array element through decodeRelease.
  static ReleaseRecord fromJson(const JsonObjectReader& r) { return {decodeRelease(r)}; }
  // Writes back the same six keys that decodeRelease reads.
  void toJson(JsonObjectWriter& w) const {
    w.put("version", value.version);
    w.put("url", value.url);
    w.put("sha256", value.sha256);
    w.put("publishedAt", value.publishedAt);
    w.put("minimumSystemVersion", value.minimumSystemVersion);
    w.put("notes", value.notes);
  }
};

}  // namespace

std::optional<Date> parseInternetDateTime(std::string_view t) {
  // YYYY-MM-DDThh:mm:ss followed by Z or ±hh:mm.
  int year, month, day, hour, minute, second;
  // Twenty characters is the shortest accepted form (nineteen for the date and time plus "Z"), and
  // the guard keeps the fixed indexes below in range.
  if (t.size() < 20) return std::nullopt;
  if (!parseDigits(t, 0, 4, year) || t[4] != '-' || !parseDigits(t, 5, 2, month) || t[7] != '-' ||
      !parseDigits(t, 8, 2, day) || t[10] != 'T' || !parseDigits(t, 11, 2, hour) ||
      t[13] != ':' || !parseDigits(t, 14, 2, minute) || t[16] != ':' ||
      !parseDigits(t, 17, 2, second)) {
    return std::nullopt;
  }
  int offsetMinutes = 0;
  // Only "Z" or a six-character "+hh:mm"/"-hh:mm" may follow, so fractional seconds or a trailing
  // character are refused.
  std::string_view zone = t.substr(19);
  if (zone == "Z") {
    offsetMinutes = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int zoneHours, zoneMinutes;
    if (!parseDigits(zone, 1, 2, zoneHours) || !parseDigits(zone, 4, 2, zoneMinutes) ||
        zoneHours > 23 || zoneMinutes > 59) {
      return std::nullopt;
    }
    // "+02:00" gives 120 and "-05:30" gives -330.
    offsetMinutes = (zoneHours * 60 + zoneMinutes) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // ymd.ok() rejects days a month lacks, such as the 31st of a 30-day month or the 29th of
  // February in a common year.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // The offset is subtracted because local time runs ahead of UTC by it: with "+02:00", a local
  // 12:00 becomes 10:00 UTC.
  const sys_seconds utc = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} - minutes{offsetMinutes};
  // Four-digit years reach far beyond the clock's nanosecond count (about
  // 1677 to 2262); such a date would wrap round to another one.
  if (utc.time_since_epoch() < ceil<seconds>(Date::min().time_since_epoch()) ||
      utc.time_since_epoch() > floor<seconds>(Date::max().time_since_epoch())) {
    return std::nullopt;
  }
  return Date{duration_cast<Date::duration>(utc.time_since_epoch())};
}

// The handle is freed before returning, so the result is true only when curl accepts the text as a
// whole URL.
bool isURLText(const std::string& text) {
  CURLU* handle = curl_url();
  if (handle == nullptr) throw std::bad_alloc();
  CURLUcode code = curl_url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(handle);
  return code == CURLUE_OK;
}

// Accepts only ASCII letters, digits, '.', '+' and '-': "1.2.0-beta+3" passes, while "1/2" or "1
// 2" fails.
bool isSafeVersionText(std::string_view version) {
  // These three would name no folder, the current one or its parent.
  if (version.empty() || version == "." || version == "..") return false;
  for (char c : version) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

UpdateManifest UpdateManifest::decode(std::string_view json) {
  JsonValue document = parseJson(json);
  // Top-level JSON null is reported as a missing value rather than a type mismatch.
  if (document.is_null()) {
    throw DecodingError::valueNotFound("UpdateManifest", {},
                                       "Expected UpdateManifest value but found null instead.");
  }
  JsonObjectReader r(document, {});
  UpdateManifest manifest;
  manifest.schemaVersion = r.required<std::int64_t>("schemaVersion");
  manifest.latest = r.required<std::string>("latest");
  // Releases keep the manifest's order; schema and `latest` are not judged until validated().
  for (auto& record : r.required<std::vector<ReleaseRecord>>("versions")) {
    manifest.versions.push_back(std::move(record.value));
  }
  return manifest;
}

const UpdateManifest& UpdateManifest::validated() const {
  // Returns *this on success so a caller can decode and validate in one expression.
  if (schemaVersion != 1) throw UpdateManifestError::unsupportedSchemaVersion(schemaVersion);
  if (latestRelease() == nullptr) throw UpdateManifestError::latestVersionMissing(latest);
  return *this;
}

// Compares exact text and returns the first match, so with duplicate versions the earlier entry
// wins.
const UpdateManifest::Release* UpdateManifest::latestRelease() const {
  for (const Release& release : versions) {
    if (release.version == latest) return &release;
  }
  return nullptr;
}

UpdateManifestError::UpdateManifestError(Kind kind, std::string description)
    : UpdaterError(description), kind_(kind) {}

UpdateManifestError UpdateManifestError::unsupportedSchemaVersion(std::int64_t found) {
  UpdateManifestError error(Kind::unsupportedSchemaVersion,
                            describeCase("unsupportedSchemaVersion", {{"", std::to_string(found)}}));
  // The found value is kept alongside the description for callers that inspect the error.
  error.schemaVersion_ = found;
  return error;
}

UpdateManifestError UpdateManifestError::latestVersionMissing(std::string latest) {
  UpdateManifestError error(Kind::latestVersionMissing,
                            describeCase("latestVersionMissing", {{"", updater_text::quoted(latest)}}));
  error.latest_ = std::move(latest);
  return error;
}

ManifestFetchError::ManifestFetchError(Kind kind, std::string description)
    : UpdaterError(description), kind_(kind) {}

ManifestFetchError ManifestFetchError::badStatus(long status) {
  ManifestFetchError error(Kind::badStatus, describeCase("badStatus", {{"", std::to_string(status)}}));
  // Only this kind carries a status; invalidPayload carries the underlying decoder message
  // instead.
  error.status_ = status;
  return error;
}

ManifestFetchError ManifestFetchError::invalidPayload(std::string underlying) {
  ManifestFetchError error(Kind::invalidPayload,
                           describeCase("invalidPayload", {{"underlying", underlying}}));
  error.underlying_ = std::move(underlying);
  return error;
}

}  // namespace qmz
