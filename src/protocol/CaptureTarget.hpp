#pragma once

// What the host captures: the main display, one chosen display, or one window.

#include <cstdint>
#include <optional>

#include "protocol/Json.hpp"

namespace qmz {

/// JSON forms: {"type":"display"}, {"type":"display","display_id":n} and
/// {"type":"window","window_id":n}.
class CaptureTarget {
 public:
  enum class Kind { display, specificDisplay, window };

  /// The main display, as the display manager keeps it.
  static CaptureTarget display() { return CaptureTarget(Kind::display, 0); }
  static CaptureTarget specificDisplay(std::uint32_t displayID) {
    return CaptureTarget(Kind::specificDisplay, displayID);
  }
  static CaptureTarget window(std::uint32_t windowID) { return CaptureTarget(Kind::window, windowID); }

  Kind kind() const { return kind_; }
  /// The display identifier of `specificDisplay`, else nothing.
  std::optional<std::uint32_t> displayID() const;
  /// The window number of `window`, else nothing.
  std::optional<std::uint32_t> windowID() const;
  /// True for both display cases.
  bool isDisplayMode() const { return kind_ != Kind::window; }

  /// Same case and, where the case carries one, the same identifier.
  friend bool operator==(const CaptureTarget& a, const CaptureTarget& b) {
    return a.kind_ == b.kind_ && a.id_ == b.id_;
  }

  static CaptureTarget fromJson(const JsonObjectReader& r);
  void toJson(JsonObjectWriter& w) const;

 private:
  CaptureTarget(Kind kind, std::uint32_t id) : kind_(kind), id_(id) {}

  Kind kind_;
  std::uint32_t id_;  // display id or window number; 0 for `display`
};

}  // namespace qmz
