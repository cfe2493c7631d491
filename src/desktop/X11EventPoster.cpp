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
#include <condition_variable>
#include <mutex>
#include <thread>

#include <xkbcommon/xkbcommon.h>

#include "base/Clock.hpp"
#include "base/TimerScheduler.hpp"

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
using XkbDesc = std::unique_ptr<XkbDescRec, FreeXkb>;

XkbDesc readKeyboard(Display* display) {
  XkbDesc desc(XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
  if (!desc) throw EventPostError("cannot read the keyboard description");
  return desc;
}

}  // namespace

/// A spare key while it holds a character of ours: the character, when it
/// was last typed, and how the key was described before (no symbols), to
/// put back.
struct SpareKey {
  KeySym keysym = NoSymbol;
  SteadyClock::time_point lastStroke{};
  unsigned char typeIndex[XkbNumKbdGroups] = {};
  unsigned char groupInfo = 0;
  unsigned char width = 0;
};

struct X11EventPoster::SpareKeys {
  std::string displayName;
  const Clock* clock = nullptr;
  Scheduler* scheduler = nullptr;
  std::chrono::milliseconds idle{};

  std::mutex mutex;  // guards the fields below
  std::condition_variable turnFree;
  // One typing or clearing at a time holds the turn: the keymap is the
  // server's, and a change made on one connection is not ordered with
  // another connection's strokes. `assigned` is touched only by the holder.
  bool turnTaken = false;
  bool closed = false;                // the poster is going; no more idle clearing
  std::map<int, SpareKey> assigned;   // spare keycode → what it holds now
  Date lastTyped{};
  TimerHandle idleTimer;
};

namespace {

using SpareKeys = X11EventPoster::SpareKeys;

/// Holds the typing turn for its lifetime.
class Turn {
 public:
  explicit Turn(SpareKeys& keys) : keys_(keys) {
    std::unique_lock lock(keys_.mutex);
    keys_.turnFree.wait(lock, [&] { return !keys_.turnTaken; });
    keys_.turnTaken = true;
  }
  ~Turn() {
    {
      std::lock_guard lock(keys_.mutex);
      keys_.turnTaken = false;
    }
    keys_.turnFree.notify_all();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  SpareKeys& keys_;
};

/// True when `keycode` holds exactly what a spare key is given for `keysym`.
bool holdsSpare(XkbDescPtr desc, int keycode, KeySym keysym) {
  if (keycode < desc->min_key_code || keycode > desc->max_key_code) return false;
  const int count = XkbKeyNumSyms(desc, keycode);
  const KeySym* symbols = XkbKeySymsPtr(desc, keycode);
  return count == 2 && symbols[0] == keysym && symbols[1] == keysym;
}

/// Sends keys [first, last] of `desc` to the server in one request.
void sendKeys(Display* display, XkbDescPtr desc, int first, int last) {
  XkbMapChangesRec changes{};
  changes.changed = XkbKeySymsMask;
  changes.first_key_sym = static_cast<KeyCode>(first);
  changes.num_key_syms = static_cast<unsigned char>(last - first + 1);
  if (!XkbChangeMap(display, desc, &changes)) throw EventPostError("cannot change the keyboard map");
}

/// Puts the spare keys that still hold our characters back as they were
/// (keys someone else changed since are left alone), in one request.
void clearSpareKeys(Display* display, const std::map<int, SpareKey>& keys) {
  if (keys.empty()) return;
  XkbDesc desc = readKeyboard(display);
  int first = 0, last = 0;
  for (const auto& [keycode, key] : keys) {
    if (!holdsSpare(desc.get(), keycode, key.keysym)) continue;
    XkbSymMapPtr entry = &desc->map->key_sym_map[keycode];
    std::copy(std::begin(key.typeIndex), std::end(key.typeIndex), entry->kt_index);
    entry->group_info = key.groupInfo;
    entry->width = key.width;
    if (first == 0) first = keycode;
    last = keycode;
  }
  if (first == 0) return;
  sendKeys(display, desc.get(), first, last);
  XSync(display, False);
}

/// The keyboard as the clients will read the typed keys: its map, the
/// active group and the locked modifiers. A character is typed from a key
/// that gives it in the active group, with or without Shift; a character no
/// key gives that way goes through a spare key.
class Keymap {
 public:
  /// `assigned`: the spare keys that held our characters after the last
  /// typing; those that no longer do (a new layout was loaded) are dropped.
  Keymap(Display* display, std::map<int, SpareKey> assigned) : display_(display), assigned_(std::move(assigned)) {
    description_ = readKeyboard(display);
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) {
      group_ = state.group;
      lockedModifiers_ = state.locked_mods;
    }
    std::erase_if(assigned_, [&](const auto& entry) { return !holdsSpare(description_.get(), entry.first, entry.second.keysym); });
    for (int keycode = description_->min_key_code; keycode <= description_->max_key_code; ++keycode) {
      if (assigned_.contains(keycode) || holdsNoSymbol(keycode)) spare_.push_back(keycode);
    }
  }

  struct Key {
    int keycode = 0;
    bool shifted = false;
  };

  /// The locked modifiers that pick a level of some key: those a key type
  /// looks at, and Lock, which clients may apply on their own.
  unsigned levelLocks() const {
    unsigned levels = LockMask;
    for (int i = 0; i < description_->map->num_types; ++i) levels |= description_->map->types[i].mods.mask;
    return lockedModifiers_ & levels;
  }
  /// From now on keys are read with these locks off.
  void unlock(unsigned modifiers) {
    lockedModifiers_ &= ~modifiers;
    found_.clear();
  }

  /// The key (and whether Shift goes with it) that types one of `keysyms`
  /// now, the first one that a key gives; nothing when none does.
  std::optional<Key> find(const std::vector<KeySym>& keysyms) {
    for (KeySym keysym : keysyms) {
      if (auto key = find(keysym)) return key;
    }
    return std::nullopt;
  }

  bool isSpare(int keycode) const { return std::binary_search(spare_.begin(), spare_.end(), keycode); }
  bool isAssigned(int keycode) const { return assigned_.contains(keycode); }

  /// The spare key to give a new character, outside `taken`: a free one
  /// first, else the one typed least recently. Nothing when all are taken.
  std::optional<int> pickSpare(const std::set<int>& taken) const {
    std::optional<int> best;
    SteadyClock::time_point bestStroke = SteadyClock::time_point::max();
    for (int keycode : spare_) {
      if (taken.contains(keycode)) continue;
      auto it = assigned_.find(keycode);
      if (it == assigned_.end()) return keycode;
      if (it->second.lastStroke < bestStroke) {
        best = keycode;
        bestStroke = it->second.lastStroke;
      }
    }
    return best;
  }

  /// When the last stroke of any of these keys was, if it was typed through
  /// them.
  SteadyClock::time_point lastStrokeOf(const std::vector<std::pair<int, KeySym>>& placements) const {
    SteadyClock::time_point latest{};
    for (const auto& [keycode, keysym] : placements) {
      if (auto it = assigned_.find(keycode); it != assigned_.end()) latest = std::max(latest, it->second.lastStroke);
    }
    return latest;
  }

  /// Gives each key its keysym, in one request. Each spare key gets the
  /// keysym on both levels of an alphabetic key: Shift and Caps Lock then
  /// change nothing, and clients that read the core keyboard map see the
  /// character as it is (a single upper-case symbol would read as its lower
  /// case there). The change goes through XKB with the server's own
  /// description of the keys in between, which stay exactly as they are (a
  /// core-protocol rewrite of a range changes how the server groups the
  /// symbols of the untouched keys).
  void mapSpare(const std::vector<std::pair<int, KeySym>>& placements) {
    if (placements.empty()) return;
    XkbDesc changed = readKeyboard(display_);
    int first = placements.front().first, last = first;
    for (const auto& [keycode, keysym] : placements) {
      auto slot = assigned_.find(keycode);
      SpareKey key;
      if (slot != assigned_.end()) {
        key = slot->second;
      } else {
        const XkbSymMapRec& entry = changed->map->key_sym_map[keycode];
        std::copy(std::begin(entry.kt_index), std::end(entry.kt_index), key.typeIndex);
        key.groupInfo = entry.group_info;
        key.width = entry.width;
      }
      int alphabetic[XkbNumKbdGroups] = {XkbAlphabeticIndex};
      if (XkbChangeTypesOfKey(changed.get(), keycode, 1, XkbGroup1Mask, alphabetic, nullptr) != Success) {
        throw EventPostError("cannot change a spare key");
      }
      KeySym* symbols = XkbResizeKeySyms(changed.get(), keycode, 2);
      if (symbols == nullptr) throw EventPostError("cannot change a spare key");
      symbols[0] = symbols[1] = keysym;
      key.keysym = keysym;
      key.lastStroke = {};
      assigned_[keycode] = key;
      first = std::min(first, keycode);
      last = std::max(last, keycode);
    }
    sendKeys(display_, changed.get(), first, last);
    description_ = std::move(changed);
    found_.clear();
  }

  void noteStroke(int keycode, SteadyClock::time_point at) {
    if (auto it = assigned_.find(keycode); it != assigned_.end()) it->second.lastStroke = at;
  }
  const std::map<int, SpareKey>& assigned() const { return assigned_; }

 private:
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
  XkbDesc description_;                 // the keyboard as it is now
  int group_ = 0;                       // the active group, 0-based
  unsigned lockedModifiers_ = 0;        // Lock (Caps or Shift Lock), Num Lock, … as keys are read
  std::vector<int> spare_;              // free keycodes and ours, ascending
  std::map<int, SpareKey> assigned_;    // spare keys holding our characters
  std::map<KeySym, std::optional<Key>> found_;  // keysyms looked up since the map last changed
};

/// Releases locked modifiers for its lifetime and locks them again after.
class LocksReleased {
 public:
  LocksReleased(Display* display, unsigned modifiers) : display_(display), modifiers_(modifiers) {
    if (modifiers_ != 0) XkbLockModifiers(display_, XkbUseCoreKbd, modifiers_, 0);
  }
  ~LocksReleased() {
    if (modifiers_ == 0) return;
    XkbLockModifiers(display_, XkbUseCoreKbd, modifiers_, modifiers_);
    XSync(display_, False);
  }
  LocksReleased(const LocksReleased&) = delete;
  LocksReleased& operator=(const LocksReleased&) = delete;

 private:
  Display* display_;
  unsigned modifiers_;
};

/// The keysyms a key of the layout may give for `codepoint`: the
/// character's own keysym where X has one (Cyrillic_pe, Greek_OMEGA,
/// EuroSign), then the one a spare key is given (its Unicode keysym).
std::vector<KeySym> layoutKeysymsFor(char32_t codepoint, KeySym spareKeysym) {
  std::vector<KeySym> keysyms{spareKeysym};
  if (spareKeysym == XK_Return || spareKeysym == XK_Tab) return keysyms;
  const KeySym own = xkb_utf32_to_keysym(static_cast<std::uint32_t>(codepoint));
  if (own != NoSymbol && own != spareKeysym) keysyms.insert(keysyms.begin(), own);
  return keysyms;
}

void pressKey(Display* display, int keycode, bool down) {
  XTestFakeKeyEvent(display, static_cast<unsigned>(keycode), down ? True : False, CurrentTime);
}

/// Sleeps until `until` or until `stop` is requested; false when stopped.
bool sleepUnlessStopped(SteadyClock::time_point until, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_until(lock, stop, until, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

X11EventPoster::X11EventPoster(Options options)
    : options_(std::move(options)), spareKeys_(std::make_shared<SpareKeys>()) {
  if (options_.scheduler == nullptr || options_.clock == nullptr) {
    ownTimer_ = std::make_unique<TimerScheduler>("qmz.keymap");
    options_.scheduler = ownTimer_.get();
    options_.clock = &SystemClock::shared();
  }
  spareKeys_->displayName = options_.displayName;
  spareKeys_->clock = options_.clock;
  spareKeys_->scheduler = options_.scheduler;
  spareKeys_->idle = options_.spareKeysIdle;
}

X11EventPoster::~X11EventPoster() {
  TimerHandle timer;
  {
    std::lock_guard lock(spareKeys_->mutex);
    spareKeys_->closed = true;
    timer = spareKeys_->idleTimer;
  }
  timer.cancel();
  ownTimer_.reset();  // a clearing under way finishes first
  Turn turn(*spareKeys_);
  if (spareKeys_->assigned.empty()) return;
  try {
    XConnection connection(options_.displayName);
    clearSpareKeys(connection.display(), spareKeys_->assigned);
  } catch (const std::exception&) {
    // The server is gone, and its keymap with it.
  }
  spareKeys_->assigned.clear();
}

namespace {

/// Clears the spare keys once typing has been quiet for the idle time;
/// scheduled after every typing. Runs on the scheduler's thread, with a
/// connection of its own.
void clearWhenIdle(const std::weak_ptr<SpareKeys>& weak) {
  auto keys = weak.lock();
  if (!keys) return;
  std::map<int, SpareKey> assigned;
  {
    std::lock_guard lock(keys->mutex);
    // A typing under way schedules the next check when it ends.
    if (keys->closed || keys->turnTaken || keys->assigned.empty()) return;
    // A typing that ended after this check was scheduled; it scheduled its own.
    const auto quiet = keys->clock->now() - keys->lastTyped;
    if (quiet >= decltype(quiet)::zero() && quiet < keys->idle) return;
    keys->turnTaken = true;
    assigned = keys->assigned;
  }
  try {
    XConnection connection(keys->displayName);
    clearSpareKeys(connection.display(), assigned);
  } catch (const std::exception&) {
    // No server, or it refused: its keymap is not ours to mend any more.
  }
  {
    std::lock_guard lock(keys->mutex);
    keys->assigned.clear();
    keys->turnTaken = false;
  }
  keys->turnFree.notify_all();
}

}  // namespace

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

void X11EventPoster::typeGraphemes(const std::vector<std::string>& graphemes, std::chrono::microseconds pause,
                                   std::stop_token stop) {
  Session session = postingSession(options_);
  Display* display = session.connection.display();

  // Every key stroke in order; the pause follows a grapheme's last stroke.
  struct Stroke {
    std::vector<KeySym> layoutKeysyms;  // empty: a grapheme that types nothing, only its pause
    KeySym spareKeysym = NoSymbol;
    bool endsGrapheme = false;
  };
  std::vector<Stroke> strokes;
  for (const auto& grapheme : graphemes) {
    std::vector<char32_t> codepoints;
    std::vector<KeySym> keysyms;
    for (char32_t cp : decodeUtf8(grapheme)) {
      if (auto keysym = keysymForCodepoint(cp)) {
        codepoints.push_back(cp);
        keysyms.push_back(*keysym);
      }
    }
    // "\r\n" is one grapheme and one line break.
    if (keysyms.size() == 2 && keysyms[0] == XK_Return && keysyms[1] == XK_Return) keysyms.pop_back();
    if (keysyms.empty()) strokes.push_back({{}, NoSymbol, true});
    for (std::size_t i = 0; i < keysyms.size(); ++i) {
      strokes.push_back({layoutKeysymsFor(codepoints[i], keysyms[i]), keysyms[i], i + 1 == keysyms.size()});
    }
  }

  Turn turn(*spareKeys_);
  std::optional<Keymap> keymap;
  keymap.emplace(display, spareKeys_->assigned);
  KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  const auto finish = [&] {
    XSync(display, False);
    spareKeys_->assigned = keymap->assigned();
    TimerHandle previous;
    {
      std::lock_guard lock(spareKeys_->mutex);
      spareKeys_->lastTyped = options_.clock->now();
      previous = spareKeys_->idleTimer;
    }
    previous.cancel();
    if (spareKeys_->assigned.empty()) return;
    TimerHandle next = options_.scheduler->schedule(
        options_.spareKeysIdle, [weak = std::weak_ptr<SpareKeys>(spareKeys_)] { clearWhenIdle(weak); });
    std::lock_guard lock(spareKeys_->mutex);
    spareKeys_->idleTimer = next;
  };

  try {
    LocksReleased locks(display, keymap->levelLocks());
    keymap->unlock(keymap->levelLocks());
    // A stop ends typing before the next grapheme, never inside one.
    const auto stopsBefore = [&](std::size_t i) {
      return (i == 0 || strokes[i - 1].endsGrapheme) && stop.stop_requested();
    };
    bool stopped = false;
    std::size_t next = 0;
    while (next < strokes.size() && !stopsBefore(next)) {
      // The longest run of strokes whose missing characters fit the spare
      // keys not typed with in the run. A grapheme with more distinct
      // missing characters than there are spare keys (many stacked
      // combining marks) is split over several runs.
      std::vector<std::pair<int, KeySym>> placements;
      std::map<KeySym, int> placed;
      std::set<int> usedInRun;
      std::size_t end = next;
      for (; end < strokes.size(); ++end) {
        const Stroke& stroke = strokes[end];
        if (stroke.layoutKeysyms.empty() || placed.contains(stroke.spareKeysym)) continue;
        if (auto key = keymap->find(stroke.layoutKeysyms)) {
          // A key this run gives another character cannot type its old one.
          if (std::any_of(placements.begin(), placements.end(), [&](const auto& p) { return p.first == key->keycode; })) break;
          usedInRun.insert(key->keycode);
          continue;
        }
        auto keycode = keymap->pickSpare(usedInRun);
        if (!keycode) break;
        placements.emplace_back(*keycode, stroke.spareKeysym);
        placed[stroke.spareKeysym] = *keycode;
        usedInRun.insert(*keycode);
      }
      if (end == next) throw EventPostError("the keymap has too few spare keys for one character");

      if (!placements.empty()) {
        // A client may still be about to read the last stroke of a key
        // given a new character here: give it time.
        const auto lastStroke = keymap->lastStrokeOf(placements);
        const auto reusable = lastStroke + options_.spareKeyReuseAfter;
        if (lastStroke != SteadyClock::time_point{} && SteadyClock::now() < reusable) {
          XSync(display, False);
          if (!sleepUnlessStopped(reusable, stop) && stopsBefore(next)) break;
          std::this_thread::sleep_until(reusable);  // the rest, when the stop came inside a grapheme
        }
        keymap->mapSpare(placements);
        XSync(display, False);
      }
      for (std::size_t i = next; i < end; ++i) {
        if (i > next && stopsBefore(i)) {
          stopped = true;
          break;
        }
        if (!strokes[i].layoutKeysyms.empty()) {
          Keymap::Key key;
          if (auto found = keymap->find(strokes[i].layoutKeysyms)) {
            key = *found;
          } else {
            key = {placed.at(strokes[i].spareKeysym), false};
          }
          if (key.shifted && shift != 0) pressKey(display, shift, true);
          pressKey(display, key.keycode, true);
          pressKey(display, key.keycode, false);
          if (key.shifted && shift != 0) pressKey(display, shift, false);
          keymap->noteStroke(key.keycode, SteadyClock::now());
        }
        if (strokes[i].endsGrapheme) {
          XFlush(display);
          std::this_thread::sleep_for(pause);
        }
      }
      if (stopped) break;
      next = end;
    }
    XSync(display, False);
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

}  // namespace qmz
