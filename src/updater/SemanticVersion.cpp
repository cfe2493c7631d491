#include "updater/SemanticVersion.hpp"

#include <charconv>
#include <functional>
#include <vector>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace qmz {
namespace {

/// A decimal integer as a plain integer reader takes it: digits with at most
/// one leading plus sign, within the signed 64-bit range.
std::optional<std::int64_t> parsePiece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

/// Canonically composed form (NFC) as UTF-8; UTF-8 byte order is code
/// point order, so comparing these compares canonically equal texts equal.
std::string canonical(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc == nullptr) return text;
  icu::UnicodeString normalized = nfc->normalize(icu::UnicodeString::fromUTF8(text), status);
  if (U_FAILURE(status)) return text;
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

bool isBuildMetadata(std::string_view text) {
  if (text.empty()) return false;
  std::size_t identifier = 0;  // length of the dot-separated identifier so far
  for (char c : text) {
    if (c == '.') {
      if (identifier == 0) return false;
      identifier = 0;
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-') {
      ++identifier;
    } else {
      return false;
    }
  }
  return identifier > 0;
}

}  // namespace

SemanticVersion::SemanticVersion(std::int64_t major, std::int64_t minor, std::int64_t patch,
                                 std::optional<std::string> prerelease)
    : major_(major), minor_(minor), patch_(patch), prerelease_(std::move(prerelease)) {}

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // "+build.7" after the version is build metadata, which plays no part in
  // the order. A plus sign at the start of a number is that number's sign.
  for (std::size_t plus = text.find('+'); plus != std::string_view::npos; plus = text.find('+', plus + 1)) {
    if (plus == 0 || text[plus - 1] == '.') continue;
    if (!isBuildMetadata(text.substr(plus + 1))) return std::nullopt;
    text = text.substr(0, plus);
    break;
  }
  std::optional<std::string> tag;
  std::string_view core = text;
  if (auto hyphen = text.find('-'); hyphen != std::string_view::npos) {
    core = text.substr(0, hyphen);
    tag = std::string(text.substr(hyphen + 1));
  }
  std::vector<std::string_view> pieces;
  while (!core.empty()) {
    auto stop = core.find('.');
    std::string_view piece = core.substr(0, stop);
    if (!piece.empty()) pieces.push_back(piece);
    if (stop == std::string_view::npos) break;
    core.remove_prefix(stop + 1);
  }
  if (pieces.size() != 3) return std::nullopt;
  auto major = parsePiece(pieces[0]);
  auto minor = parsePiece(pieces[1]);
  auto patch = parsePiece(pieces[2]);
  if (!major || !minor || !patch) return std::nullopt;
  return SemanticVersion(*major, *minor, *patch, std::move(tag));
}

bool operator<(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major_ != b.major_) return a.major_ < b.major_;
  if (a.minor_ != b.minor_) return a.minor_ < b.minor_;
  if (a.patch_ != b.patch_) return a.patch_ < b.patch_;
  if (!a.prerelease_) return false;
  if (!b.prerelease_) return true;
  return canonical(*a.prerelease_) < canonical(*b.prerelease_);
}

std::size_t SemanticVersion::hash() const {
  std::size_t seed = 0;
  auto mix = [&seed](std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  mix(std::hash<std::int64_t>{}(major_));
  mix(std::hash<std::int64_t>{}(minor_));
  mix(std::hash<std::int64_t>{}(patch_));
  if (prerelease_) {
    mix(1);
    mix(std::hash<std::string>{}(*prerelease_));
  } else {
    mix(0);
  }
  return seed;
}

}  // namespace qmz
