#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmz {

/// A version text such as "v1.4.2" or "1.5.0-beta.1": three whole numbers
/// and an optional tag (everything after the first hyphen, possibly empty),
/// then optional build metadata ("+local", "+build.7"), which is read and
/// dropped: "2.0.0+local" is 2.0.0.
/// Tags compare as plain text (canonically normalised, by code point), so
/// "beta.10" < "beta.2"; a tagged version sorts before the untagged one.
class SemanticVersion {
 public:
  /// Nothing for a text that is not exactly three numbers (after dropping
  /// one leading lower-case "v", build metadata made of dot-separated
  /// letters, digits and hyphens, and empty pieces between full stops).
  static std::optional<SemanticVersion> parse(std::string_view text);

  SemanticVersion(std::int64_t major, std::int64_t minor, std::int64_t patch,
                  std::optional<std::string> prerelease = std::nullopt);

  std::int64_t major() const { return major_; }
  std::int64_t minor() const { return minor_; }
  std::int64_t patch() const { return patch_; }
  const std::optional<std::string>& prerelease() const { return prerelease_; }

  bool operator==(const SemanticVersion&) const = default;
  friend bool operator<(const SemanticVersion& a, const SemanticVersion& b);
  friend bool operator>(const SemanticVersion& a, const SemanticVersion& b) { return b < a; }
  friend bool operator<=(const SemanticVersion& a, const SemanticVersion& b) { return !(b < a); }
  friend bool operator>=(const SemanticVersion& a, const SemanticVersion& b) { return !(a < b); }

  std::size_t hash() const;

 private:
  std::int64_t major_;
  std::int64_t minor_;
  std::int64_t patch_;
  std::optional<std::string> prerelease_;  // absent, or present and maybe empty
};

}  // namespace qmz

template <>
struct std::hash<qmz::SemanticVersion> {
  std::size_t operator()(const qmz::SemanticVersion& v) const { return v.hash(); }
};
