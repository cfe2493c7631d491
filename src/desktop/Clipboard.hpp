#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qmz {

/// The desktop's selections that hold text for pasting: on X11 CLIPBOARD
/// (what toolkit fields paste) and PRIMARY (what terminals paste).
enum class Selection { clipboard, primary };

/// The desktop's clipboard text, per selection. Callable from any thread.
class Clipboard {
 public:
  virtual ~Clipboard() = default;

  /// The current plain text (UTF-8), or nothing when the selection holds
  /// none or its owner does not answer in time.
  virtual std::optional<std::string> readText(Selection which) = 0;
  /// Makes `text` the selection's only content. False when the desktop
  /// refuses it; the selection may then be empty.
  virtual bool writeText(Selection which, const std::string& text) = 0;
  /// Leaves the selection empty.
  virtual void clear(Selection which) = 0;
  /// Grows each time another client was handed a text this host holds, in
  /// any selection: a paste's restoration waits until its text was read.
  virtual std::uint64_t textsServed() = 0;
  /// Waits up to `limit` until `textsServed()` passed `count`, i.e. a
  /// client has the text in hand; false when none asked in time.
  virtual bool awaitTextServed(std::uint64_t count, std::chrono::milliseconds limit) = 0;

  std::optional<std::string> readText() { return readText(Selection::clipboard); }
  bool writeText(const std::string& text) { return writeText(Selection::clipboard, text); }
  void clear() { clear(Selection::clipboard); }
};

}  // namespace qmz
