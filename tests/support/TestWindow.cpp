/*
 * Runs a real X11 window for tests and records what it receives. The constructor creates and shows
 * the window, blocking until it is mapped and exposed, and then starts a thread that alone handles
 * the window's X connection. That thread turns input, focus and clipboard events into
 * ReceivedEvent records, stored under mutex_ and signalled on changed_. Other threads reach the
 * connection only through onThread, which queues a task and wakes the loop through a pipe; they
 * read results with events, waitUntil and waitForCount. The window also serves and reads the
 * CLIPBOARD, including INCR transfers, can answer window-manager pings, and can delay its handling
 * of events.
 */
#include "support/TestWindow.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>
#include <poll.h>
#include <cstring>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "base/ThreadName.hpp"
#include "desktop/XConnection.hpp"

namespace qmz::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Encodes one code point as UTF-8 in one to four bytes, chosen by range. For example, 0xE9 becomes
// 0xC3 0xA9 (0xC0|3, then 0x80|0x29).
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Reads the server's whole core keyboard map over a connection of its own. Entry 0 is the lowest
// keycode, and each entry has its trailing NoSymbol slots dropped, so a key with no symbols gives
// an empty list.
std::vector<std::vector<unsigned long>> keymapNow() {
  XConnection connection;
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(connection.display(), &min, &max);
  KeySym* map = XGetKeyboardMapping(connection.display(), static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<std::vector<unsigned long>> out;
  for (int keycode = 0; keycode <= max - min; ++keycode) {
    // The map is flat, with per symbols for each keycode, so keycode offset k spans [k*per,
    // (k+1)*per).
    std::vector<unsigned long> symbols(map + keycode * per, map + (keycode + 1) * per);
    while (!symbols.empty() && symbols.back() == NoSymbol) symbols.pop_back();
    out.push_back(std::move(symbols));
  }
  XFree(map);
  return out;
}

// Returns the text a keysym types, or an empty string when it types none.
std::string keysymText(unsigned long keysym) {
  std::string out;
  // These two keysyms give newline and tab. Any other keysym below 0x20, and 0x7F, gives nothing.
  if (keysym == 0xFF0D) {
    out = "\n";
  } else if (keysym == 0xFF09) {
    out = "\t";
  } else if (keysym >= 0x20 && keysym != 0x7F) {
    // Latin-1 and Unicode keysyms, and the named ones of other scripts
    // (Cyrillic_pe, Greek_OMEGA, EuroSign); keypad and function keys give
    // no text here.
    if (keysym >= 0xFF00 && keysym <= 0xFFFF) return out;
    // Code points below 0x20 are dropped, as is any keysym that xkb_keysym_to_utf32 cannot map,
    // since it returns 0 for those.
    if (const std::uint32_t cp = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(keysym)); cp >= 0x20) appendUtf8(out, cp);
  }
  return out;
}

// X state for the window. After the constructor, the connection is used by runLoop and the tasks
// it runs, and by the destructor once that thread has ended.
struct TestWindow::Impl {
  XConnection connection;
  Window window = 0;
  // Atoms interned once in the constructor. property names the window's own property, which
  // selection owners write their answers into.
  Atom clipboard = 0, utf8 = 0, targets = 0, incr = 0, property = 0;
  std::string ownedText;      // what we serve while owning the clipboard
  // The transfer in progress (one at a time).
  bool incrActive = false;
  // Which kind of event the next finished transfer is recorded as; it is set just before each
  // conversion is requested.
  ReceivedEvent::Kind transferKind = ReceivedEvent::Kind::paste;
  // Chunks of an INCR transfer gathered so far; meaningful only while incrActive is set.
  std::string incrBuffer;
  // The keyboard map as a client without XKB holds it: read at the start
  // and again on every keymap notice, in event order, so each key is read
  // with the map that was current when it was pressed.
  int xkbEventBase = -1;
  // How long an event read off the connection waits in runLoop's inbox before it is handled. Zero
  // handles each event at once.
  std::chrono::milliseconds readLag{0};
  Atom wmProtocols = 0, wmPing = 0;  // set when the window answers pings
  // The lowest keycode and the number of symbols per keycode in coreMap, which is laid out flat as
  // in keymapNow.
  int minKeycode = 8;
  int perKeycode = 0;
  std::vector<KeySym> coreMap;

  // Re-reads the core map from the server, replacing minKeycode, perKeycode and coreMap together.
  void readCoreMap() {
    int min = 0, max = 0;
    XDisplayKeycodes(connection.display(), &min, &max);
    KeySym* map = XGetKeyboardMapping(connection.display(), static_cast<KeyCode>(min), max - min + 1, &perKeycode);
    minKeycode = min;
    coreMap.assign(map, map + std::size_t(max - min + 1) * perKeycode);
    XFree(map);
  }

  /// The keysym of a key by the core protocol's rules: the active group's
  /// two symbols (a client without XKB selects the second group with the
  /// Mode_switch modifier, which stands in for the group here; a group the
  /// key lacks reads as the first), a lone cased letter standing for its
  /// lower and upper case, Shift picking the second, Lock turning the
  /// result upper case.
  KeySym coreKeysym(unsigned keycode, unsigned state) const {
    // Offset of the key's first symbol. A keycode below minKeycode makes a huge value, but the
    // next line rejects it before use.
    const std::size_t at = std::size_t(int(keycode) - minKeycode) * perKeycode;
    if (int(keycode) < minKeycode || perKeycode == 0 || at >= coreMap.size()) return NoSymbol;
    // Indexes beyond the key's slot count read as NoSymbol.
    auto symbol = [&](int index) { return index < perKeycode ? coreMap[at + index] : NoSymbol; };
    // Bits 13 and 14 of the state carry the group. Any nonzero group is taken as the second group.
    int group = static_cast<int>((state >> 13) & 3) > 0 ? 1 : 0;
    if (group == 1 && symbol(2) == NoSymbol && symbol(3) == NoSymbol) group = 0;
    KeySym first = symbol(2 * group);
    KeySym second = symbol(2 * group + 1);
    // Handles a key with one symbol in the group: a letter such as a gives a and A, while a
    // non-letter such as 1 serves for both levels.
    if (second == NoSymbol) {
      KeySym lower = NoSymbol, upper = NoSymbol;
      XConvertCase(first, &lower, &upper);
      if (lower != upper) {
        first = lower;
        second = upper;
      } else {
        second = first;
      }
    }
    // For example, a key holding 1 and exclam gives exclam with Shift, and with Lock alone the key
    // a gives A.
    KeySym keysym = (state & ShiftMask) != 0 ? second : first;
    if ((state & LockMask) != 0) {
      KeySym lower = NoSymbol, upper = NoSymbol;
      XConvertCase(keysym, &lower, &upper);
      keysym = upper;
    }
    return keysym;
  }
};

// Creates and shows the window, then starts the loop thread, so until the window is shown the
// constructor alone uses the connection. Throws std::runtime_error if the window is not shown
// within ten seconds or the pipe cannot be made.
TestWindow::TestWindow(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& x = *impl_;
  Display* display = x.connection.display();
  x.clipboard = x.connection.atom("CLIPBOARD");
  x.utf8 = x.connection.atom("UTF8_STRING");
  x.targets = x.connection.atom("TARGETS");
  x.incr = x.connection.atom("INCR");
  x.property = x.connection.atom("QMZ_TEST_TRANSFER");
  // The core map is read before any key event can arrive, so coreKeysym always has a map to work
  // from.
  x.readCoreMap();
  x.readLag = options.readLag;
  // Keymap changes are announced as XKB events to a client that uses XKB.
  int opcode = 0, error = 0;
  // With XKB present, only map-change notices are selected. xkbEventBase then holds the XKB event
  // code that runLoop compares against.
  if (XkbQueryExtension(display, &opcode, &x.xkbEventBase, &error, nullptr, nullptr)) {
    XkbSelectEvents(display, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
  } else {
    x.xkbEventBase = -1;
  }

  XSetWindowAttributes attributes{};
  attributes.background_pixel = WhitePixel(display, DefaultScreen(display));
  // The masks cover every event runLoop records or needs. This includes PropertyChangeMask, which
  // delivers INCR chunk notices for the window's own property.
  attributes.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask | KeyReleaseMask |
                          FocusChangeMask | StructureNotifyMask | PropertyChangeMask | ExposureMask;
  x.window = XCreateWindow(display, x.connection.rootWindow(), options.x, options.y, options.width, options.height,
                           0, CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
  window_ = static_cast<std::uint32_t>(x.window);

  XSizeHints hints{};
  // User-specified position and size ask the window manager to place the window at options.x and
  // options.y rather than choose a spot itself.
  hints.flags = USPosition | USSize;
  hints.x = options.x;
  hints.y = options.y;
  hints.width = options.width;
  hints.height = options.height;
  XSetWMNormalHints(display, x.window, &hints);
  XStoreName(display, x.window, options.title.c_str());
  if (!options.wmClass.empty()) {
    XClassHint hint{options.wmClass.data(), options.wmClass.data()};
    XSetClassHint(display, x.window, &hint);
  }
  // A pid of zero in options means this process's own pid, while a negative one leaves _NET_WM_PID
  // unset.
  long pid = options.pid != 0 ? options.pid : ::getpid();
  if (pid > 0) {
    XChangeProperty(display, x.window, x.connection.atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
  }
  // The buffer is zero-filled and gethostname is given one byte less than its size, so the name
  // stays NUL-terminated even when cut off. A given machine name is cut to 255 characters.
  char host[256] = {};
  if (options.machine.empty()) {
    ::gethostname(host, sizeof host - 1);
  } else {
    std::snprintf(host, sizeof host, "%s", options.machine.c_str());
  }
  XTextProperty machine{reinterpret_cast<unsigned char*>(host), XA_STRING, 8, std::strlen(host)};
  XSetWMClientMachine(display, x.window, &machine);
  XWMHints wmHints{};
  // An input hint of True tells the window manager that this window accepts keyboard focus.
  wmHints.flags = InputHint;
  wmHints.input = True;
  XSetWMHints(display, x.window, &wmHints);
  // Listing _NET_WM_PING in WM_PROTOCOLS makes the window manager send pings, which runLoop
  // answers only when wmPing is set here.
  if (options.answersPings) {
    x.wmProtocols = x.connection.atom("WM_PROTOCOLS");
    x.wmPing = x.connection.atom("_NET_WM_PING");
    Atom protocols[] = {static_cast<Atom>(x.wmPing)};
    XSetWMProtocols(display, x.window, protocols, 1);
  }
  XMapWindow(display, x.window);
  XFlush(display);

  // Shown = mapped and exposed: the first Expose comes once the window (and
  // the window manager's frame around it) is viewable.
  bool mapped = false;
  bool exposed = false;
  // Waits up to ten seconds, polling the connection every 20 ms, and re-sends the map request
  // every 500 ms until MapNotify arrives.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  auto remapAt = Clock::now() + std::chrono::milliseconds(500);
  while (!(mapped && exposed) && Clock::now() < deadline) {
    // A window manager that has only just started may drop the first map
    // request; asking again is harmless.
    if (!mapped && Clock::now() >= remapAt) {
      XMapWindow(display, x.window);
      XFlush(display);
      remapAt = Clock::now() + std::chrono::milliseconds(500);
    }
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && event.xmap.window == x.window) mapped = true;
      if (event.type == Expose && event.xexpose.window == x.window) exposed = true;
    }
    if (!(mapped && exposed)) {
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      ::poll(&fd, 1, 20);
    }
  }
  if (!(mapped && exposed)) {
    throw std::runtime_error(std::string("test window was not shown (") + (mapped ? "mapped" : "not mapped") + ", " +
                             (exposed ? "exposed" : "not exposed") + ")");
  }
  // Round-trips to the server so that all setup requests have been processed before the thread
  // starts.
  XSync(display, False);

  // The pipe's read end wakes runLoop from poll whenever a task, a hold change or the stop is
  // posted.
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  thread_ = std::thread([this] { runLoop(); });
}

// Stops the loop thread before using the connection itself, then destroys the window.
TestWindow::~TestWindow() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The byte wakes the loop from poll, so it sees stopping_ at once rather than after its timeout.
  char byte = 1;
  (void)!::write(wakeWrite_, &byte, 1);
  if (thread_.joinable()) thread_.join();
  XDestroyWindow(impl_->connection.display(), impl_->window);
  XSync(impl_->connection.display(), False);
  // The server hands this connection's window numbers to the next client: a
  // window made right after must not reach the window manager while it
  // still manages this one under the same number (it would take the new
  // window for the old one and give it the old one's size).
  const auto listed = [this] {
    const auto clients =
        impl_->connection.longProperty(impl_->connection.rootWindow(), "_NET_CLIENT_LIST", XA_WINDOW);
    return std::find(clients.begin(), clients.end(), impl_->window) != clients.end();
  };
  // Waits up to two seconds, checking every 5 ms, for the window to leave _NET_CLIENT_LIST. Past
  // that deadline it carries on regardless.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (listed() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

// Runs task on the loop thread and blocks until it has finished, so the task may capture the
// caller's locals by reference. Called from the loop thread itself, it would wait forever, because
// the task only runs on that thread's next pass.
void TestWindow::onThread(std::function<void()> task) {
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  bool done = false;
  {
    std::lock_guard lock(mutex_);
    // The wrapper holds references to this call's locals, which is why the call cannot return
    // before done is set.
    tasks_.push_back([&] {
      task();
      std::lock_guard doneLock(doneMutex);
      done = true;
      doneChanged.notify_all();
    });
  }
  char byte = 1;
  (void)!::write(wakeWrite_, &byte, 1);
  std::unique_lock lock(doneMutex);
  doneChanged.wait(lock, [&] { return done; });
}

// Returns the window's position relative to the root, found by translating its origin, together
// with its inner size from its attributes.
DesktopRect TestWindow::rootGeometry() {
  DesktopRect rect;
  onThread([&] {
    Display* display = impl_->connection.display();
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, impl_->window, &attributes);
    int rootX = 0, rootY = 0;
    Window child = 0;
    XTranslateCoordinates(display, impl_->window, impl_->connection.rootWindow(), 0, 0, &rootX, &rootY, &child);
    rect = DesktopRect{double(rootX), double(rootY), double(attributes.width), double(attributes.height)};
  });
  return rect;
}

// Raises the window and gives it focus, returning true at once if the server then reports it
// focused. Otherwise it waits for one more FocusIn than had been recorded before the call.
bool TestWindow::focus(std::chrono::milliseconds timeout) {
  std::size_t before = 0;
  {
    std::lock_guard lock(mutex_);
    // The count is taken before focus is requested, so a FocusIn caused by this call is not
    // mistaken for one already recorded.
    for (const auto& event : events_) before += event.kind == ReceivedEvent::Kind::focusIn ? 1 : 0;
  }
  Window focused = 0;
  int revert = 0;
  onThread([&] {
    Display* display = impl_->connection.display();
    XRaiseWindow(display, impl_->window);
    XSetInputFocus(display, impl_->window, RevertToParent, CurrentTime);
    XSync(display, False);
    XGetInputFocus(display, &focused, &revert);
  });
  if (focused == impl_->window) return true;
  return waitForCount(ReceivedEvent::Kind::focusIn, before + 1, timeout);
}

std::vector<ReceivedEvent> TestWindow::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

void TestWindow::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// done is called with mutex_ held, first at once and then each time record adds an event, until it
// returns true or timeout passes.
bool TestWindow::waitUntil(const std::function<bool(const std::vector<ReceivedEvent>&)>& done,
                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(events_); });
}

bool TestWindow::waitForCount(ReceivedEvent::Kind kind, std::size_t count, std::chrono::milliseconds timeout) {
  return waitUntil(
      [&](const std::vector<ReceivedEvent>& events) {
        std::size_t seen = 0;
        for (const auto& event : events) seen += event.kind == kind ? 1 : 0;
        return seen >= count;
      },
      timeout);
}

// While held, runLoop reads nothing from the connection, so events queue up in the server. The
// wake byte makes the loop notice a release at once.
void TestWindow::holdEvents(bool held) {
  {
    std::lock_guard lock(mutex_);
    held_ = held;
  }
  char byte = 1;
  (void)!::write(wakeWrite_, &byte, 1);
}

std::string TestWindow::typedText() { return typedTextOf(events()); }

// Joins the text of key presses made without Control, so Control+V adds nothing. coreTypedTextOf
// does the same with the core-map text.
std::string typedTextOf(const std::vector<ReceivedEvent>& events) {
  std::string text;
  for (const auto& event : events) {
    if (event.kind == ReceivedEvent::Kind::keyPress && (event.state & ControlMask) == 0) text += event.text;
  }
  return text;
}

std::string coreTypedTextOf(const std::vector<ReceivedEvent>& events) {
  std::string text;
  for (const auto& event : events) {
    if (event.kind == ReceivedEvent::Kind::keyPress && (event.state & ControlMask) == 0) text += event.coreText;
  }
  return text;
}

// The text is stored before ownership is taken, and both happen on the loop thread, so every
// SelectionRequest that follows finds it.
void TestWindow::ownClipboard(const std::string& text) {
  onThread([&] {
    Display* display = impl_->connection.display();
    impl_->ownedText = text;
    XSetSelectionOwner(display, impl_->clipboard, impl_->window, CurrentTime);
    XSync(display, False);
  });
}

// Returns nullopt when no answer to this request arrives within timeout, or when the owner
// refuses.
std::optional<std::string> TestWindow::readClipboard(std::chrono::milliseconds timeout) {
  // Every request is answered once, in order; a read that timed out may
  // still be answered later. Wait for this request's own answer, not the
  // next clipboard event.
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    // For example, a first read gets index 0 and times out, and a second read gets index 1 and
    // waits until two answers exist. The late answer to the first read is therefore not taken as
    // the second's.
    index = clipboardReads_++;
  }
  onThread([&] {
    impl_->transferKind = ReceivedEvent::Kind::clipboard;
    XConvertSelection(impl_->connection.display(), impl_->clipboard, impl_->utf8, impl_->property, impl_->window,
                      CurrentTime);
    XFlush(impl_->connection.display());
  });
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return clipboardAnswers_.size() > index; })) return std::nullopt;
  return clipboardAnswers_[index];
}

// Serves the window until stopping_ is set. Each pass runs queued tasks, reads pending events into
// the inbox, handles those older than readLag, then sleeps in poll on the pipe and the connection.
void TestWindow::runLoop() {
  setCurrentThreadName("qmz.testwin");
  Impl& x = *impl_;
  Display* display = x.connection.display();

  // Stamps and stores an event, then wakes every waitUntil.
  auto record = [this](ReceivedEvent event) {
    event.receivedAt = Clock::now();
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  };
  // A clipboard read also files its answer in clipboardAnswers_ for readClipboard. Every transfer
  // is recorded as an event of the current transferKind.
  auto finishTransfer = [&](std::string text, bool ok) {
    if (x.transferKind == ReceivedEvent::Kind::clipboard) {
      std::lock_guard lock(mutex_);
      clipboardAnswers_.push_back(ok ? std::optional<std::string>(text) : std::nullopt);
    }
    ReceivedEvent event;
    event.kind = x.transferKind;
    event.text = std::move(text);
    event.ok = ok;
    record(std::move(event));
  };
  // Reads (and deletes) our transfer property; false when it holds nothing usable.
  auto readProperty = [&](Atom& type, std::string& data) {
    // offset counts bytes, but XGetWindowProperty takes 32-bit units, hence offset / 4. Each call
    // asks for up to 1 << 20 units.
    unsigned long offset = 0;
    data.clear();
    for (;;) {
      Atom actualType = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* bytes = nullptr;
      if (XGetWindowProperty(display, x.window, x.property, offset / 4, 1 << 20, False, AnyPropertyType, &actualType,
                             &format, &items, &after, &bytes) != Success) {
        return false;
      }
      type = actualType;
      // For format 32, Xlib hands back the items as longs, so the copied size is items times
      // sizeof(long). For format 8, each item is one byte.
      std::size_t size = items * (format == 32 ? sizeof(long) : format / 8);
      if (bytes != nullptr) data.append(reinterpret_cast<char*>(bytes), size);
      if (bytes != nullptr) XFree(bytes);
      offset += items * (format / 8);
      if (after == 0) break;
    }
    // Under the INCR protocol, deleting the property is what asks the owner for its next chunk.
    XDeleteProperty(display, x.window, x.property);
    return true;
  };

  // Events read off the connection and not handled yet (see readLag).
  struct Unread {
    XEvent event;
    Clock::time_point readAt;
  };
  // The inbox is kept across passes, so events still within readLag wait for a later pass.
  std::deque<Unread> inbox;

  for (;;) {
    std::deque<std::function<void()>> tasks;
    bool held = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      // Tasks are swapped out under the lock and run after it is released, so callers can queue
      // more tasks and read events meanwhile.
      tasks.swap(tasks_);
      held = held_;
    }
    for (auto& task : tasks) task();

    if (!held) {
      // Drains everything the connection has buffered, stamping each event with the time it was
      // read.
      while (XPending(display) > 0) {
        inbox.emplace_back();
        XNextEvent(display, &inbox.back().event);
        inbox.back().readAt = Clock::now();
      }
    }
    // For example, with readLag at 50 ms, an event read 20 ms ago stays queued, and so do all the
    // events behind it, which keeps them in order.
    while (!held && !inbox.empty() && Clock::now() - inbox.front().readAt >= x.readLag) {
      XEvent event = inbox.front().event;
      inbox.pop_front();
      // An XKB map change is applied both to Xlib's own tables, which XLookupString uses, and to
      // coreMap.
      if (impl_->xkbEventBase >= 0 && event.type == impl_->xkbEventBase &&
          reinterpret_cast<XkbEvent*>(&event)->any.xkb_type == XkbMapNotify) {
        XkbRefreshKeyboardMapping(&reinterpret_cast<XkbEvent*>(&event)->map);
        impl_->readCoreMap();
        continue;
      }
      switch (event.type) {
        case MappingNotify:
          // Updates Xlib's tables. coreMap is re-read only for keyboard changes, not for modifier
          // or pointer ones.
          XRefreshKeyboardMapping(&event.xmapping);
          if (event.xmapping.request == MappingKeyboard) impl_->readCoreMap();
          break;
        case MotionNotify: {
          ReceivedEvent r;
          r.kind = ReceivedEvent::Kind::motion;
          r.x = event.xmotion.x;
          r.y = event.xmotion.y;
          r.rootX = event.xmotion.x_root;
          r.rootY = event.xmotion.y_root;
          r.state = event.xmotion.state;
          r.serverTime = event.xmotion.time;
          record(std::move(r));
          break;
        }
        case ButtonPress:
        case ButtonRelease: {
          ReceivedEvent r;
          r.kind = event.type == ButtonPress ? ReceivedEvent::Kind::buttonPress : ReceivedEvent::Kind::buttonRelease;
          r.x = event.xbutton.x;
          r.y = event.xbutton.y;
          r.rootX = event.xbutton.x_root;
          r.rootY = event.xbutton.y_root;
          r.button = event.xbutton.button;
          r.state = event.xbutton.state;
          r.serverTime = event.xbutton.time;
          record(std::move(r));
          break;
        }
        case KeyPress:
        case KeyRelease: {
          ReceivedEvent r;
          r.kind = event.type == KeyPress ? ReceivedEvent::Kind::keyPress : ReceivedEvent::Kind::keyRelease;
          r.keycode = event.xkey.keycode;
          r.state = event.xkey.state;
          r.serverTime = event.xkey.time;
          char buffer[32];
          KeySym keysym = NoSymbol;
          // XLookupString picks the keysym by Xlib's own rules, while coreKeysym applies the core
          // rules to coreMap. text and coreText let tests compare the two results.
          XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
          r.keysym = keysym;
          r.text = keysymText(keysym);
          r.coreText = keysymText(impl_->coreKeysym(event.xkey.keycode, event.xkey.state));
          // Pastes as a toolkit field does: Control+V or Shift+Insert.
          bool paste = event.type == KeyPress &&
                       (((event.xkey.state & ControlMask) != 0 && (keysym == 'v' || keysym == 'V')) ||
                        ((event.xkey.state & ShiftMask) != 0 && keysym == XK_Insert));
          // The time is saved before r is moved. The key event is recorded before the paste is
          // requested, so it comes first in events_.
          Time time = event.xkey.time;
          record(std::move(r));
          if (paste) {
            x.transferKind = ReceivedEvent::Kind::paste;
            // Passing the key's own time stamps the request with the moment of the keystroke.
            XConvertSelection(display, x.clipboard, x.utf8, x.property, x.window, time);
          }
          break;
        }
        case FocusIn: {
          ReceivedEvent r;
          r.kind = ReceivedEvent::Kind::focusIn;
          record(std::move(r));
          break;
        }
        case SelectionNotify: {
          // A None property means the owner refused or there is no owner, so the transfer is
          // recorded as failed.
          if (event.xselection.property == None) {
            finishTransfer({}, false);
            break;
          }
          Atom type = 0;
          std::string data;
          if (!readProperty(type, data)) {
            finishTransfer({}, false);
          } else if (type == x.incr) {
            x.incrActive = true;
            x.incrBuffer.clear();
          } else {
            finishTransfer(std::move(data), true);
          }
          break;
        }
        case PropertyNotify:
          if (x.incrActive && event.xproperty.atom == x.property && event.xproperty.state == PropertyNewValue) {
            Atom type = 0;
            std::string data;
            if (!readProperty(type, data)) {
              x.incrActive = false;
              finishTransfer({}, false);
            } else if (data.empty()) {
              x.incrActive = false;
              finishTransfer(std::move(x.incrBuffer), true);
              x.incrBuffer.clear();
            } else {
              x.incrBuffer += data;
            }
          }
          break;
        case SelectionRequest: {
          const XSelectionRequestEvent& request = event.xselectionrequest;
          XSelectionEvent reply{};
          reply.type = SelectionNotify;
          reply.display = display;
          reply.requestor = request.requestor;
          reply.selection = request.selection;
          reply.target = request.target;
          reply.time = request.time;
          reply.property = None;
          // A requestor that names no property is answered on a property named after the target.
          Atom property = request.property != None ? request.property : request.target;
          // Only TARGETS and UTF8_STRING are served. Any other target gets a reply with property
          // None, which refuses it.
          if (request.target == x.targets) {
            Atom offered[] = {x.targets, x.utf8};
            XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(offered), 2);
            reply.property = property;
          } else if (request.target == x.utf8) {
            XChangeProperty(display, request.requestor, property, x.utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(x.ownedText.data()),
                            static_cast<int>(x.ownedText.size()));
            reply.property = property;
          }
          XSendEvent(display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
          break;
        }
        case ClientMessage:
          if (x.wmPing != 0 && event.xclient.message_type == x.wmProtocols && event.xclient.format == 32 &&
              static_cast<Atom>(event.xclient.data.l[0]) == x.wmPing) {
            // The ping is answered by sending it back to the root window with these masks, which
            // is how the window manager receives it.
            XClientMessageEvent reply = event.xclient;
            reply.window = x.connection.rootWindow();
            XSendEvent(display, reply.window, False, SubstructureNotifyMask | SubstructureRedirectMask,
                       reinterpret_cast<XEvent*>(&reply));
            ++pingsAnswered_;
          }
          break;
        default:
          break;
      }
    }
    // Sends the replies and requests made during this pass.
    XFlush(display);

    // Held: only a wake-up (a task, the release) ends the wait.
    int timeout = 100;
    // For example, if the oldest queued event is due in 30 ms, the timeout is 30. A due time
    // already past gives 0, and an empty inbox keeps the timeout at 100.
    if (!held && !inbox.empty()) {
      const auto due = inbox.front().readAt + x.readLag - Clock::now();
      timeout = std::clamp(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due).count()), 0, 100);
    }
    // When held, only the pipe is polled, so server events do not wake the loop.
    pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
    ::poll(fds, held ? 1 : 2, timeout);
    // Reads up to 64 wake bytes. Any left over keep the pipe readable and cause only one more
    // quick pass.
    if (fds[0].revents & POLLIN) {
      char drain[64];
      (void)!::read(wakeRead_, drain, sizeof drain);
    }
  }
}

}  // namespace qmz::testing
