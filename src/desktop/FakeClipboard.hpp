#pragma once

#include <mutex>
#include <vector>

#include "desktop/Clipboard.hpp"

namespace qmz {

/// An in-memory clipboard that records every change. For tests.
class FakeClipboard final : public Clipboard {
 public:
  std::optional<std::string> readText() override {
    std::lock_guard lock(mutex_);
    ++reads_;
    return text_;
  }
  bool writeText(const std::string& text) override {
    std::lock_guard lock(mutex_);
    if (refuseWrites_) {
      text_.reset();
      return false;
    }
    text_ = text;
    history_.push_back(text_);
    return true;
  }
  void clear() override {
    std::lock_guard lock(mutex_);
    text_.reset();
    history_.push_back(std::nullopt);
  }

  void set(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  std::optional<std::string> text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void setRefuseWrites(bool refuse) {
    std::lock_guard lock(mutex_);
    refuseWrites_ = refuse;
  }
  /// Every write (the text) and clear (nothing), in order.
  std::vector<std::optional<std::string>> history() const {
    std::lock_guard lock(mutex_);
    return history_;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;                    // the current content
  bool refuseWrites_ = false;                          // writeText fails (and empties) while set
  std::vector<std::optional<std::string>> history_;    // writes and clears
  int reads_ = 0;                                      // readText calls
};

}  // namespace qmz
