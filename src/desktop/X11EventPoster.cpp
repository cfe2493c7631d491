#include "desktop/X11EventPoster.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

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


/// The client that had the keyboard answers the window manager's ping
/// protocol (_NET_WM_PING) in the order of its events, as GTK and Qt
/// applications do: once it answers a ping sent after some key strokes, it
/// has read those strokes, and their keys can be given other characters.
/// Pings go out on a connection of their own, which also takes the answers
/// (they come back to the root window).
class ClientPings {
 public:
  struct Ping {
    unsigned long window = 0;  // 0: none (the client does not answer pings)
    std::uint32_t serial = 0;
  };

  explicit ClientPings(const std::string& displayName) : connection_(displayName) {
    Display* display = connection_.display();
    wmProtocols_ = connection_.atom("WM_PROTOCOLS");
    wmPing_ = connection_.atom("_NET_WM_PING");
    tag_ = connection_.atom("QMZ_TYPING_PING");
    XSelectInput(display, connection_.rootWindow(), SubstructureNotifyMask);
    XSync(display, False);
    // The window manager sees the answers too and matches them to its own
    // pings by this number: ours start far from its small counters.
    serial_ = 0x80000000u | static_cast<std::uint32_t>(std::random_device{}() & 0x0FFF0000u);
  }

  bool usable() const { return !connection_.isBroken(); }

  /// The top-level window that has the keyboard focus, when it answers
  /// pings; 0 otherwise.
  unsigned long focusedAnswerer() {
    Display* display = connection_.display();
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == None || focus == PointerRoot) return 0;
    if (auto it = answerers_.find(focus); it != answerers_.end()) return it->second;
    if (answerers_.size() > 64) answerers_.clear();
    unsigned long answerer = 0;
    XErrorTrap trap(connection_);  // the window may close while we look
    // Toolkits give the focus to a child of their top-level window.
    for (Window window = focus; window != 0 && window != connection_.rootWindow();) {
      Atom* protocols = nullptr;
      int count = 0;
      if (XGetWMProtocols(display, window, &protocols, &count) != 0) {
        const bool pings = std::find(protocols, protocols + count, static_cast<Atom>(wmPing_)) != protocols + count;
        XFree(protocols);
        if (pings) answerer = window;
        break;
      }
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int childCount = 0;
      if (XQueryTree(display, window, &root, &parent, &children, &childCount) == 0) break;
      if (children != nullptr) XFree(children);
      window = parent;
    }
    if (trap.failedAfterSync()) answerer = 0;
    answerers_[focus] = answerer;
    return answerer;
  }

  /// Sends a ping to `window`; what to wait for.
  Ping send(unsigned long window) {
    XClientMessageEvent message{};
    message.type = ClientMessage;
    message.window = window;
    message.message_type = wmProtocols_;
    message.format = 32;
    message.data.l[0] = static_cast<long>(wmPing_);
    message.data.l[1] = static_cast<long>(++serial_);
    message.data.l[2] = static_cast<long>(window);
    message.data.l[3] = static_cast<long>(tag_);
    XErrorTrap trap(connection_);
    XSendEvent(connection_.display(), window, False, NoEventMask, reinterpret_cast<XEvent*>(&message));
    XFlush(connection_.display());
    return {window, serial_};
  }

  /// True once `ping` was answered; takes the answers that came.
  bool answered(const Ping& ping) {
    takeAnswers();
    auto it = answered_.find(ping.window);
    return it != answered_.end() && it->second >= ping.serial;
  }

  /// Waits until `ping` is answered, or until `deadline` or a stop.
  void await(const Ping& ping, SteadyClock::time_point deadline, const std::stop_token& stop) {
    while (!answered(ping) && usable() && !stop.stop_requested()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return;
      pollfd fd{ConnectionNumber(connection_.display()), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
  }

 private:
  void takeAnswers() {
    Display* display = connection_.display();
    if (!usable()) return;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != ClientMessage) continue;
      const XClientMessageEvent& message = event.xclient;
      if (message.message_type != wmProtocols_ || message.format != 32 ||
          static_cast<unsigned long>(message.data.l[0]) != wmPing_ ||
          static_cast<unsigned long>(message.data.l[3]) != tag_) {
        continue;
      }
      // A client answers its pings in order: this one answers the earlier ones too.
      auto& latest = answered_[static_cast<unsigned long>(message.data.l[2])];
      latest = std::max(latest, static_cast<std::uint32_t>(message.data.l[1]));
    }
  }

  XConnection connection_;
  unsigned long wmProtocols_ = 0, wmPing_ = 0, tag_ = 0;
  std::uint32_t serial_ = 0;
  std::map<unsigned long, std::uint32_t> answered_;  // window → latest serial it answered
  std::map<unsigned long, unsigned long> answerers_; // focus window → its top-level that answers, or 0
};

using Ping = ClientPings::Ping;

}  // namespace

/// A spare key while it holds characters of ours: a character on each level
/// (the second typed with Shift), when each was last typed and the ping sent
/// after that stroke, and how the key was described before (no symbols), to
/// put back.
struct SpareKey {
  KeySym keysyms[2] = {NoSymbol, NoSymbol};  // NoSymbol: that level is free
  SteadyClock::time_point lastStroke[2]{};
  Ping ping[2]{};
  unsigned char typeIndex[XkbNumKbdGroups] = {};
  unsigned char groupInfo = 0;
  unsigned char width = 0;

  /// The two symbols the key gives: a lone character on both levels, so
  /// that clients reading the core keyboard map see it as it is (a lone
  /// upper-case symbol would read as its lower case there).
  std::pair<KeySym, KeySym> symbols() const {
    return {keysyms[0], keysyms[1] != NoSymbol ? keysyms[1] : keysyms[0]};
  }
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
  // another connection's strokes. `assigned` and `pings` are touched only by
  // the holder.
  bool turnTaken = false;
  bool closed = false;                // the poster is going; no more idle clearing
  std::map<int, SpareKey> assigned;   // spare keycode → what it holds now
  std::unique_ptr<ClientPings> pings; // opened on first use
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

/// True when `keycode` holds exactly what we gave it.
bool holdsSpare(XkbDescPtr desc, int keycode, const SpareKey& key) {
  if (keycode < desc->min_key_code || keycode > desc->max_key_code) return false;
  const int count = XkbKeyNumSyms(desc, keycode);
  const KeySym* symbols = XkbKeySymsPtr(desc, keycode);
  const auto [first, second] = key.symbols();
  return count == 2 && symbols[0] == first && symbols[1] == second;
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
    if (!holdsSpare(desc.get(), keycode, key)) continue;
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

/// One level of a spare key: where a character of ours can sit.
struct Slot {
  int keycode = 0;
  int level = 0;  // 0, or 1 (typed with Shift)
  friend auto operator<=>(const Slot&, const Slot&) = default;
};

/// The keyboard as the clients will read the typed keys: its map, the
/// active group and the locked modifiers. A character is typed from a key
/// of the layout that gives it in the active group, with or without Shift;
/// a character no such key gives goes on a level of a spare key.
class Keymap {
 public:
  /// `assigned`: the spare keys that held our characters after the last
  /// typing; those that no longer do (a new layout was loaded) are dropped.
  /// `levels`: characters per spare key (2 when Shift can be pressed).
  Keymap(Display* display, std::map<int, SpareKey> assigned, int levels)
      : display_(display), levels_(levels), assigned_(std::move(assigned)) {
    description_ = readKeyboard(display);
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) {
      group_ = state.group;
      lockedModifiers_ = state.locked_mods;
    }
    std::erase_if(assigned_, [&](const auto& entry) { return !holdsSpare(description_.get(), entry.first, entry.second); });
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

  /// The key of the layout (and whether Shift goes with it) that types one
  /// of `keysyms` now, the first one that a key gives; nothing when none does.
  std::optional<Key> find(const std::vector<KeySym>& keysyms) {
    for (KeySym keysym : keysyms) {
      if (auto key = find(keysym)) return key;
    }
    return std::nullopt;
  }

  /// The key of the layout whose first group carries `keysym` (on its first
  /// level if any key has it there). Toolkits match a shortcut by such a key
  /// in any group, as they do for a real keyboard.
  std::optional<int> firstGroupKey(KeySym keysym) const {
    std::optional<int> found;
    for (int keycode = description_->min_key_code; keycode <= description_->max_key_code; ++keycode) {
      if (isSpare(keycode) || XkbKeyNumGroups(description_.get(), keycode) == 0) continue;
      const int width = XkbKeyGroupWidth(description_.get(), keycode, XkbGroup1Index);
      for (int level = 0; level < width; ++level) {
        if (XkbKeySymEntry(description_.get(), keycode, level, XkbGroup1Index) != keysym) continue;
        if (level == 0) return keycode;
        if (!found) found = keycode;
      }
    }
    return found;
  }

  /// The slot holding `keysym` now, if one does.
  std::optional<Slot> slotOf(KeySym keysym) const {
    for (const auto& [keycode, key] : assigned_) {
      for (int level = 0; level < levels_; ++level) {
        if (key.keysyms[level] == keysym) return Slot{keycode, level};
      }
    }
    return std::nullopt;
  }
  KeySym holder(Slot slot) const {
    auto it = assigned_.find(slot.keycode);
    return it == assigned_.end() ? NoSymbol : it->second.keysyms[slot.level];
  }
  /// Every slot: the first levels of all spare keys before any second level.
  std::vector<Slot> slots() const {
    std::vector<Slot> out;
    for (int level = 0; level < levels_; ++level) {
      for (int keycode : spare_) out.push_back({keycode, level});
    }
    return out;
  }
  const std::vector<int>& spareKeys() const { return spare_; }
  const SpareKey* spareKey(int keycode) const {
    auto it = assigned_.find(keycode);
    return it == assigned_.end() ? nullptr : &it->second;
  }

  /// Gives each slot its keysym, in one request. A key with two different
  /// characters has a two-level type (Shift picks the second); a lower-case
  /// letter with its upper case reads like a letter of the layout. The
  /// change goes through XKB with the server's own description of the keys
  /// in between, which stay exactly as they are (a core-protocol rewrite of
  /// a range changes how the server groups the symbols of the untouched
  /// keys).
  void mapSpare(const std::vector<std::pair<Slot, KeySym>>& placements) {
    if (placements.empty()) return;
    XkbDesc changed = readKeyboard(display_);
    int first = placements.front().first.keycode, last = first;
    for (const auto& [slot, keysym] : placements) {
      auto entry = assigned_.find(slot.keycode);
      if (entry == assigned_.end()) {
        SpareKey fresh;
        const XkbSymMapRec& described = changed->map->key_sym_map[slot.keycode];
        std::copy(std::begin(described.kt_index), std::end(described.kt_index), fresh.typeIndex);
        fresh.groupInfo = described.group_info;
        fresh.width = described.width;
        entry = assigned_.emplace(slot.keycode, fresh).first;
      }
      entry->second.keysyms[slot.level] = keysym;
      entry->second.lastStroke[slot.level] = {};
      entry->second.ping[slot.level] = {};
      first = std::min(first, slot.keycode);
      last = std::max(last, slot.keycode);
    }
    for (int keycode = first; keycode <= last; ++keycode) {
      auto entry = assigned_.find(keycode);
      if (entry == assigned_.end()) continue;
      const auto [lower, upper] = entry->second.symbols();
      KeySym lowerCase = NoSymbol, upperCase = NoSymbol;
      XConvertCase(lower, &lowerCase, &upperCase);
      const bool letter = lower != upper && lowerCase == lower && upperCase == upper;
      int type[XkbNumKbdGroups] = {letter ? XkbAlphabeticIndex : XkbTwoLevelIndex};
      if (XkbChangeTypesOfKey(changed.get(), keycode, 1, XkbGroup1Mask, type, nullptr) != Success) {
        throw EventPostError("cannot change a spare key");
      }
      KeySym* symbols = XkbResizeKeySyms(changed.get(), keycode, 2);
      if (symbols == nullptr) throw EventPostError("cannot change a spare key");
      symbols[0] = lower;
      symbols[1] = upper;
    }
    sendKeys(display_, changed.get(), first, last);
    description_ = std::move(changed);
    found_.clear();
  }

  void noteStroke(Slot slot, SteadyClock::time_point at, Ping ping) {
    if (auto it = assigned_.find(slot.keycode); it != assigned_.end()) {
      it->second.lastStroke[slot.level] = at;
      it->second.ping[slot.level] = ping;
    }
  }
  const std::map<int, SpareKey>& assigned() const { return assigned_; }

 private:
  bool isSpare(int keycode) const { return std::binary_search(spare_.begin(), spare_.end(), keycode); }

  std::optional<Key> find(KeySym keysym) {
    if (auto it = found_.find(keysym); it != found_.end()) return it->second;
    std::optional<Key> key;
    for (int keycode = description_->min_key_code; keycode <= description_->max_key_code && !key; ++keycode) {
      if (isSpare(keycode) || !holds(keycode, keysym)) continue;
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
  int levels_ = 1;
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

/// When a slot may be given another character: the client has read the
/// strokes of its character once it answered the ping sent after the last
/// one; a client that answers no pings is given `reuseAfter` from the last
/// stroke, one that does but stays silent `answerWait`.
class Readiness {
 public:
  Readiness(SpareKeys& keys, std::chrono::milliseconds reuseAfter, std::chrono::milliseconds answerWait)
      : keys_(keys), reuseAfter_(reuseAfter), answerWait_(answerWait) {}

  enum class Tier { now, answerPending, later };

  /// How soon the slot of `key` at `level` is free to take another character.
  Tier tier(const SpareKey* key, int level, SteadyClock::time_point now) const {
    if (key == nullptr || key->keysyms[level] == NoSymbol || key->lastStroke[level] == SteadyClock::time_point{}) {
      return Tier::now;
    }
    const Ping& ping = key->ping[level];
    if (ping.window != 0 && keys_.pings) {
      if (keys_.pings->answered(ping) || now >= key->lastStroke[level] + answerWait_) return Tier::now;
      return Tier::answerPending;
    }
    return now >= key->lastStroke[level] + reuseAfter_ ? Tier::now : Tier::later;
  }
  SteadyClock::time_point timeReady(const SpareKey* key, int level) const {
    return key == nullptr ? SteadyClock::time_point{} : key->lastStroke[level] + reuseAfter_;
  }

  /// Waits until the slot of `key` at `level` may take another character,
  /// or until `stop` is requested; false when stopped first.
  bool await(const SpareKey* key, int level, const std::stop_token& stop = {}) const {
    if (key == nullptr || key->keysyms[level] == NoSymbol || key->lastStroke[level] == SteadyClock::time_point{}) return true;
    const Ping& ping = key->ping[level];
    if (ping.window != 0 && keys_.pings) {
      keys_.pings->await(ping, key->lastStroke[level] + answerWait_, stop);
      return !stop.stop_requested();
    }
    return sleepUnlessStopped(key->lastStroke[level] + reuseAfter_, stop);
  }

 private:
  SpareKeys& keys_;  // its ping connection; the turn's holder owns it meanwhile
  std::chrono::milliseconds reuseAfter_;
  std::chrono::milliseconds answerWait_;
};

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
  spareKeys_->pings.reset();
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
  // Idle, the ping connection goes too: it hears of every top-level
  // window's changes, which nobody would read until the next typing.
  keys->pings.reset();
  {
    std::lock_guard lock(keys->mutex);
    keys->assigned.clear();
    keys->turnTaken = false;
  }
  keys->turnFree.notify_all();
}

/// The ping connection, opened on first use; null when it cannot be (the
/// slots then wait their fixed time). Called by the turn's holder.
ClientPings* pingsOf(SpareKeys& keys) {
  if (keys.pings && !keys.pings->usable()) keys.pings.reset();
  if (!keys.pings) {
    try {
      keys.pings = std::make_unique<ClientPings>(keys.displayName);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  return keys.pings.get();
}

/// A ping to the client that has the focus, sent after strokes it is to
/// read; an empty one when no client there answers pings.
Ping pingFocusedClient(SpareKeys& keys) {
  ClientPings* pings = pingsOf(keys);
  const unsigned long answerer = pings != nullptr ? pings->focusedAnswerer() : 0;
  return answerer != 0 ? pings->send(answerer) : Ping{};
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

namespace {

/// Keeps what the spare keys hold after a typing or a shortcut and clears
/// them once typing has been idle. Called by the turn's holder.
void rememberSpareKeys(const std::shared_ptr<SpareKeys>& keys, const X11EventPoster::Options& options,
                       const std::map<int, SpareKey>& assigned) {
  keys->assigned = assigned;
  TimerHandle previous;
  {
    std::lock_guard lock(keys->mutex);
    keys->lastTyped = options.clock->now();
    previous = keys->idleTimer;
  }
  previous.cancel();
  if (keys->assigned.empty()) return;
  TimerHandle next =
      options.scheduler->schedule(options.spareKeysIdle, [weak = std::weak_ptr<SpareKeys>(keys)] { clearWhenIdle(weak); });
  std::lock_guard lock(keys->mutex);
  keys->idleTimer = next;
}

}  // namespace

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

  // The key is one whose first group carries the symbol, as on a real
  // keyboard: toolkits then recognise the shortcut in any group and under
  // any lock. Without one (a layout of another script alone), a spare key
  // is given the symbol and its upper case; never a spare key holding a
  // character typed earlier, which some toolkits would read as that.
  Turn turn(*spareKeys_);
  Keymap keymap(display, spareKeys_->assigned, 2);
  int key = 0;
  std::optional<Slot> spare;
  if (auto found = keymap.firstGroupKey(keysym)) {
    key = *found;
  } else {
    KeySym lower = NoSymbol, upper = NoSymbol;
    XConvertCase(keysym, &lower, &upper);
    for (int keycode : keymap.spareKeys()) {
      const SpareKey* held = keymap.spareKey(keycode);
      if (held != nullptr && held->keysyms[0] == lower && held->keysyms[1] == upper) key = keycode;
    }
    if (key == 0) {
      // A free key, else the one whose characters are free soonest.
      Readiness readiness(*spareKeys_, options_.spareKeyReuseAfter, options_.clientAnswerWait);
      const auto now = SteadyClock::now();
      auto rank = [&](int keycode) {
        const SpareKey* held = keymap.spareKey(keycode);
        const auto tier = std::max(readiness.tier(held, 0, now), readiness.tier(held, 1, now));
        return std::make_tuple(held != nullptr, tier, std::max(readiness.timeReady(held, 0), readiness.timeReady(held, 1)));
      };
      for (int keycode : keymap.spareKeys()) {
        if (key == 0 || rank(keycode) < rank(key)) key = keycode;
      }
      if (key == 0) throw EventPostError("the keymap has no key for keysym " + std::to_string(keysym));
      readiness.await(keymap.spareKey(key), 0);
      readiness.await(keymap.spareKey(key), 1);
      keymap.mapSpare({{Slot{key, 0}, lower}, {Slot{key, 1}, upper}});
      XSync(display, False);
    }
    spare = Slot{key, std::find(modifierKeysyms.begin(), modifierKeysyms.end(), XK_Shift_L) != modifierKeysyms.end() ? 1 : 0};
  }

  try {
    for (int modifier : modifiers) pressKey(display, modifier, true);
    pressKey(display, key, true);
    XFlush(display);
    std::this_thread::sleep_for(hold);
    pressKey(display, key, false);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) pressKey(display, *it, false);
    XSync(display, False);
    if (spare) {
      keymap.noteStroke(*spare, SteadyClock::now(), pingFocusedClient(*spareKeys_));
    }
  } catch (...) {
    rememberSpareKeys(spareKeys_, options_, keymap.assigned());
    throw;
  }
  rememberSpareKeys(spareKeys_, options_, keymap.assigned());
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
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  std::optional<Keymap> keymap;
  keymap.emplace(display, spareKeys_->assigned, shift != 0 ? 2 : 1);
  const Readiness readiness(*spareKeys_, options_.spareKeyReuseAfter, options_.clientAnswerWait);

  try {
    LocksReleased locks(display, keymap->levelLocks());
    keymap->unlock(keymap->levelLocks());
    // A stop ends typing before the next grapheme, never inside one.
    const auto stopsBefore = [&](std::size_t i) {
      return (i == 0 || strokes[i - 1].endsGrapheme) && stop.stop_requested();
    };
    bool stopped = false;

    // The characters no key of the layout types, and where each comes next:
    // the slot given a new character is the one whose character is needed
    // again last.
    std::vector<bool> onSpare(strokes.size(), false);
    std::map<KeySym, std::vector<std::size_t>> uses;
    for (std::size_t i = 0; i < strokes.size(); ++i) {
      if (strokes[i].layoutKeysyms.empty() || keymap->find(strokes[i].layoutKeysyms)) continue;
      onSpare[i] = true;
      uses[strokes[i].spareKeysym].push_back(i);
    }
    auto nextUse = [&](KeySym keysym, std::size_t after) {
      auto it = uses.find(keysym);
      if (it == uses.end()) return strokes.size();
      auto next = std::upper_bound(it->second.begin(), it->second.end(), after);
      return next == it->second.end() ? strokes.size() : *next;
    };

    std::size_t next = 0;
    while (next < strokes.size() && !stopsBefore(next)) {
      // The longest run of strokes whose characters fit the slots not typed
      // with in the run. A grapheme with more distinct missing characters
      // than there are slots (many stacked combining marks) is split over
      // several runs.
      std::vector<std::pair<Slot, KeySym>> placements;
      std::map<KeySym, Slot> placed;
      std::set<Slot> usedInRun;
      std::set<Slot> givenNew;
      const auto now = SteadyClock::now();
      std::size_t end = next;
      for (; end < strokes.size(); ++end) {
        if (!onSpare[end]) continue;
        const KeySym keysym = strokes[end].spareKeysym;
        if (placed.contains(keysym)) continue;
        if (auto slot = keymap->slotOf(keysym)) {
          // A slot this run gives another character cannot type its old one.
          if (givenNew.contains(*slot)) break;
          placed[keysym] = *slot;
          usedInRun.insert(*slot);
          continue;
        }
        std::optional<Slot> best;
        std::tuple<Readiness::Tier, SteadyClock::time_point, long long> bestRank{};
        for (const Slot& slot : keymap->slots()) {
          if (usedInRun.contains(slot)) continue;
          const SpareKey* key = keymap->spareKey(slot.keycode);
          // A second level only beside a first one.
          if (slot.level == 1 && (key == nullptr || key->keysyms[0] == NoSymbol)) continue;
          const Readiness::Tier tier = readiness.tier(key, slot.level, now);
          const KeySym holder = keymap->holder(slot);
          const SteadyClock::time_point ready =
              tier == Readiness::Tier::later ? readiness.timeReady(key, slot.level) : SteadyClock::time_point{};
          const long long needed = holder == NoSymbol ? -1 : -static_cast<long long>(nextUse(holder, end));
          const auto rank = std::make_tuple(tier, ready, needed);
          if (!best || rank < bestRank) {
            best = slot;
            bestRank = rank;
          }
          if (holder == NoSymbol) break;  // a free slot: nothing better
        }
        if (!best) break;
        placements.emplace_back(*best, keysym);
        givenNew.insert(*best);
        placed[keysym] = *best;
        usedInRun.insert(*best);
      }
      if (end == next) throw EventPostError("the keymap has too few spare keys for one character");

      if (!placements.empty()) {
        // A client may still be about to read the strokes of a slot given a
        // new character here: wait until it has. A stop during the wait ends
        // typing here when this run starts a grapheme; inside one, the rest
        // of the wait is waited out.
        XSync(display, False);
        bool waited = true;
        for (const auto& [slot, keysym] : placements) {
          if (waited) waited = readiness.await(keymap->spareKey(slot.keycode), slot.level, stop);
        }
        if (!waited) {
          if (stopsBefore(next)) break;
          for (const auto& [slot, keysym] : placements) readiness.await(keymap->spareKey(slot.keycode), slot.level);
        }
        keymap->mapSpare(placements);
        XSync(display, False);
      }
      std::set<Slot> struck;
      for (std::size_t i = next; i < end; ++i) {
        if (i > next && stopsBefore(i)) {
          stopped = true;
          break;
        }
        if (!strokes[i].layoutKeysyms.empty()) {
          Keymap::Key key;
          if (!onSpare[i]) {
            key = *keymap->find(strokes[i].layoutKeysyms);
          } else {
            const Slot slot = placed.at(strokes[i].spareKeysym);
            key = {slot.keycode, slot.level == 1};
            struck.insert(slot);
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
      if (!struck.empty()) {
        XSync(display, False);
        const Ping ping = pingFocusedClient(*spareKeys_);
        for (const Slot& slot : struck) keymap->noteStroke(slot, SteadyClock::now(), ping);
      }
      if (stopped) break;
      next = end;
    }
    XSync(display, False);
  } catch (...) {
    XSync(display, False);
    rememberSpareKeys(spareKeys_, options_, keymap->assigned());
    throw;
  }
  XSync(display, False);
  rememberSpareKeys(spareKeys_, options_, keymap->assigned());
}

}  // namespace qmz
