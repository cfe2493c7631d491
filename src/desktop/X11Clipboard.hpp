#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/Clipboard.hpp"

namespace qmz {

/// The CLIPBOARD and PRIMARY selections. Writing makes this host the
/// selection's owner: a thread of its own ("qmz.clipboard", started on first use, with its own
/// X connection and a hidden window) answers other clients' requests for
/// TARGETS, UTF8_STRING and STRING (Latin-1, '?' for what it lacks), sending
/// texts larger than one chunk incrementally (INCR), until another client
/// takes the selection. A text counts as handed out once its
/// answer (or its last chunk) reached the server, so input sent after that
/// reaches the client behind it. Reading asks the current owner for UTF8_STRING
/// (STRING when it offers no UTF-8), INCR transfers included.
///
/// The owner's text lives in this process: once another client owned the
/// clipboard and this host took it, the earlier owner's text is whatever
/// this host last read and wrote back. So at its end, as toolkit programs do
/// when they exit, it asks the desktop's clipboard manager (the owner of
/// CLIPBOARD_MANAGER, when one runs) to save the CLIPBOARD text it holds
/// (SAVE_TARGETS), serving the manager's requests (MULTIPLE too) until the
/// manager answers or `handOverLimit` passed.
///
/// Texts handed out are counted per client (the connection that made the
/// requesting window), so a paste can tell its reader's fetch from anyone
/// else's (a clipboard manager copies every new text).
class X11Clipboard final : public Clipboard {
 public:
  struct Options {
    std::string displayName = {};                      // empty: $DISPLAY
    std::chrono::milliseconds readTimeout{1000};  // how long an owner may take to answer
    std::size_t chunkBytes = 64 * 1024;           // larger texts go incrementally
    /// How long the end waits for the clipboard manager to take the
    /// clipboard text this host holds; 0: it is not offered.
    std::chrono::milliseconds handOverLimit{2000};
  };

  X11Clipboard() : X11Clipboard(Options{}) {}
  explicit X11Clipboard(Options options);
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  using Clipboard::clear;
  using Clipboard::readText;
  using Clipboard::writeText;

  std::optional<std::string> readText(Selection which) override;
  bool writeText(Selection which, const std::string& text) override;
  void clear(Selection which) override;
  ClipboardClient focusedClient() override;
  std::uint64_t textsServedTo(ClipboardClient client) override;
  bool awaitTextServedTo(ClipboardClient client, std::uint64_t count, std::chrono::milliseconds limit) override;
  void withholdFrom(ClipboardClient client, bool withhold) override;

 private:
  class Owner;
  Options options_;
  std::shared_ptr<Owner> owner_;  // the owner thread, started on first use
  std::mutex mutex_;              // guards owner_
  std::shared_ptr<Owner> owner();
};

}  // namespace qmz
