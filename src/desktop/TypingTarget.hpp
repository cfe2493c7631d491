#pragma once

namespace qmz {

class XConnection;

/// The top-level window a text is typed into, and whether the keyboard
/// focus is still in it. Keys typed once the focus has left it (the window
/// closed, the user went to another, a dialog came up) would go into a
/// window they were never meant for, maybe a shell; and a client that
/// answers no pings says nothing else when it goes. One focus query per
/// check; the climb to the top-level window only when the focus window
/// changed.
class TypingTarget {
 public:
  /// Looks at the focus now (again, while it is caught moving).
  explicit TypingTarget(XConnection& connection);

  /// Nothing would take the keys: the focus is on no window at all.
  bool none() const { return target_ == 0; }
  /// The top-level window the text began in (or None, PointerRoot, the root).
  unsigned long window() const { return target_; }

  /// True while the top-level window with the focus is the one the text
  /// began in.
  bool held() { return focusedTopLevel() == target_; }

 private:
  unsigned long focusedTopLevel();

  static constexpr unsigned long kGone = ~0ul;
  XConnection& connection_;
  unsigned long wmState_ = 0;
  unsigned long target_ = 0;
  unsigned long lastFocus_ = 0;
  unsigned long lastTopLevel_ = 0;
};

}  // namespace qmz
