#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "desktop/Clipboard.hpp"

namespace qmz {

/// An in-memory clipboard that records every change. For tests. The
/// one-selection helpers (`set`, `text`, `history`) speak of CLIPBOARD.
///
/// Unless told otherwise, a client reads every text as soon as it is
/// written; `setReadsLate(true)` makes texts count as read only on
/// `serveText()`.
class FakeClipboard final : public Clipboard {
 public:
  using Clipboard::clear;
  using Clipboard::readText;
  using Clipboard::writeText;

  std::optional<std::string> readText(Selection which) override {
    std::lock_guard lock(mutex_);
    ++reads_;
    return slot(which);
  }
  bool writeText(Selection which, const std::string& text) override {
    std::lock_guard lock(mutex_);
    if (refuseWrites_) {
      slot(which).reset();
      return false;
    }
    slot(which) = text;
    if (which == Selection::clipboard) history_.push_back(text);
    return true;
  }
  void clear(Selection which) override {
    std::lock_guard lock(mutex_);
    slot(which).reset();
    if (which == Selection::clipboard) history_.push_back(std::nullopt);
  }
  /// Client 1 has the focus unless `setFocusedClient` says otherwise.
  ClipboardClient focusedClient() override {
    std::lock_guard lock(mutex_);
    return focused_;
  }
  std::uint64_t textsServedTo(ClipboardClient) override {
    std::lock_guard lock(mutex_);
    // A prompt client has always read the text by the time anyone looks.
    return readsLate_ ? served_ : ++served_;
  }
  bool awaitTextServedTo(ClipboardClient, std::uint64_t count, std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    return !readsLate_ || servedChanged_.wait_for(lock, limit, [&] { return served_ > count; });
  }

  void withholdFrom(ClipboardClient client, bool withhold) override {
    std::lock_guard lock(mutex_);
    if (withhold) withheld_.push_back(client);
  }
  /// The clients `withholdFrom` withheld from, in order.
  std::vector<ClipboardClient> withheld() const {
    std::lock_guard lock(mutex_);
    return withheld_;
  }

  void setFocusedClient(ClipboardClient client) {
    std::lock_guard lock(mutex_);
    focused_ = client;
  }
  void set(std::optional<std::string> text, Selection which = Selection::clipboard) {
    std::lock_guard lock(mutex_);
    slot(which) = std::move(text);
  }
  std::optional<std::string> text(Selection which = Selection::clipboard) const {
    std::lock_guard lock(mutex_);
    return which == Selection::clipboard ? clipboard_ : primary_;
  }
  void setRefuseWrites(bool refuse) {
    std::lock_guard lock(mutex_);
    refuseWrites_ = refuse;
  }
  void setReadsLate(bool late) {
    std::lock_guard lock(mutex_);
    readsLate_ = late;
  }
  /// The focused client was handed the current text.
  void serveText() {
    {
      std::lock_guard lock(mutex_);
      ++served_;
    }
    servedChanged_.notify_all();
  }
  /// Every CLIPBOARD write (the text) and clear (nothing), in order.
  std::vector<std::optional<std::string>> history() const {
    std::lock_guard lock(mutex_);
    return history_;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  std::optional<std::string>& slot(Selection which) { return which == Selection::clipboard ? clipboard_ : primary_; }

  mutable std::mutex mutex_;
  std::condition_variable servedChanged_;             // signalled by serveText()
  std::optional<std::string> clipboard_;               // CLIPBOARD's content
  std::optional<std::string> primary_;                 // PRIMARY's content
  bool refuseWrites_ = false;                          // writeText fails (and empties) while set
  ClipboardClient focused_ = 1;
  std::vector<ClipboardClient> withheld_;              // withholdFrom calls                        // what focusedClient() answers
  bool readsLate_ = false;                             // texts count as read only on serveText()
  std::uint64_t served_ = 0;                           // texts handed to clients
  std::vector<std::optional<std::string>> history_;    // CLIPBOARD writes and clears
  int reads_ = 0;                                      // readText calls, any selection
};

}  // namespace qmz
