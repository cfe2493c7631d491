#pragma once

#include <mutex>
#include <optional>
#include <variant>

#include "desktop/EventPoster.hpp"

namespace qmz {

/// Records what would have been posted. For tests.
class FakeEventPoster final : public EventPoster {
 public:
  struct Keystroke {
    std::vector<std::uint32_t> modifiers;
    std::uint32_t keysym = 0;
    std::chrono::microseconds hold{};
    friend bool operator==(const Keystroke&, const Keystroke&) = default;
  };
  struct Typing {
    std::vector<std::string> graphemes;
    std::chrono::microseconds pause{};
    friend bool operator==(const Typing&, const Typing&) = default;
  };
  using Posted = std::variant<PointerEvent, Keystroke, Typing>;

  bool canPost() override {
    std::lock_guard lock(mutex_);
    return available_;
  }
  void postPointer(std::span<const PointerEvent> events) override {
    std::lock_guard lock(mutex_);
    if (failing_) throw EventPostError("fake failure");
    for (const auto& event : events) posted_.emplace_back(event);
  }
  void postKeystroke(std::span<const std::uint32_t> modifiers, std::uint32_t keysym,
                     std::chrono::microseconds hold) override {
    std::lock_guard lock(mutex_);
    if (failing_) throw EventPostError("fake failure");
    posted_.emplace_back(Keystroke{{modifiers.begin(), modifiers.end()}, keysym, hold});
  }
  void typeGraphemes(const std::vector<std::string>& graphemes, std::chrono::microseconds pause) override {
    std::lock_guard lock(mutex_);
    if (failing_) throw EventPostError("fake failure");
    posted_.emplace_back(Typing{graphemes, pause});
  }

  void setAvailable(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
  }
  void setFailing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
  }
  std::vector<Posted> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  mutable std::mutex mutex_;
  bool available_ = true;        // what canPost() answers
  bool failing_ = false;         // every post throws while set
  std::vector<Posted> posted_;   // everything posted, in order
};

}  // namespace qmz
