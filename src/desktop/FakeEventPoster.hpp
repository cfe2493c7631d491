#pragma once

#include <functional>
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

  ClientRead awaitFocusedClientRead(std::chrono::milliseconds) override {
    std::lock_guard lock(mutex_);
    return clientRead_;
  }
  /// What `awaitFocusedClientRead` answers; `unknowable` unless set.
  void setClientRead(ClientRead read) {
    std::lock_guard lock(mutex_);
    clientRead_ = read;
  }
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
  /// Records the graphemes typed before the stop; `onGrapheme`, when set,
  /// runs before each one is looked at (a test may request the stop there).
  void typeGraphemes(const std::vector<std::string>& graphemes, std::chrono::microseconds pause,
                     std::stop_token stop) override {
    std::function<void(std::size_t)> before;
    {
      std::lock_guard lock(mutex_);
      if (failing_) throw EventPostError("fake failure");
      before = onGrapheme_;
    }
    Typing typed{{}, pause};
    for (std::size_t i = 0; i < graphemes.size(); ++i) {
      if (before) before(i);
      if (stop.stop_requested()) break;
      typed.graphemes.push_back(graphemes[i]);
    }
    std::lock_guard lock(mutex_);
    posted_.emplace_back(std::move(typed));
  }

  void setAvailable(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
  }
  void setOnGrapheme(std::function<void(std::size_t index)> onGrapheme) {
    std::lock_guard lock(mutex_);
    onGrapheme_ = std::move(onGrapheme);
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
  ClientRead clientRead_ = ClientRead::unknowable;
  bool available_ = true;        // what canPost() answers
  bool failing_ = false;         // every post throws while set
  std::vector<Posted> posted_;   // everything posted, in order
  std::function<void(std::size_t)> onGrapheme_;  // runs before each grapheme is typed
};

}  // namespace qmz
