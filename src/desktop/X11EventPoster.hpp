#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "desktop/EventPoster.hpp"

namespace qmz {

/// Posts input through the XTEST extension. Each calling thread uses its own
/// X connection (`XConnection::forThisThread`), so the command queue's loop
/// and the pointer fast path post independently.
///
/// Typing: characters that a key gives in the active group, with or without
/// Shift and under the locks that are on (Caps Lock included), are typed
/// with that key. The others are typed through spare keycodes
/// (keycodes without any symbol): as many distinct missing characters as
/// there are spare keys are mapped in one keymap change, the text up to the
/// next missing character that does not fit is typed, and after a short
/// pause (so that clients read the keys with the changed map) the spare keys
/// are cleared again in one change. One change per batch, not per
/// character: every keymap change makes each client, the window manager
/// included, reload its keymap.
class X11EventPoster final : public EventPoster {
 public:
  struct Options {
    std::string displayName = {};  // empty: $DISPLAY
    double scale = 1.0;       // root pixels per point
    // Pause before the spare keys are cleared. A client decodes a key with the
    // map it holds when it gets to the event, so a busy client that reads the
    // press after the map changed back loses the character: 30 ms lost one in
    // four on a loaded desktop.
    std::chrono::milliseconds remapSettle{250};
  };

  X11EventPoster() : X11EventPoster(Options{}) {}
  explicit X11EventPoster(Options options);

  bool canPost() override;
  void postPointer(std::span<const PointerEvent> events) override;
  void postKeystroke(std::span<const std::uint32_t> modifierKeysyms, std::uint32_t keysym,
                     std::chrono::microseconds hold) override;
  void typeGraphemes(const std::vector<std::string>& graphemes, std::chrono::microseconds pause) override;

  /// The X keysym that types `codepoint`: ASCII and Latin-1 are their own
  /// keysyms, line feed and carriage return are Return, tab is Tab, other
  /// characters are Unicode keysyms (0x1000000 + code point). Nothing for
  /// other control characters.
  static std::optional<std::uint32_t> keysymForCodepoint(char32_t codepoint);

 private:
  Options options_;
};

}  // namespace qmz
