#pragma once

// A small clipboard manager for the tests, as desktops run one: it owns
// CLIPBOARD_MANAGER, and when a program about to end asks it to save the
// clipboard (SAVE_TARGETS), it takes the text in the MULTIPLE form a
// manager uses, owns CLIPBOARD itself and serves the text from then on,
// then tells the program it is done. One that never answers can be asked
// for, to hold a program's end. Its own connection and thread
// ("qmz.clipmgr"). Needs DISPLAY (see VirtualDesktop.hpp).

#include <memory>
#include <optional>
#include <string>

namespace qmz::testing {

class ClipboardManagerFixture {
 public:
  struct Options {
    bool answers = true;  // false: takes save requests and never answers them
  };
  ClipboardManagerFixture() : ClipboardManagerFixture(Options{}) {}
  explicit ClipboardManagerFixture(Options options);
  ~ClipboardManagerFixture();
  ClipboardManagerFixture(const ClipboardManagerFixture&) = delete;
  ClipboardManagerFixture& operator=(const ClipboardManagerFixture&) = delete;

  /// True once it owns CLIPBOARD_MANAGER.
  bool running() const;
  /// How many save requests it was sent.
  int saveRequests() const;
  /// The text it saved last, if any.
  std::optional<std::string> saved() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qmz::testing
