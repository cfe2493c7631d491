#include "desktop/X11EventPoster.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <xkbcommon/xkbcommon.h>

#include "base/Clock.hpp"
#include "base/TimerScheduler.hpp"

#include "desktop/ClientPings.hpp"
#include "desktop/HeldInput.hpp"
#include "desktop/SpareKeyPlaces.hpp"
#include "desktop/TypingTarget.hpp"
#include "desktop/X11Keymap.hpp"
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

}  // namespace

struct X11EventPoster::SpareKeys {
  std::string displayName;
  const Clock* clock = nullptr;
  Scheduler* scheduler = nullptr;
  std::chrono::milliseconds idle{};
  std::chrono::milliseconds answerWait{};  // the longest a ping awaits its answer

  std::mutex mutex;  // guards the fields below
  std::condition_variable turnFree;
  // One typing or clearing at a time holds the turn: the keymap is the
  // server's, and a change made on one connection is not ordered with
  // another connection's strokes. `places` and `pings` are touched only by
  // the holder.
  bool turnTaken = false;
  bool closed = false;                // the poster is going; no more idle clearing
  SpareKeyPlaces places;              // what the spare keys hold now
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

/// How long a shortcut's modifiers stay down after its client has read the
/// key: the client acts on it after the events that came with it, as a
/// person's key press lasts a tenth of a second.
constexpr auto kShortcutSettle = std::chrono::milliseconds(50);

/// Whether the server repeats `keycode` while it is held.
bool keyRepeats(Display* display, int keycode) {
  XKeyboardState state{};
  XGetKeyboardControl(display, &state);
  return (state.auto_repeats[keycode / 8] & (1 << (keycode % 8))) != 0;
}

void setKeyRepeat(Display* display, int keycode, bool on) {
  XKeyboardControl control{};
  control.key = keycode;
  control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
  XChangeKeyboardControl(display, KBKey | KBAutoRepeatMode, &control);
}

void pressKey(Display* display, int keycode, bool down) {
  XTestFakeKeyEvent(display, static_cast<unsigned>(keycode), down ? True : False, CurrentTime);
}

/// Before the poster puts every spare key back as it goes: waits, at most
/// until `deadline`, for the clients that can say to read the strokes they
/// were sent. A text that ended unconfirmed (a stop, a silent client) has
/// left strokes on their way, and a client that reads a spare key after it
/// was put back gets nothing for it while the layout keys around it read
/// right: what it got would be no beginning of the text. A client that
/// cannot say was taken to have read, as when typing is idle; a lost
/// server ends the wait (its connection broke, or the stop abandoned it).
/// Called by the turn's holder. The window of a client that had not read
/// by then; 0 when none.
unsigned long awaitLastReads(SpareKeys& keys, SteadyClock::time_point deadline) {
  for (;;) {
    ClientPings* pings = keys.pings && keys.pings->usable() ? keys.pings.get() : nullptr;
    if (pings == nullptr) return 0;
    const auto now = SteadyClock::now();
    const std::optional<ClientPing> awaited = keys.places.awaitedPing(now, pings);
    if (!awaited) return 0;
    if (now >= deadline) return awaited->window;
    pings->await(*awaited, deadline, {});
  }
}

}  // namespace

X11EventPoster::X11EventPoster(Options options)
    : options_(std::move(options)),
      spareKeys_(std::make_shared<SpareKeys>()),
      held_(std::make_unique<HeldInput>(options_.displayName)) {
  if (options_.scheduler == nullptr || options_.clock == nullptr) {
    ownTimer_ = std::make_unique<TimerScheduler>("qmz.keymap");
    options_.scheduler = ownTimer_.get();
    options_.clock = &SystemClock::shared();
  }
  spareKeys_->displayName = options_.displayName;
  spareKeys_->clock = options_.clock;
  spareKeys_->scheduler = options_.scheduler;
  spareKeys_->idle = options_.spareKeysIdle;
  spareKeys_->answerWait = options_.clientAnswerWait;
  spareKeys_->places = SpareKeyPlaces({options_.clientAnswerWait});
}

X11EventPoster::~X11EventPoster() {
  held_->releaseAll();
  TimerHandle timer;
  {
    std::lock_guard lock(spareKeys_->mutex);
    spareKeys_->closed = true;
    timer = spareKeys_->idleTimer;
  }
  timer.cancel();
  ownTimer_.reset();  // a clearing under way finishes first
  Turn turn(*spareKeys_);
  if (const unsigned long behind = awaitLastReads(*spareKeys_, SteadyClock::now() + options_.lastReadWait)) {
    std::fprintf(stderr, "[X11EventPoster] window 0x%lx had not read its spare keys %lld ms into the poster's end: "
                 "they are put back\n", behind, static_cast<long long>(options_.lastReadWait.count()));
  }
  spareKeys_->pings.reset();
  if (spareKeys_->places.empty()) return;
  try {
    XConnection connection(options_.displayName);
    clearSpareKeys(connection.display(), spareKeys_->places.keys());
  } catch (const std::exception&) {
    // The server is gone, and its keymap with it.
  }
  spareKeys_->places.clear();
}

namespace {

/// How often idle clearing looks again while a client's answer is awaited.
constexpr std::chrono::milliseconds kAnswerCheck{250};

/// Puts back the spare keys whose strokes every client has read, once
/// typing has been quiet for the idle time; a key a client that answers
/// pings has not read yet keeps its characters until it has, or its window
/// is gone, however long that takes (a stopped program reads them when it
/// goes on). Closes the ping connection once no key waits for an answer
/// and no ping awaits one either (a slow client's late answer still tells
/// that it answers). Scheduled after every typing; runs on the scheduler's
/// thread, with a connection of its own.
void clearWhenIdle(const std::weak_ptr<SpareKeys>& weak) {
  auto keys = weak.lock();
  if (!keys) return;
  std::map<int, SpareKey> assigned;
  {
    std::lock_guard lock(keys->mutex);
    // A typing under way schedules the next check when it ends.
    if (keys->closed || keys->turnTaken || (keys->places.empty() && !keys->pings)) return;
    // A typing that ended after this check was scheduled; it scheduled its own.
    const auto quiet = keys->clock->now() - keys->lastTyped;
    if (quiet >= decltype(quiet)::zero() && quiet < keys->idle) return;
    keys->turnTaken = true;
    assigned = keys->places.keys();
  }
  ClientPings* pings = keys->pings && keys->pings->usable() ? keys->pings.get() : nullptr;
  const std::vector<int> settled = keys->places.settledKeys(SteadyClock::now(), pings);
  const bool unreadLeft = settled.size() < assigned.size();
  std::map<int, SpareKey> clearing;
  for (int keycode : settled) clearing.emplace(keycode, assigned.at(keycode));
  if (!clearing.empty()) {
    try {
      XConnection connection(keys->displayName);
      clearSpareKeys(connection.display(), clearing);
    } catch (const std::exception&) {
      // No server, or it refused: its keymap is not ours to mend any more.
    }
  }
  const bool listen = unreadLeft || (pings != nullptr && pings->awaitingAnswer(keys->answerWait));
  // Idle, the ping connection goes too: it hears of every top-level
  // window's changes, which nobody would read until the next typing.
  if (!listen) keys->pings.reset();
  TimerHandle next;
  if (listen) next = keys->scheduler->schedule(kAnswerCheck, [weak] { clearWhenIdle(weak); });
  {
    std::lock_guard lock(keys->mutex);
    keys->places.keepOnly([&](int keycode, const SpareKey&) { return !clearing.contains(keycode); });
    if (listen) keys->idleTimer = next;
    keys->turnTaken = false;
  }
  keys->turnFree.notify_all();
}

/// The ping connection, opened on first use; null when it cannot be (the
/// places then wait their fixed time). Called by the turn's holder.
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

/// The client a text goes to, as a log line names it.
std::string clientName(unsigned long client) {
  if (client == 0) return "a client that cannot say when it has read";
  char name[32];
  std::snprintf(name, sizeof name, "window 0x%lx", client);
  return name;
}

/// Ends typing for a wait that did not end `ready`, saying which client
/// and which wait.
[[noreturn]] void throwFor(SpareKeyPlaces::Wait waited, unsigned long client, const X11EventPoster::Options& options) {
  using Wait = SpareKeyPlaces::Wait;
  const std::string who = clientName(client);
  if (waited == Wait::silent) {
    throw ClientStoppedReadingError(who + " read none of its keys for " +
                                    std::to_string(options.clientAnswerWait.count()) + " ms");
  }
  if (waited == Wait::left) throw ClientStoppedReadingError(who + " lost the keyboard focus before it read its keys");
  throw ClientStoppedReadingError("no spare key was proven read by the clients it was typed to within " +
                                  std::to_string(options.heldPlaceWait.count()) + " ms, typing to " + who);
}

/// Ends a text whose layout another program changed while it was typed.
ClientStoppedReadingError layoutChanged(unsigned long client) {
  return ClientStoppedReadingError("another program changed the keyboard layout while a text was typed to " +
                                   clientName(client) + ": its keys may read as other characters");
}

/// A ping to the client that has the focus, sent after strokes it is to
/// read; an empty one when no client there answers pings.
ClientPing pingFocusedClient(SpareKeys& keys) {
  ClientPings* pings = pingsOf(keys);
  return pings != nullptr ? pings->pingFocusedClient() : ClientPing{};
}

}  // namespace

std::optional<std::uint32_t> X11EventPoster::keysymForCodepoint(char32_t cp) {
  if (cp == U'\n' || cp == U'\r') return XK_Return;
  if (cp == U'\t') return XK_Tab;
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp > 0x10FFFF) return std::nullopt;
  if (cp < 0x100) return static_cast<std::uint32_t>(cp);
  return 0x01000000u | static_cast<std::uint32_t>(cp);
}

namespace {

EventPostError inputEnded() { return EventPostError("input has ended: the program is stopping"); }

}  // namespace

bool X11EventPoster::canPost() {
  try {
    return sessionFor(options_).desktop.xtest;
  } catch (const EventPostError&) {
    return false;
  }
}

void X11EventPoster::postPointer(std::span<const PointerEvent> events) {
  if (held_->ended()) throw inputEnded();
  Session session = postingSession(options_);
  Display* display = session.connection.display();
  // The buttons the call leaves down (a press and its release go out
  // together, in one write), and those it lets go of.
  std::vector<HeldInput::Item> leftDown;
  std::vector<HeldInput::Item> released;
  for (const auto& event : events) {
    if (event.type != PointerEvent::Type::move && (event.button < 1 || event.button > 255)) {
      throw EventPostError("no such pointer button " + std::to_string(event.button));
    }
    const HeldInput::Item button{HeldInput::Item::Kind::button, event.button};
    if (event.type == PointerEvent::Type::press) leftDown.push_back(button);
    if (event.type != PointerEvent::Type::release) continue;
    std::erase(leftDown, button);
    released.push_back(button);
  }
  // A call that leaves a button down, or lets go of a held one, posts on
  // the held-input connection, where the stop's release goes too: behind
  // what this thread posted before, and ahead of what it posts next.
  std::shared_ptr<XConnection> heldLine;
  if (!leftDown.empty() ||
      std::any_of(released.begin(), released.end(), [&](const auto& button) { return held_->holds(button); })) {
    try {
      heldLine = held_->pressing(leftDown);
    } catch (const DesktopError& error) {
      throw EventPostError(error.what());
    }
    if (!heldLine) throw inputEnded();
    XSync(display, False);
    display = heldLine->display();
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
  if (!heldLine) {
    XFlush(display);
    return;
  }
  XSync(display, False);
  held_->released(released);
  held_->releaseIfEnded(leftDown);
}

void X11EventPoster::endInput() { held_->releaseAll(); }

namespace {

/// Keeps what the spare keys hold after a typing or a shortcut and clears
/// them once typing has been idle. Called by the turn's holder.
void rememberSpareKeys(const std::shared_ptr<SpareKeys>& keys, const X11EventPoster::Options& options) {
  TimerHandle previous;
  {
    std::lock_guard lock(keys->mutex);
    keys->lastTyped = options.clock->now();
    previous = keys->idleTimer;
  }
  previous.cancel();
  if (keys->places.empty() && !keys->pings) return;
  TimerHandle next =
      options.scheduler->schedule(options.spareKeysIdle, [weak = std::weak_ptr<SpareKeys>(keys)] { clearWhenIdle(weak); });
  std::lock_guard lock(keys->mutex);
  keys->idleTimer = next;
}

}  // namespace

void X11EventPoster::postKeystroke(std::span<const std::uint32_t> modifierKeysyms, std::uint32_t keysym,
                                   std::chrono::microseconds hold) {
  if (held_->ended()) throw inputEnded();
  Session session = postingSession(options_);
  Display* display = session.connection.display();
  std::vector<int> modifiers;
  for (std::uint32_t modifier : modifierKeysyms) {
    KeyCode keycode = XKeysymToKeycode(display, modifier);
    if (keycode == 0) throw EventPostError("the keymap has no key for modifier keysym " + std::to_string(modifier));
    modifiers.push_back(keycode);
  }

  // The key is pressed as a user presses it (`X11Keymap::shortcutKey`),
  // with Shift or the third-level shift added when the level carrying the
  // symbol needs them. Without
  // one (a layout of another script alone), a spare key is given the symbol
  // and its upper case; never a spare key holding a character typed
  // earlier, which some toolkits would read as that.
  Turn turn(*spareKeys_);
  SpareKeyPlaces& places = spareKeys_->places;
  X11Keymap keymap(display, places, 2);
  int key = 0;
  std::optional<SparePlace> spare;
  const bool shiftHeld = std::find(modifierKeysyms.begin(), modifierKeysyms.end(), XK_Shift_L) != modifierKeysyms.end();
  if (auto found = keymap.shortcutKey(keysym)) {
    key = found->keycode;
    if ((found->levelModifiers & ShiftMask) != 0 && !shiftHeld) {
      const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
      if (shift == 0) throw EventPostError("the keymap has no Shift key");
      modifiers.push_back(shift);
    }
    if ((found->levelModifiers & ~unsigned(ShiftMask)) != 0) {
      const auto third = keymap.levelThreeKey();
      if (!third) throw EventPostError("the keymap has no third-level shift");
      modifiers.push_back(third->keycode);
    }
  } else {
    KeySym lower = NoSymbol, upper = NoSymbol;
    XConvertCase(keysym, &lower, &upper);
    for (int keycode : keymap.spareKeys()) {
      const SpareKey* held = places.key(keycode);
      if (held != nullptr && held->keysyms[0] == lower && held->keysyms[1] == upper) key = keycode;
    }
    if (key == 0) {
      if (keymap.spareKeys().empty()) throw EventPostError("the keymap has no key for keysym " + std::to_string(keysym));
      ClientPings* pings = pingsOf(*spareKeys_);
      const unsigned long client = pings != nullptr ? pings->focusedClient() : 0;
      const auto chosen = places.keyFor(keymap.spareKeys(), client, SteadyClock::now(), pings);
      if (!chosen) throwFor(SpareKeyPlaces::Wait::held, client, options_);
      key = *chosen;
      for (int level : {0, 1}) {
        if (const auto waited = places.awaitReusable({key, level}, client, pings);
            waited != SpareKeyPlaces::Wait::ready) {
          throwFor(waited, client, options_);
        }
      }
      keymap.mapSpare({{SparePlace{key, 0}, lower}, {SparePlace{key, 1}, upper}});
      XSync(display, False);
    }
    spare = SparePlace{key, shiftHeld ? 1 : 0};
  }

  // While the key is held for its client to read it, the server must not
  // repeat it: a stopped client would read the held Control+V or Shift+Insert
  // as a paste for each repeat once it goes on.
  const bool repeats = keyRepeats(display, key);
  std::vector<HeldInput::Item> keys;
  for (int modifier : modifiers) keys.push_back({HeldInput::Item::Kind::key, static_cast<unsigned>(modifier)});
  keys.push_back({HeldInput::Item::Kind::key, static_cast<unsigned>(key), repeats});
  // The modifiers go up while the key is still down: a window manager's
  // passive grab of the combination (Alt+Tab) lasts until the key is
  // released, so it sees the modifier's release that ends its cycle even
  // when it has not yet grabbed the keyboard of its own accord.
  auto letGo = [&](Display* on) {
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) pressKey(on, *it, false);
    pressKey(on, key, false);
    if (repeats) setKeyRepeat(on, key, true);
  };
  // The keys go down and up on the held-input connection, where the stop's
  // releases go too; this thread's connection has handled all it was sent
  // (the repeat was just asked on it).
  std::shared_ptr<XConnection> line;
  bool down = false;
  try {
    try {
      line = held_->pressing(keys);
    } catch (const DesktopError& error) {
      throw EventPostError(error.what());
    }
    if (!line) throw inputEnded();
    Display* held = line->display();
    down = true;
    if (repeats) setKeyRepeat(held, key, false);
    for (int modifier : modifiers) pressKey(held, modifier, true);
    pressKey(held, key, true);
    XSync(held, False);
    held_->releaseIfEnded(keys);
    const auto pressed = SteadyClock::now();
    // A client may take the key's symbol from the modifiers it last heard
    // of rather than from the key event: Qt does for a level the
    // third-level shift picks, and matches its shortcuts by them only once
    // it has taken every event that came meanwhile. One that gets to the
    // key, or to its shortcuts, after the modifiers went up reads another
    // symbol (Control+8 for the German Control+bracket). So the modifiers
    // stay down as a person holds them: until the focused client has read
    // the key (answered a ping sent after it; at most `shortcutReadWait`,
    // as a stopped client would hold them for ever) and then a moment for
    // it to act on the key. A client that answers no pings has the hold.
    const ClientPing read = modifiers.empty() ? ClientPing{} : pingFocusedClient(*spareKeys_);
    std::this_thread::sleep_for(hold);
    if (ClientPings* pings = spareKeys_->pings.get(); pings != nullptr && read.window != 0) {
      pings->await(read, pressed + options_.shortcutReadWait, {});
      std::this_thread::sleep_for(kShortcutSettle);
    }
    letGo(held);
    XSync(held, False);
    down = false;
    held_->released(keys);
    if (spare) places.noteStroke(*spare, SteadyClock::now(), pingFocusedClient(*spareKeys_));
  } catch (...) {
    if (down) {
      if (!line->isBroken()) {
        letGo(line->display());
        XFlush(line->display());
      }
      held_->released(keys);
    }
    rememberSpareKeys(spareKeys_, options_);
    throw;
  }
  rememberSpareKeys(spareKeys_, options_);
}

EventPoster::ClientRead X11EventPoster::awaitFocusedClientRead(std::chrono::milliseconds limit) {
  Turn turn(*spareKeys_);
  ClientPings* pings = pingsOf(*spareKeys_);
  const ClientPing ping = pings != nullptr ? pings->pingFocusedClient() : ClientPing{};
  if (ping.window == 0) return ClientRead::unknowable;
  pings->await(ping, SteadyClock::now() + limit, {});
  return pings->read(ping) ? ClientRead::read : ClientRead::unread;
}

namespace {

/// One key stroke of a text; the pause follows a grapheme's last stroke.
struct Stroke {
  std::vector<KeySym> layoutKeysyms;  // empty: a grapheme that types nothing, only its pause
  KeySym spareKeysym = NoSymbol;
  bool endsGrapheme = false;
};

std::vector<Stroke> strokesOf(const std::vector<std::string>& graphemes) {
  std::vector<Stroke> strokes;
  for (const auto& grapheme : graphemes) {
    std::vector<char32_t> codepoints;
    std::vector<KeySym> keysyms;
    for (char32_t cp : decodeUtf8(grapheme)) {
      if (auto keysym = X11EventPoster::keysymForCodepoint(cp)) {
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
  return strokes;
}

}  // namespace

void X11EventPoster::typeGraphemes(const std::vector<std::string>& graphemes, std::chrono::microseconds pause,
                                   std::stop_token stop) {
  try {
    typeStrokes(graphemes, pause, stop);
  } catch (const ClientStoppedReadingError& error) {
    // The one line that tells why a text ended failed: which client, which wait.
    std::fprintf(stderr, "[X11EventPoster] a text of %zu graphemes ended unconfirmed: %s\n", graphemes.size(),
                 error.what());
    throw;
  }
}

void X11EventPoster::typeStrokes(const std::vector<std::string>& graphemes, std::chrono::microseconds pause,
                                 const std::stop_token& stop) {
  if (held_->ended()) throw inputEnded();
  Session session = postingSession(options_);
  Display* display = session.connection.display();
  const std::vector<Stroke> strokes = strokesOf(graphemes);

  Turn turn(*spareKeys_);
  SpareKeyPlaces& places = spareKeys_->places;
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  X11Keymap keymap(display, places, shift != 0 ? 2 : 1);

  // The text goes to the top-level window that has the focus as it begins,
  // and to no other: it ends failed before the next grapheme once the focus
  // left that window. With the focus on no window nothing would take the
  // keys, so it fails at once rather than report them typed.
  TypingTarget target(session.connection);
  if (target.none()) throw ClientStoppedReadingError("no window has the keyboard focus");
  // The client the text goes to (that window, when it answers pings), and
  // the moment of the last stroke sent to it.
  unsigned long client = 0;
  if (ClientPings* pings = pingsOf(*spareKeys_); pings != nullptr) client = pings->focusedClient();
  SteadyClock::time_point lastStroke{};
  bool stopped = false;
  bool left = false;
  bool relaid = false;  // another program changed the layout
  try {
    LocksReleased locks(display, keymap.levelLocks());
    keymap.unlock(keymap.levelLocks());
    // A stop ends typing before the next grapheme, never inside one.
    const auto stopsBefore = [&](std::size_t i) {
      return (i == 0 || strokes[i - 1].endsGrapheme) && stop.stop_requested();
    };

    // The characters no key of the layout types, and where each comes next:
    // the place given a new character is the one whose character is needed
    // again last.
    std::vector<bool> onSpare(strokes.size(), false);
    std::map<KeySym, std::vector<std::size_t>> uses;
    for (std::size_t i = 0; i < strokes.size(); ++i) {
      if (strokes[i].layoutKeysyms.empty() || keymap.find(strokes[i].layoutKeysyms)) continue;
      onSpare[i] = true;
      uses[strokes[i].spareKeysym].push_back(i);
    }
    auto nextUse = [&](KeySym keysym, std::size_t after) {
      auto it = uses.find(keysym);
      if (it == uses.end()) return strokes.size();
      auto next = std::upper_bound(it->second.begin(), it->second.end(), after);
      return next == it->second.end() ? strokes.size() : *next;
    };

    // Set while no place may be given because other clients have not read
    // theirs: how long to wait for one of them (none: not waiting).
    SteadyClock::time_point othersDeadline{};
    std::size_t next = 0;
    while (next < strokes.size() && !stopsBefore(next)) {
      ClientPings* pings = pingsOf(*spareKeys_);
      // The longest run of strokes whose characters fit the places not typed
      // with in the run. A grapheme with more distinct missing characters
      // than there are places (many stacked combining marks) is split over
      // several runs.
      std::vector<std::pair<SparePlace, unsigned long>> placements;
      std::map<KeySym, SparePlace> placed;
      std::set<SparePlace> usedInRun;
      std::set<SparePlace> givenNew;
      const auto now = SteadyClock::now();
      std::size_t end = next;
      for (; end < strokes.size(); ++end) {
        if (!onSpare[end]) continue;
        const KeySym keysym = strokes[end].spareKeysym;
        if (placed.contains(keysym)) continue;
        if (auto place = keymap.placeOf(keysym)) {
          // A place this run gives another character cannot type its old one.
          if (givenNew.contains(*place)) break;
          placed[keysym] = *place;
          usedInRun.insert(*place);
          continue;
        }
        const auto best = places.placeFor(
            keymap.places(), usedInRun, [&](unsigned long holder) { return nextUse(holder, end); }, client, now,
            pings);
        if (!best) break;
        placements.emplace_back(*best, keysym);
        givenNew.insert(*best);
        placed[keysym] = *best;
        usedInRun.insert(*best);
      }
      if (end == next) {
        if (keymap.places().empty()) throw EventPostError("the keymap has no spare keys for a character");
        // Every place holds strokes other clients have not read. One that
        // reads answers within moments; a stopped one is not waited on for
        // longer than a client that cannot answer would be: the text ends
        // before a character could be read wrong.
        if (othersDeadline == SteadyClock::time_point{}) othersDeadline = now + options_.heldPlaceWait;
        if (now >= othersDeadline) throwFor(SpareKeyPlaces::Wait::held, client, options_);
        const bool atGrapheme = next == 0 || strokes[next - 1].endsGrapheme;
        places.awaitHeld(keymap.places(), client, othersDeadline, pings, atGrapheme ? stop : std::stop_token{});
        continue;  // a stop is looked at before the next grapheme
      }
      othersDeadline = {};

      if (!placements.empty()) {
        // A client may still be about to read the strokes of a place given a
        // new character here: wait until it has. A stop during the wait ends
        // typing here when this run starts a grapheme; inside one, the rest
        // of the wait is waited out.
        XSync(display, False);
        using Wait = SpareKeyPlaces::Wait;
        Wait waited = Wait::ready;
        for (const auto& [place, keysym] : placements) {
          if (waited == Wait::ready) waited = places.awaitReusable(place, client, pings, stop);
        }
        if (waited == Wait::stopped) {
          if (stopsBefore(next)) break;
          waited = Wait::ready;
          for (const auto& [place, keysym] : placements) {
            if (waited == Wait::ready) waited = places.awaitReusable(place, client, pings);
          }
        }
        // Another client turned out to answer pings while we waited and has
        // not read its strokes: the run is planned again without its places.
        if (waited == Wait::held) continue;
        // Its client stopped reading, or went on to another window: the
        // place's old character may still be read, so it gets no new one,
        // and typing ends here.
        if (waited != Wait::ready) throwFor(waited, client, options_);
        if (keymap.changedByAnother()) throw layoutChanged(client);
        keymap.mapSpare(placements);
        XSync(display, False);
      }
      std::set<SparePlace> struck;
      for (std::size_t i = next; i < end; ++i) {
        if (i > next && stopsBefore(i)) {
          stopped = true;
          break;
        }
        // The strokes already sent are noted below before the text ends:
        // the window left behind may still read them.
        if (i > 0 && strokes[i - 1].endsGrapheme && !target.held()) {
          left = true;
          break;
        }
        // The keys are chosen for the layout read as the text began: once
        // another program changed it, they would read as other characters.
        if ((i == 0 || strokes[i - 1].endsGrapheme) && keymap.changedByAnother()) {
          relaid = true;
          break;
        }
        if (!strokes[i].layoutKeysyms.empty()) {
          X11Keymap::Key key;
          if (!onSpare[i]) {
            key = *keymap.find(strokes[i].layoutKeysyms);
          } else {
            const SparePlace place = placed.at(strokes[i].spareKeysym);
            key = {place.keycode, place.level == 1};
            struck.insert(place);
          }
          if (key.shifted && shift != 0) pressKey(display, shift, true);
          pressKey(display, key.keycode, true);
          pressKey(display, key.keycode, false);
          if (key.shifted && shift != 0) pressKey(display, shift, false);
          lastStroke = SteadyClock::now();
        }
        if (strokes[i].endsGrapheme) {
          XFlush(display);
          std::this_thread::sleep_for(pause);
        }
      }
      if (!struck.empty()) {
        XSync(display, False);
        const auto at = SteadyClock::now();
        // The places are held for the client that has the focus now; and for
        // the text's client too when the focus went elsewhere meanwhile: it
        // may have strokes of them to read.
        const ClientPing ping = pingFocusedClient(*spareKeys_);
        for (const SparePlace& place : struck) places.noteStroke(place, at, ping);
        if (ClientPings* current = spareKeys_->pings.get(); current != nullptr && client != 0 && ping.window != client) {
          const ClientPing own = current->ping(client);
          for (const SparePlace& place : struck) places.noteStroke(place, at, own);
        }
      }
      if (left) throw ClientStoppedReadingError("the keyboard focus left the window the text was typed into, " +
                                                clientName(target.window()));
      if (relaid) throw layoutChanged(client);
      if (stopped) break;
      next = end;
    }
    XSync(display, False);
  } catch (...) {
    XSync(display, False);
    rememberSpareKeys(spareKeys_, options_);
    throw;
  }
  XSync(display, False);

  // The text counts as typed once its client has read it: a client that
  // answers pings says so by answering one sent after the last stroke. One
  // silent for long has stopped reading, and one that lost the focus
  // before it answered may never read: the text ends failed, its strokes
  // (and the spare keys' characters they need) left for it to read.
  if (!stopped && client != 0 && lastStroke != SteadyClock::time_point{} && !stop.stop_requested()) {
    ClientPings* pings = pingsOf(*spareKeys_);
    const ClientPing ping = pings != nullptr ? pings->ping(client) : ClientPing{};
    const auto waited = places.awaitRead(ping, lastStroke, pings, stop);
    if (waited != SpareKeyPlaces::Wait::ready && waited != SpareKeyPlaces::Wait::stopped) {
      rememberSpareKeys(spareKeys_, options_);
      throwFor(waited, client, options_);
    }
  }
  rememberSpareKeys(spareKeys_, options_);
  // A change of the layout after a stroke was sent may still have come
  // before its client read it: a client reads a key with the map it holds
  // when it gets to it, and one stroke may have gone out between the last
  // look and the change. Only a text no change overlapped is known typed.
  XSync(display, False);
  if (!stopped && keymap.changedByAnother()) throw layoutChanged(client);
}

}  // namespace qmz
