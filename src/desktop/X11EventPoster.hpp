#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "desktop/EventPoster.hpp"

namespace qmz {

class Clock;
class HeldInput;
class Scheduler;
class TimerScheduler;

/// Posts input through the XTEST extension. Each calling thread uses its own
/// X connection (`XConnection::forThisThread`), so the command queue's loop
/// and the pointer fast path post independently.
///
/// Typing: while text is typed, the locked modifiers that change which
/// level of a key is read (Caps Lock, Shift Lock, Num Lock, a locked third
/// level) are released, and locked again afterwards: some toolkits turn a
/// character upper case under Caps Lock even when the key's type says
/// otherwise. Characters that a key of the active group gives, with or
/// without Shift, are typed with that key; a key is found by the
/// character's own keysym (Cyrillic_pe, Greek_OMEGA, …) or its Unicode
/// keysym. The others are typed through spare keycodes (keycodes without any
/// symbol), two characters on each (the second with Shift), which keep
/// their characters afterwards: a client reads a changed keymap lazily, when
/// it gets to the keys. The places are held per client (`SpareKeyPlaces`),
/// under one rule: a place keeps its character until there is proof that
/// every client sent a stroke of it has read that stroke (`ClientPings`:
/// its answer to a ping sent after the stroke, or its window gone). A
/// window that lists the ping protocol is waited for from its first text
/// on; a terminal that lists none is seen reading by its process; a client
/// that can give no proof never has its places reused while typing goes on.
/// A text takes free places first, then places read, then those of its own
/// client once it has read them, however far behind it is while it keeps
/// the focus; silent `clientAnswerWait` after a place's last stroke, or out
/// of focus, it has stopped reading, and typing ends there
/// (`ClientStoppedReadingError`) rather than give the place another
/// character. Places another client has not read are never taken: a text
/// that finds no other place within `heldPlaceWait` ends the same way, and
/// one client holds no more than its share of unread places. A text into a
/// client that can say returns once that client has read a ping sent after
/// its last stroke (the same limits apply). Each text that ends so says why
/// in one log line. The spare keys every client has read are put back once
/// typing has been idle for `spareKeysIdle`; the others stay until their
/// clients read them or go. As the poster goes (the program stops) they
/// stay the same way, for at most `lastReadWait`, and then all are put
/// back: a text that ended unconfirmed has strokes on their way, and a
/// spare key put back under its client reads as nothing while the layout
/// keys after it read right. Keymap changes come in batches (every change
/// makes each client, the window manager included, reload its keymap).
///
/// Shortcuts are pressed as a user of the active layout presses them: the
/// key of the active group at the lowest level that carries the symbol, with
/// the modifiers that pick that level (Shift for the comma of a Russian
/// layout or the digits of a French one, the third-level shift for a German
/// bracket); only where the active group has no such symbol, a key whose
/// first group carries it on its first level, as a real keyboard does, so
/// toolkits recognise it in any group (the Latin letters under a Cyrillic
/// group); else a spare key is given the symbol and its upper case. The
/// modifiers stay down until the focused client has read the key (answered
/// a ping sent after it, at most `shortcutReadWait`) and a moment more:
/// Qt matches a third-level shortcut by the modifiers it last heard of, not
/// by those of the key event. They are released before the key, so a
/// window manager's passive grab of the combination sees them go up.
///
/// The limits: a key reads with the map put back for a client that can
/// give no proof and gets to it later than `spareKeysIdle` after typing
/// stopped, or after the poster went; and for one that can, when it gets to
/// it later than `lastReadWait` into the poster's going.
class X11EventPoster final : public EventPoster {
 public:
  struct Options {
    std::string displayName = {};  // empty: $DISPLAY
    double scale = 1.0;       // root pixels per point
    std::chrono::milliseconds spareKeysIdle{5000};
    /// How long a text waits for a place when every one holds keys other
    /// clients have not read.
    std::chrono::milliseconds heldPlaceWait{1000};
    std::chrono::milliseconds clientAnswerWait{20000};
    /// How long a shortcut's modifiers stay down at most while the focused
    /// client has not read its key.
    std::chrono::milliseconds shortcutReadWait{1000};
    /// How long the poster, as it goes, waits for the clients that can say
    /// when they have read to read the spare keys they were sent, before it
    /// puts every key back. Kept well inside a program stop's limit.
    std::chrono::milliseconds lastReadWait{2000};
    /// The idle timer and its clock; both or neither. Without them the
    /// poster runs a timer thread of its own ("qmz.keymap") on the system
    /// clock. They must outlive the poster.
    Scheduler* scheduler = nullptr;
    const Clock* clock = nullptr;
  };

  X11EventPoster() : X11EventPoster(Options{}) {}
  explicit X11EventPoster(Options options);
  /// Lets go of what it holds down (`endInput`); stops the timer thread;
  /// waits up to `lastReadWait` for clients that can say to read the spare
  /// keys they were sent, then clears every spare key still holding a
  /// character.
  ~X11EventPoster() override;
  X11EventPoster(const X11EventPoster&) = delete;
  X11EventPoster& operator=(const X11EventPoster&) = delete;

  bool canPost() override;
  void postPointer(std::span<const PointerEvent> events) override;
  void postKeystroke(std::span<const std::uint32_t> modifierKeysyms, std::uint32_t keysym,
                     std::chrono::microseconds hold) override;
  void typeGraphemes(const std::vector<std::string>& graphemes, std::chrono::microseconds pause,
                     std::stop_token stop) override;
  ClientRead awaitFocusedClientRead(std::chrono::milliseconds limit) override;
  /// The releases go on a connection of their own, opened with the first
  /// press (`HeldInput`), so they reach even a stopped server.
  void endInput() override;

  /// The X keysym a spare key is given to type `codepoint`: ASCII and
  /// Latin-1 are their own keysyms, line feed and carriage return are
  /// Return, tab is Tab, other characters are Unicode keysyms (0x1000000 +
  /// code point). Nothing for other control characters.
  static std::optional<std::uint32_t> keysymForCodepoint(char32_t codepoint);

  struct SpareKeys;  // the spare keys' state, shared with the idle timer

 private:
  void typeStrokes(const std::vector<std::string>& graphemes, std::chrono::microseconds pause,
                   const std::stop_token& stop);

  Options options_;
  std::unique_ptr<TimerScheduler> ownTimer_;  // "qmz.keymap", when no scheduler was given
  std::shared_ptr<SpareKeys> spareKeys_;
  std::unique_ptr<HeldInput> held_;  // what is pressed now, let go of by endInput()
};

}  // namespace qmz
