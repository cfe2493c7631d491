#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qmz {

/// A 128-bit identifier in the canonical 8-4-4-4-12 hexadecimal form.
/// Written in upper case; read in either case.
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  /// The nil identifier (all zero).
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  /// A new random (version 4) identifier from the system's secure random source.
  static Uuid random();

  /// Parses exactly 36 characters: hex groups of 8-4-4-4-12 separated by "-",
  /// either case. Anything else yields nothing.
  static std::optional<Uuid> parse(std::string_view text);

  /// Upper-case canonical text, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
  std::string string() const;
  /// Lower-case canonical text.
  std::string lowercased() const;

  const Bytes& bytes() const { return bytes_; }

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace qmz

template <>
struct std::hash<qmz::Uuid> {
  std::size_t operator()(const qmz::Uuid& id) const noexcept {
    std::size_t h = 0;
    for (auto b : id.bytes()) h = h * 131 + b;
    return h;
  }
};
