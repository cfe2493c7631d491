#pragma once

// The release manifest: one JSON document listing the host's releases and
// naming the one to offer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.hpp"
#include "updater/UpdaterError.hpp"

namespace qmz {

struct UpdateManifest {
  /// One release. Its identity is `version`.
  struct Release {
    std::string version;    // "version": also the name of its installed-version folder (any text here)
    std::string url;        // "url": where its disk image is downloaded from
    std::string sha256;     // "sha256": hex digest of the image, compared ignoring case
    Date publishedAt;       // "publishedAt": internet date-time with a zone, whole seconds
    std::optional<std::string> minimumSystemVersion;  // "minimumSystemVersion"
    std::optional<std::string> notes;                 // "notes": one item per line

    const std::string& id() const { return version; }
    bool operator==(const Release&) const = default;
  };

  std::int64_t schemaVersion = 1;  // "schemaVersion": only 1 is accepted
  std::string latest;              // "latest": the version of the release to offer
  std::vector<Release> versions;   // "versions": in document order

  bool operator==(const UpdateManifest&) const = default;

  /// Decodes the JSON document. Unknown keys are ignored, null reads as an
  /// absent optional; a type mismatch, a missing required key, a date that
  /// is not "YYYY-MM-DDThh:mm:ss" with "Z" or "±hh:mm" or a text that is no
  /// URL fails the whole document with `DecodingError` (protocol/Json.hpp).
  /// Version texts are not judged here: staging and the store refuse one
  /// unfit to name a folder.
  static UpdateManifest decode(std::string_view json);

  /// The manifest itself, or `UpdateManifestError` when the schema version is
  /// not 1 or no entry's version equals `latest`. Other entries are not
  /// examined.
  const UpdateManifest& validated() const;

  /// The first entry whose version equals `latest`; null when none does.
  const Release* latestRelease() const;
};

/// A decoded manifest that cannot be used.
class UpdateManifestError : public UpdaterError {
 public:
  enum class Kind { unsupportedSchemaVersion, latestVersionMissing };

  static UpdateManifestError unsupportedSchemaVersion(std::int64_t found);
  static UpdateManifestError latestVersionMissing(std::string latest);

  Kind kind() const { return kind_; }
  std::int64_t schemaVersion() const { return schemaVersion_; }  // unsupportedSchemaVersion
  const std::string& latest() const { return latest_; }          // latestVersionMissing

 private:
  UpdateManifestError(Kind kind, std::string description);
  Kind kind_;
  std::int64_t schemaVersion_ = 0;
  std::string latest_;
};

/// A fetch that did not produce a manifest document.
class ManifestFetchError : public UpdaterError {
 public:
  enum class Kind { badStatus, invalidPayload };

  static ManifestFetchError badStatus(long status);
  /// `underlying` is the decoding error's text.
  static ManifestFetchError invalidPayload(std::string underlying);

  Kind kind() const { return kind_; }
  long status() const { return status_; }                       // badStatus
  const std::string& underlying() const { return underlying_; }  // invalidPayload

 private:
  ManifestFetchError(Kind kind, std::string description);
  Kind kind_;
  long status_ = 0;
  std::string underlying_;
};

/// True for a version text that may name a folder: ASCII letters, digits,
/// ".", "+" and "-" only, not empty, not "." or "..".
bool isSafeVersionText(std::string_view version);

/// True when `text` is an absolute URL by curl's parser, whatever its scheme.
bool isURLText(const std::string& text);

/// Reads an internet date-time ("2025-03-01T09:30:00Z",
/// "2025-03-01T18:30:00+09:00"): whole seconds, a zone required, no
/// fractions; nothing for anything else.
std::optional<Date> parseInternetDateTime(std::string_view text);

}  // namespace qmz
