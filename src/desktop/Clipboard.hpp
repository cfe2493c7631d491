#pragma once

#include <optional>
#include <string>

namespace qmz {

/// The desktop's clipboard text (on X11 the CLIPBOARD selection). Callable
/// from any thread.
class Clipboard {
 public:
  virtual ~Clipboard() = default;

  /// The current plain text (UTF-8), or nothing when the clipboard holds
  /// none or its owner does not answer in time.
  virtual std::optional<std::string> readText() = 0;
  /// Makes `text` the clipboard's only content. False when the desktop
  /// refuses it; the clipboard may then be empty.
  virtual bool writeText(const std::string& text) = 0;
  /// Leaves the clipboard empty.
  virtual void clear() = 0;
};

}  // namespace qmz
