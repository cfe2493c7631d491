#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qmz {

/// The desktop's selections that hold text for pasting: on X11 CLIPBOARD
/// (what toolkit fields paste) and PRIMARY (what terminals paste).
enum class Selection { clipboard, primary };

/// A client of the desktop as the clipboard tells them apart; 0 names none.
using ClipboardClient = std::uint64_t;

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
  /// The client whose window has the keyboard focus now (with the focus on
  /// the root, the one whose window is under the pointer); 0 when none has.
  /// A client is a connection to the desktop: its toolkit may fetch texts
  /// through a hidden window of its own rather than the focused one.
  virtual ClipboardClient focusedClient() = 0;
  /// How many texts this host holds were handed out whole to `client`, in
  /// any selection, counting every request that reached the desktop before
  /// this call.
  virtual std::uint64_t textsServedTo(ClipboardClient client) = 0;
  /// Waits up to `limit` until `textsServedTo(client)` passed `count`, i.e.
  /// that client has a text in hand; false when it asked for none in time.
  virtual bool awaitTextServedTo(ClipboardClient client, std::uint64_t count, std::chrono::milliseconds limit) = 0;

  /// Hands `client` none of the texts this host holds (any form, TARGETS
  /// too) from now until it is handed texts again (`withhold` false) or it
  /// ended: a paste that failed before its reader read the key must not,
  /// once the reader goes on, deliver the user's own text put back
  /// meanwhile, however late and in however many requests it asks. Its end
  /// is heard as the destruction of every window of it known here (the
  /// focused one `focusedClient` last found, those it asked through).
  virtual void withholdFrom(ClipboardClient client, bool withhold) = 0;

  std::optional<std::string> readText() { return readText(Selection::clipboard); }
  bool writeText(const std::string& text) { return writeText(Selection::clipboard, text); }
  void clear() { clear(Selection::clipboard); }
};

}  // namespace qmz
