#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "desktop/DesktopSpace.hpp"

namespace qmz {

/// Input could not be posted (no X server, a key the keymap cannot produce,
/// the server refused a request). Nothing of the failed call was posted,
/// except where a method says otherwise.
class EventPostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The client being typed into has not read its keys (silent for long, or
/// it lost the focus before it read them), or no spare key is proven read
/// by the clients it was typed to (a client that cannot say when it has
/// read included): typing ended before a character a client could have
/// read wrong.
/// The graphemes before stay typed, to be read by a client that goes on.
class ClientStoppedReadingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One synthetic pointer event. Positions are in the global display space
/// (points, origin at the primary monitor's top-left corner).
struct PointerEvent {
  enum class Type { move, press, release };
  Type type = Type::move;
  DesktopPoint at;          // move only
  unsigned button = 1;      // press/release: X button number (1 left, 3 right, 4–7 wheel)

  static PointerEvent moveTo(DesktopPoint at) { return {Type::move, at, 0}; }
  static PointerEvent press(unsigned button) { return {Type::press, {}, button}; }
  static PointerEvent release(unsigned button) { return {Type::release, {}, button}; }

  friend bool operator==(const PointerEvent&, const PointerEvent&) = default;
};

/// X button numbers of the pointer and the wheel.
namespace PointerButton {
inline constexpr unsigned left = 1;
inline constexpr unsigned right = 3;
inline constexpr unsigned wheelUp = 4;
inline constexpr unsigned wheelDown = 5;
inline constexpr unsigned wheelLeft = 6;
inline constexpr unsigned wheelRight = 7;
}  // namespace PointerButton

/// Posts synthetic input to the desktop, as if it came from the devices.
/// Callable from several threads at once; each call is posted in one piece
/// (the events of one call are not interleaved with another call's on the
/// same thread).
class EventPoster {
 public:
  virtual ~EventPoster() = default;

  /// True when input can be posted at all (on X11: the server offers XTEST).
  virtual bool canPost() = 0;

  /// Posts the events in order, without pauses. Throws `EventPostError`
  /// before posting anything when one of them cannot be made.
  virtual void postPointer(std::span<const PointerEvent> events) = 0;

  /// Presses the modifier keys in order, then the key; waits `hold`;
  /// releases the key and the modifiers in reverse order. Keys are X
  /// keysyms. Throws `EventPostError` before posting anything when a key
  /// cannot be produced.
  virtual void postKeystroke(std::span<const std::uint32_t> modifierKeysyms, std::uint32_t keysym,
                             std::chrono::microseconds hold) = 0;

  /// Types each grapheme (UTF-8) as its characters, in order, waiting
  /// `pause` after each grapheme. Characters the keymap lacks are typed
  /// through spare keys mapped for the occasion and the keymap is put back
  /// afterwards. On a failure the graphemes before it stay typed; a client
  /// that stopped reading its keys ends typing with `ClientStoppedReadingError`,
  /// and a client that can say when it has read its keys has read the text
  /// when the call returns.
  /// `stop` is looked at before each grapheme: once it is requested typing
  /// ends there and the call returns normally, the graphemes before staying
  /// typed and the keymap put back as after any typing.
  virtual void typeGraphemes(const std::vector<std::string>& graphemes, std::chrono::microseconds pause,
                             std::stop_token stop) = 0;

  /// What is known of the focused client's reading of the input sent to it.
  enum class ClientRead {
    read,       // it proved that it handled every key sent to it before the call
    unread,     // it can prove it, and has not yet
    unknowable  // it has no way to say (it answers no pings, nor is its process seen here)
  };
  /// Asks the client that has the keyboard focus to prove that it has read
  /// every key sent before this call, and waits up to `limit` for the proof.
  /// Without a way to ask, `unknowable`.
  virtual ClientRead awaitFocusedClientRead(std::chrono::milliseconds limit) {
    (void)limit;
    return ClientRead::unknowable;
  }

  /// For the program's stop: lets go of every button and key this poster
  /// holds down (a drag's button, a shortcut's keys) without waiting for
  /// the desktop, and posts nothing more: later calls throw
  /// `EventPostError`. A poster that holds nothing down does nothing.
  virtual void endInput() {}
};

}  // namespace qmz
