#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qmz {

/// Modifier flags of a shortcut. The values are the desktop-independent
/// flag bits the shortcut vocabulary has always used; the injector turns
/// them into X modifier keys.
namespace ModifierFlag {
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t alternate = 0x80000;  // option / alt
inline constexpr std::uint64_t command = 0x100000;
}  // namespace ModifierFlag

/// A parsed shortcut such as "cmd+shift+q": one main key, as a virtual key
/// code of the shortcut vocabulary, and the modifier flags held with it.
class ComboParser {
 public:
  /// Parses `combo`: trimmed and lower-cased, split at '+' (empty pieces
  /// dropped), each piece trimmed of spaces and tabs; the last piece is the
  /// key, the others modifiers. Throws `InputInjectError::unsupportedArgs`
  /// for nothing to parse and `unknownKey(name)` for the first unknown name
  /// (the key is checked before the modifiers).
  explicit ComboParser(std::string_view combo);

  std::uint16_t keyCode() const { return keyCode_; }
  std::uint64_t modifiers() const { return modifiers_; }

  /// Key name → virtual key code (83 names).
  static const std::unordered_map<std::string, std::uint16_t>& keyNameToKeyCode();
  /// Modifier name → flag (7 names).
  static const std::unordered_map<std::string, std::uint64_t>& modifierNameToFlag();

 private:
  std::uint16_t keyCode_ = 0;
  std::uint64_t modifiers_ = 0;
};

/// The X keysym of a virtual key code of the shortcut vocabulary (for
/// example 12 → XK_q, 36 → XK_Return, 96 → XK_F5); nothing for a code the
/// vocabulary does not have.
std::optional<std::uint32_t> keysymForKeyCode(std::uint16_t keyCode);

}  // namespace qmz
