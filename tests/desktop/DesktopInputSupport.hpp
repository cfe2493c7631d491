#pragma once

// Shared by the desktop input tests: the private desktop's keyboard layout
// switched for a while, and the toolkit test programs (a GTK 3 entry, a Qt 6
// line edit) run as processes of their own.

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include <sys/types.h>

namespace qmz::testing {

/// Runs a command line against the private desktop; true when it succeeded.
bool runOnDesktop(const std::string& line);

/// The private desktop's keyboard switched to other layouts ("us,ru") for the
/// life of the object. The whole keyboard description is kept and put back
/// afterwards, so the other tests of this process find the keyboard they
/// started with.
class LayoutSwitch {
 public:
  explicit LayoutSwitch(const std::string& layouts = "us,ru");
  ~LayoutSwitch();
  LayoutSwitch(const LayoutSwitch&) = delete;
  LayoutSwitch& operator=(const LayoutSwitch&) = delete;

  /// False when setxkbmap or xkbcomp could not change the layout.
  bool ready() const { return ready_; }

  /// Locks group `group` (0-based) and Caps Lock on or off.
  static void set(int group, bool capsLock);
  /// The locked group and modifiers now.
  static std::pair<int, unsigned> locks();

 private:
  char saved_[32] = "/tmp/qmz-keymap-XXXXXX";
  bool ready_ = false;
};

/// The toolkit test programs, or null where they were not built.
extern const char* const kGtkEntry;
extern const char* const kQtEntry;

/// One of the toolkit test programs (the GTK entry, the Qt entry) as a
/// process of its own, its standard output read line by line.
class EntryApp {
 public:
  explicit EntryApp(const char* program);
  ~EntryApp();
  EntryApp(const EntryApp&) = delete;
  EntryApp& operator=(const EntryApp&) = delete;

  bool started() const { return pid_ > 0; }

  /// Waits until the program has written a line for which `done` holds.
  bool awaitLine(const std::function<bool(const std::string&)>& done, std::chrono::seconds timeout);
  /// The entry's text as last reported.
  const std::string& text() const { return text_; }

 private:
  pid_t pid_ = -1;
  int read_ = -1;
  std::string pending_;
  std::string text_;
};

}  // namespace qmz::testing
