#include "desktop/X11EventPoster.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "desktop/XConnection.hpp"

namespace qmz {

namespace {

using SteadyClock = std::chrono::steady_clock;

/// What one thread knows about its connection's desktop.
struct ThreadDesktop {
  bool xtest = false;
  DesktopSpace space;
  double rootWidth = 1;                   // the root window, root pixels
  double rootHeight = 1;
  SteadyClock::time_point spaceReadAt{};  // monitors and the root's size are re-read once a second
};

struct Session {
  XConnection& connection;
  ThreadDesktop& desktop;
};

/// Takes the events already read on this connection off its queue. The
/// poster selects no events, but every keymap change (those made for typing
/// included) is announced to every client; unread, they would pile up for
/// the life of the thread.
void dropQueuedEvents(Display* display) {
  while (XEventsQueued(display, QueuedAlready) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
  }
}

Session sessionFor(const X11EventPoster::Options& options) {
  XConnection* connection = nullptr;
  try {
    connection = &XConnection::forThisThread(options.displayName);
  } catch (const DesktopError& error) {
    throw EventPostError(error.what());
  }
  dropQueuedEvents(connection->display());
  thread_local std::map<std::uint64_t, std::unique_ptr<ThreadDesktop>> desktops;
  auto& slot = desktops[connection->serial()];
  if (!slot) {
    slot = std::make_unique<ThreadDesktop>();
    slot->xtest = connection->hasExtension("XTEST");
  }
  auto now = SteadyClock::now();
  if (slot->spaceReadAt == SteadyClock::time_point{} || now - slot->spaceReadAt > std::chrono::seconds(1)) {
    auto space = DesktopSpace::ofServer(*connection);
    slot->space = DesktopSpace(space.originX(), space.originY(), options.scale);
    Display* display = connection->display();
    const int screen = DefaultScreen(display);
    slot->rootWidth = std::max(1, DisplayWidth(display, screen));
    slot->rootHeight = std::max(1, DisplayHeight(display, screen));
    slot->spaceReadAt = now;
  }
  return {*connection, *slot};
}

Session postingSession(const X11EventPoster::Options& options) {
  Session session = sessionFor(options);
  if (!session.desktop.xtest) throw EventPostError("the X server offers no XTEST extension");
  return session;
}

std::vector<char32_t> decodeUtf8(const std::string& text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    int length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) {
      ++i;  // not UTF-8; skipped
      continue;
    }
    char32_t cp = length == 1 ? byte : byte & (0x7F >> length);
    for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += length;
  }
  return out;
}

struct FreeXkb {
  void operator()(XkbDescPtr desc) const { XkbFreeKeyboard(desc, 0, True); }
};

/// The keyboard as the clients will read the typed keys: its map, the
/// active group and the locked modifiers (Caps Lock, Shift Lock, Num Lock).
/// A character is typed from a key that gives it in the active group, with
/// or without Shift, under the locks that are on; a character no key gives
/// that way goes through a spare key (a keycode without any symbol).
class Keymap {
 public:
  explicit Keymap(Display* display) : display_(display) {
    description_.reset(XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
    if (!description_) throw EventPostError("cannot read the keyboard description");
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) {
      group_ = state.group;
      lockedModifiers_ = state.locked_mods;
    }
    for (int keycode = description_->min_key_code; keycode <= description_->max_key_code; ++keycode) {
      if (holdsNoSymbol(keycode)) spare_.push_back(keycode);
    }
  }

  struct Key {
    int keycode = 0;
    bool shifted = false;
  };

  /// The key (and whether Shift goes with it) that types `keysym` now;
  /// nothing when no key of the active group gives it.
  std::optional<Key> find(KeySym keysym) {
    if (auto it = found_.find(keysym); it != found_.end()) return it->second;
    std::optional<Key> key;
    for (int keycode = description_->min_key_code; keycode <= description_->max_key_code && !key; ++keycode) {
      if (!holds(keycode, keysym)) continue;
      for (bool shifted : {false, true}) {
        if (typesAs(keycode, shifted) == keysym) {
          key = Key{keycode, shifted};
          break;
        }
      }
    }
    found_[keysym] = key;
    return key;
  }
  std::size_t spareCount() const { return spare_.size(); }

  /// Maps each keysym to the next spare key, in one request; returns where.
  /// Each spare key gets the keysym on both levels of an alphabetic key:
  /// Shift and Caps Lock then change nothing, and clients that read the
  /// core keyboard map see the character as it is (a single upper-case
  /// symbol would read as its lower case there). The change goes through
  /// XKB with the server's own description of the keys in between, so that
  /// `restore` can put back exactly what was there (a core-protocol rewrite
  /// of a range changes how the server groups the symbols of the untouched
  /// keys).
  std::map<KeySym, Key> mapSpare(const std::vector<KeySym>& missing) {
    std::map<KeySym, Key> placed;
    if (missing.empty()) return placed;
    int first = spare_[0], last = spare_[missing.size() - 1];
    original_.reset(XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
    std::unique_ptr<XkbDescRec, FreeXkb> changed(XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
    if (!original_ || !changed) throw EventPostError("cannot read the keyboard description");
    for (std::size_t i = 0; i < missing.size(); ++i) {
      int keycode = spare_[i];
      int alphabetic[XkbNumKbdGroups] = {XkbAlphabeticIndex};
      if (XkbChangeTypesOfKey(changed.get(), keycode, 1, XkbGroup1Mask, alphabetic, nullptr) != Success) {
        throw EventPostError("cannot change a spare key");
      }
      KeySym* symbols = XkbResizeKeySyms(changed.get(), keycode, 2);
      if (symbols == nullptr) throw EventPostError("cannot change a spare key");
      symbols[0] = symbols[1] = missing[i];
      placed[missing[i]] = {keycode, false};
    }
    XkbMapChangesRec changes{};
    changes.changed = XkbKeySymsMask;
    changes.first_key_sym = static_cast<KeyCode>(first);
    changes.num_key_syms = static_cast<unsigned char>(last - first + 1);
    if (!XkbChangeMap(display_, changed.get(), &changes)) throw EventPostError("cannot change the keyboard map");
    changedFirst_ = first;
    changedLast_ = last;
    return placed;
  }

  /// Puts the keys changed by `mapSpare` back as they were, in one request.
  void restore() {
    if (changedFirst_ == 0 || !original_) return;
    XkbMapChangesRec changes{};
    changes.changed = XkbKeySymsMask;
    changes.first_key_sym = static_cast<KeyCode>(changedFirst_);
    changes.num_key_syms = static_cast<unsigned char>(changedLast_ - changedFirst_ + 1);
    XkbChangeMap(display_, original_.get(), &changes);
    changedFirst_ = changedLast_ = 0;
    original_.reset();
  }

 private:
  bool holdsNoSymbol(int keycode) const {
    const int count = XkbKeyNumSyms(description_.get(), keycode);
    const KeySym* symbols = XkbKeySymsPtr(description_.get(), keycode);
    for (int i = 0; i < count; ++i) {
      if (symbols[i] != NoSymbol) return false;
    }
    return true;
  }
  bool holds(int keycode, KeySym keysym) const {
    const int count = XkbKeyNumSyms(description_.get(), keycode);
    const KeySym* symbols = XkbKeySymsPtr(description_.get(), keycode);
    return std::find(symbols, symbols + count, keysym) != symbols + count;
  }

  /// What a client reads from `keycode` pressed now, with Shift held or not:
  /// the symbol of the level the key's type picks in the active group under
  /// the locked modifiers, turned upper case when Caps Lock is on and the
  /// type leaves it unused (as Xlib does). NoSymbol when the key gives none.
  KeySym typesAs(int keycode, bool shifted) const {
    const unsigned modifiers = lockedModifiers_ | (shifted ? ShiftMask : 0u);
    unsigned consumed = 0;
    KeySym keysym = NoSymbol;
    if (!XkbTranslateKeyCode(description_.get(), static_cast<KeyCode>(keycode),
                             modifiers | (static_cast<unsigned>(group_) << 13), &consumed, &keysym)) {
      return NoSymbol;
    }
    if ((modifiers & LockMask) != 0 && (consumed & LockMask) == 0) {
      KeySym lower = NoSymbol, upper = NoSymbol;
      XConvertCase(keysym, &lower, &upper);
      keysym = upper;
    }
    return keysym;
  }

  Display* display_;
  std::unique_ptr<XkbDescRec, FreeXkb> description_;  // the keyboard when typing began
  int group_ = 0;                       // the active group, 0-based
  unsigned lockedModifiers_ = 0;        // Lock (Caps or Shift Lock), Num Lock, …
  std::vector<int> spare_;              // keycodes without any symbol, ascending
  std::map<KeySym, std::optional<Key>> found_;  // keysyms looked up so far
  int changedFirst_ = 0;                // range changed by mapSpare, 0 when none
  int changedLast_ = 0;
  std::unique_ptr<XkbDescRec, FreeXkb> original_;  // the keys as they were before mapSpare
};

void pressKey(Display* display, int keycode, bool down) {
  XTestFakeKeyEvent(display, static_cast<unsigned>(keycode), down ? True : False, CurrentTime);
}

}  // namespace

X11EventPoster::X11EventPoster(Options options) : options_(std::move(options)) {}

std::optional<std::uint32_t> X11EventPoster::keysymForCodepoint(char32_t cp) {
  if (cp == U'\n' || cp == U'\r') return XK_Return;
  if (cp == U'\t') return XK_Tab;
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp > 0x10FFFF) return std::nullopt;
  if (cp < 0x100) return static_cast<std::uint32_t>(cp);
  return 0x01000000u | static_cast<std::uint32_t>(cp);
}

bool X11EventPoster::canPost() {
  try {
    return sessionFor(options_).desktop.xtest;
  } catch (const EventPostError&) {
    return false;
  }
}

void X11EventPoster::postPointer(std::span<const PointerEvent> events) {
  Session session = postingSession(options_);
  Display* display = session.connection.display();
  for (const auto& event : events) {
    if (event.type != PointerEvent::Type::move && (event.button < 1 || event.button > 255)) {
      throw EventPostError("no such pointer button " + std::to_string(event.button));
    }
  }
  for (const auto& event : events) {
    switch (event.type) {
      case PointerEvent::Type::move: {
        // X carries positions as 16-bit numbers: a point beyond the desktop
        // would wrap around to somewhere on it, so it stops at the edge.
        DesktopPoint root = session.desktop.space.toRoot(event.at);
        auto onDesktop = [](double value, double size) {
          if (!std::isfinite(value)) return value > 0 ? size - 1 : 0.0;
          return std::clamp(std::round(value), 0.0, size - 1);
        };
        XTestFakeMotionEvent(display, -1, static_cast<int>(onDesktop(root.x, session.desktop.rootWidth)),
                             static_cast<int>(onDesktop(root.y, session.desktop.rootHeight)), CurrentTime);
        break;
      }
      case PointerEvent::Type::press:
      case PointerEvent::Type::release:
        XTestFakeButtonEvent(display, event.button, event.type == PointerEvent::Type::press ? True : False,
                             CurrentTime);
        break;
    }
  }
  XFlush(display);
}

void X11EventPoster::postKeystroke(std::span<const std::uint32_t> modifierKeysyms, std::uint32_t keysym,
                                   std::chrono::microseconds hold) {
  Session session = postingSession(options_);
  Display* display = session.connection.display();
  std::vector<int> modifiers;
  for (std::uint32_t modifier : modifierKeysyms) {
    KeyCode keycode = XKeysymToKeycode(display, modifier);
    if (keycode == 0) throw EventPostError("the keymap has no key for modifier keysym " + std::to_string(modifier));
    modifiers.push_back(keycode);
  }
  KeyCode key = XKeysymToKeycode(display, keysym);
  if (key == 0) throw EventPostError("the keymap has no key for keysym " + std::to_string(keysym));

  for (int modifier : modifiers) pressKey(display, modifier, true);
  pressKey(display, key, true);
  XFlush(display);
  std::this_thread::sleep_for(hold);
  pressKey(display, key, false);
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) pressKey(display, *it, false);
  XSync(display, False);
}

void X11EventPoster::typeGraphemes(const std::vector<std::string>& graphemes, std::chrono::microseconds pause) {
  Session session = postingSession(options_);
  Display* display = session.connection.display();
  Keymap keymap(display);
  KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);

  // Every key stroke in order; the pause follows a grapheme's last stroke.
  struct Stroke {
    KeySym keysym = NoSymbol;  // NoSymbol: a grapheme that types nothing, only its pause
    bool endsGrapheme = false;
  };
  std::vector<Stroke> strokes;
  for (const auto& grapheme : graphemes) {
    std::vector<KeySym> keysyms;
    for (char32_t cp : decodeUtf8(grapheme)) {
      if (auto keysym = keysymForCodepoint(cp)) keysyms.push_back(*keysym);
    }
    // "\r\n" is one grapheme and one line break.
    if (keysyms.size() == 2 && keysyms[0] == XK_Return && keysyms[1] == XK_Return) keysyms.pop_back();
    if (keysyms.empty()) keysyms.push_back(NoSymbol);
    for (std::size_t i = 0; i < keysyms.size(); ++i) strokes.push_back({keysyms[i], i + 1 == keysyms.size()});
  }

  std::size_t next = 0;
  while (next < strokes.size()) {
    // The longest run of strokes whose missing keysyms fit the spare keys. A
    // grapheme with more distinct missing characters than there are spare
    // keys (many stacked combining marks) is split over several runs.
    std::vector<KeySym> missing;
    std::set<KeySym> missingSet;
    std::size_t end = next;
    for (; end < strokes.size(); ++end) {
      const KeySym keysym = strokes[end].keysym;
      if (keysym == NoSymbol || keymap.find(keysym) || missingSet.contains(keysym)) continue;
      if (missing.size() + 1 > keymap.spareCount()) break;
      missing.push_back(keysym);
      missingSet.insert(keysym);
    }
    if (end == next) throw EventPostError("the keymap has too few spare keys for one character");

    auto placed = keymap.mapSpare(missing);
    if (!placed.empty()) XSync(display, False);
    try {
      for (std::size_t i = next; i < end; ++i) {
        if (const KeySym keysym = strokes[i].keysym; keysym != NoSymbol) {
          Keymap::Key key;
          if (auto found = keymap.find(keysym)) {
            key = *found;
          } else {
            key = placed.at(keysym);
          }
          if (key.shifted && shift != 0) pressKey(display, shift, true);
          pressKey(display, key.keycode, true);
          pressKey(display, key.keycode, false);
          if (key.shifted && shift != 0) pressKey(display, shift, false);
        }
        if (strokes[i].endsGrapheme) {
          XFlush(display);
          std::this_thread::sleep_for(pause);
        }
      }
    } catch (...) {
      XSync(display, False);
      std::this_thread::sleep_for(options_.remapSettle);
      keymap.restore();
      XSync(display, False);
      throw;
    }
    XSync(display, False);
    if (!placed.empty()) {
      // Clients read a key with the map they hold when they handle it; give
      // them a moment before the spare keys change back.
      std::this_thread::sleep_for(options_.remapSettle);
      keymap.restore();
      XSync(display, False);
    }
    next = end;
  }
}

}  // namespace qmz
