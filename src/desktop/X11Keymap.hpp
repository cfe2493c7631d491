#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/SpareKeyPlaces.hpp"

// Xlib's and XKB's types, named here without pulling in the X11 headers.
struct _XDisplay;
struct _XkbDesc;

namespace qmz {

struct FreeXkbDescription {
  void operator()(_XkbDesc* description) const;
};
using XkbDescription = std::unique_ptr<_XkbDesc, FreeXkbDescription>;

/// Puts the spare keys that still hold our characters back as they were
/// (keys someone else changed since are left alone), in one request.
void clearSpareKeys(_XDisplay* display, const std::map<int, SpareKey>& keys);

/// The keyboard as the clients will read the typed keys: its map, the
/// active group and the locked modifiers. A character is typed from a key
/// of the layout that gives it in the active group, with or without Shift;
/// a character no such key gives goes on a place of a spare key, which
/// `places` keeps. Keysyms are X keysyms. Throws `EventPostError`.
///
/// Another program may change the layout meanwhile (switch the group, load
/// a new map): a key typed for the layout read here then reads as another
/// character, or as none. From its construction on it hears every such
/// change on the connection (`changedByAnother`); its own changes to the
/// spare keys do not count.
class X11Keymap {
 public:
  /// `places`: the spare keys that held our characters after the last
  /// typing; those that no longer do (a new layout was loaded) are dropped.
  /// `levels`: characters per spare key (2 when Shift can be pressed).
  /// The layout is read after the connection asked to hear of its changes,
  /// so none falls between the read and the listening.
  X11Keymap(_XDisplay* display, SpareKeyPlaces& places, int levels);
  ~X11Keymap();
  X11Keymap(const X11Keymap&) = delete;
  X11Keymap& operator=(const X11Keymap&) = delete;

  struct Key {
    int keycode = 0;
    bool shifted = false;
  };

  /// The locked modifiers that pick a level of some key: those a key type
  /// looks at, and Lock, which clients may apply on their own.
  unsigned levelLocks() const;
  /// From now on keys are read with these locks off.
  void unlock(unsigned modifiers);

  /// The key of the layout (and whether Shift goes with it) that types one
  /// of `keysyms` now, the first one that a key gives; nothing when none does.
  std::optional<Key> find(const std::vector<unsigned long>& keysyms);

  /// A key and the modifiers (real modifier masks) that pick the level
  /// of the key carrying a shortcut's symbol.
  struct ShortcutKey {
    int keycode = 0;
    unsigned levelModifiers = 0;  // Shift and/or the third-level modifier
  };
  /// The key a shortcut on `keysym` is pressed with, as a user of the active
  /// layout presses it: a key of the active group at the lowest level that
  /// carries the symbol, with the modifiers that pick that level (Shift, the
  /// third-level shift, both), as the layout reads it without locks; only
  /// when the active group has the symbol nowhere, a key whose first group
  /// has it on its first level, as on a real keyboard (toolkits match a
  /// shortcut by such a key in any group and under any lock: the Latin
  /// letters under a Cyrillic group). Nothing when no key has it.
  std::optional<ShortcutKey> shortcutKey(unsigned long keysym);
  /// The key that picks the third level and its modifier mask, when the
  /// keyboard has one.
  std::optional<ShortcutKey> levelThreeKey() const;

  /// The place holding `keysym` now, if one does.
  std::optional<SparePlace> placeOf(unsigned long keysym) const { return places_.placeOf(keysym, levels_); }
  /// Every place: the first levels of all spare keys before any second level.
  std::vector<SparePlace> places() const;
  /// The spare keycodes: free ones and ours, ascending.
  const std::vector<int>& spareKeys() const { return spare_; }

  /// Gives each place its keysym, in one request. A key with two different
  /// characters has a two-level type (Shift picks the second); a lower-case
  /// letter with its upper case reads like a letter of the layout. The
  /// change goes through XKB with the server's own description of the keys
  /// in between, which stay exactly as they are (a core-protocol rewrite of
  /// a range changes how the server groups the symbols of the untouched
  /// keys).
  void mapSpare(const std::vector<std::pair<SparePlace, unsigned long>>& placements);

  /// Whether another program changed the active group (locked, latched or
  /// as a key's action left it) or the keyboard map since the layout was
  /// read, as far as the events the connection has already received tell:
  /// a round trip before the call makes it cover every change the server
  /// made before it. A map announced as changed counts only when its keys
  /// read otherwise than the map the keys were chosen from (one round trip
  /// then). Once true, stays true.
  bool changedByAnother();

 private:
  /// `now`: the server's map just read, when the caller has it.
  bool changedByAnother(const _XkbDesc* now);
  bool isSpare(int keycode) const;
  std::optional<Key> find(unsigned long keysym);
  bool holdsNoSymbol(int keycode) const;
  bool holds(int keycode, unsigned long keysym) const;
  unsigned long typesAs(int keycode, bool shifted) const;
  unsigned long levelSymbol(int keycode, unsigned modifiers) const;

  _XDisplay* display_;
  SpareKeyPlaces& places_;              // the turn's holder owns them meanwhile
  int levels_ = 1;
  XkbDescription description_;          // the keyboard as it is now
  int group_ = 0;                       // the active group, 0-based
  unsigned lockedModifiers_ = 0;        // Lock (Caps or Shift Lock), Num Lock, … as keys are read
  std::vector<int> spare_;              // free keycodes and ours, ascending
  std::map<unsigned long, std::optional<Key>> found_;  // keysyms looked up since the map last changed
  int xkbEvents_ = -1;                  // the first XKB event code; -1: changes cannot be heard
  unsigned long readFrom_ = 0;          // the request that read the layout: changes the server made after it count
  std::pair<unsigned long, unsigned long> ownChange_{};  // the requests of our last change of spare keys
  bool changed_ = false;
};

/// Releases locked modifiers for its lifetime and locks them again after.
class LocksReleased {
 public:
  LocksReleased(_XDisplay* display, unsigned modifiers);
  ~LocksReleased();
  LocksReleased(const LocksReleased&) = delete;
  LocksReleased& operator=(const LocksReleased&) = delete;

 private:
  _XDisplay* display_;
  unsigned modifiers_;
};

}  // namespace qmz
