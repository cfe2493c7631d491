#pragma once

// A small X client of our own for the tests: one top-level window that
// records the input it receives, with the moment each event arrived. It runs
// its own connection and event thread ("qmz.testwin"), so tests (and the
// benchmarks) can inject input from elsewhere and then look at what landed.
//
// It also behaves like an ordinary application towards the clipboard: on
// Control+V or Shift+Insert it asks for the CLIPBOARD text (UTF8_STRING, INCR transfers
// included) and records what it got; it can own the clipboard itself and
// read it on request.
//
// Needs DISPLAY (see VirtualDesktop.hpp).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/DesktopRect.hpp"

namespace qmz::testing {

struct ReceivedEvent {
  enum class Kind { motion, buttonPress, buttonRelease, keyPress, keyRelease, focusIn, paste, clipboard };

  Kind kind = Kind::motion;
  int x = 0;               // window-relative pixel position (pointer events)
  int y = 0;
  int rootX = 0;           // root window position (pointer events)
  int rootY = 0;
  unsigned button = 0;     // 1 left, 2 middle, 3 right, 4–7 wheel
  unsigned state = 0;      // modifier and button mask at the event (X's ShiftMask, ControlMask, …)
  unsigned keycode = 0;
  unsigned long keysym = 0;  // as the window's keymap read the key at that moment
  std::string text;        // keyPress: the character (UTF-8); paste/clipboard: the text received
  std::string coreText;    // keyPress: the character as a client without XKB reads the key
  bool ok = true;          // paste/clipboard: false when the owner refused or nobody owned it
  unsigned long serverTime = 0;  // X server timestamp (ms)
  std::chrono::steady_clock::time_point receivedAt;  // when the event thread read it
};

class TestWindow {
 public:
  struct Options {
    int x = 100;        // requested client position (root pixels)
    int y = 100;
    int width = 400;
    int height = 300;
    std::string title = "qmz-test-window";
    long pid = 0;  // _NET_WM_PID; 0: this process; negative: none (as xeyes or xmessage)
    std::string machine = {};  // WM_CLIENT_MACHINE; empty: this host
    std::string wmClass = {};  // WM_CLASS (instance and class); none when empty
    /// Every event is handled this long after it was read off the
    /// connection, like an application that is always that far behind (it
    /// decodes each key with the keymap it finds then).
    std::chrono::milliseconds readLag{0};
    /// Answers the window manager's _NET_WM_PING, in event order, as GTK and
    /// Qt applications do.
    bool answersPings = false;
  };

  /// Opens a connection, creates and maps the window and waits (up to 10 s)
  /// until the window manager has shown it. Throws std::runtime_error.
  explicit TestWindow(Options options);
  TestWindow() : TestWindow(Options{}) {}
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  /// The X window number of the client window.
  std::uint32_t id() const { return window_; }
  /// The client area in root pixels, as the server has it now.
  DesktopRect rootGeometry();

  /// Raises the window, gives it the keyboard focus and waits for it.
  bool focus(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  std::vector<ReceivedEvent> events();
  void clear();
  /// Waits until `done(events())` holds; false after `timeout`.
  bool waitUntil(const std::function<bool(const std::vector<ReceivedEvent>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// Waits until at least `count` events of `kind` arrived.
  bool waitForCount(ReceivedEvent::Kind kind, std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// While held, the window reads no events, like a busy application that
  /// gets to its input late (it decodes keys with the keymap it finds then).
  void holdEvents(bool held);
  /// How many `_NET_WM_PING`s the window has answered so far.
  int pingsAnswered() const { return pingsAnswered_.load(); }
  /// The text of every key press so far, in order (keys without a character,
  /// such as modifiers, add nothing).
  std::string typedText();

  /// Takes the CLIPBOARD and serves `text` as UTF8_STRING until another
  /// client takes it.
  void ownClipboard(const std::string& text);
  /// Asks the clipboard's owner for its text; waits up to `timeout` for the
  /// answer to this request (a late answer to an earlier read that timed out
  /// is not taken for it). Nothing when nobody owns it or the owner refuses.
  std::optional<std::string> readClipboard(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  struct Impl;
  void runLoop();
  /// Runs `task` on the event thread and waits for it.
  void onThread(std::function<void()> task);

  std::unique_ptr<Impl> impl_;   // X state, touched only on the event thread
  std::uint32_t window_ = 0;     // the client window
  std::mutex mutex_;             // guards the fields below
  std::condition_variable changed_;
  std::vector<ReceivedEvent> events_;  // everything recorded
  std::size_t clipboardReads_ = 0;     // readClipboard requests made so far
  std::vector<std::optional<std::string>> clipboardAnswers_;  // their answers, in order (kept by clear())
  std::deque<std::function<void()>> tasks_;  // work for the event thread
  bool stopping_ = false;
  bool held_ = false;            // holdEvents
  std::atomic<int> pingsAnswered_{0};  // pingsAnswered
  int wakeRead_ = -1;            // pipe that wakes the event thread
  int wakeWrite_ = -1;
  std::thread thread_;           // "qmz.testwin"
};

/// The text of the key presses among `events` (see `TestWindow::typedText`).
std::string typedTextOf(const std::vector<ReceivedEvent>& events);
/// The same text as a client that reads keys through the core keyboard map
/// (without XKB) would have it.
std::string coreTypedTextOf(const std::vector<ReceivedEvent>& events);

/// Each keycode's symbols on the display of $DISPLAY, without the trailing
/// empty ones (the server may report the map with a different width after a
/// change): what to compare before and after typing.
std::vector<std::vector<unsigned long>> keymapNow();

/// The character an X keysym stands for, UTF-8 (Latin-1 and Unicode keysyms,
/// Return, Tab, the euro sign); empty for keys without one.
std::string keysymText(unsigned long keysym);

}  // namespace qmz::testing
