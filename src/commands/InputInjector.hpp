#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.hpp"
#include "base/Scheduler.hpp"
#include "commands/CommandExecutor.hpp"

namespace qmz {

class EventPoster;
class Clipboard;

/// The executor that turns commands into real input on the desktop:
/// pointer moves, clicks and drags, wheel steps, shortcuts, typed text, and
/// text pasted through the selections (Shift+Insert, with the text on both
/// CLIPBOARD and PRIMARY) with their earlier texts put back afterwards.
///
/// Called by the command queue's loop (through the window-aware executor)
/// and by the pointer fast path; the two may inject at the same time.
class InputInjector final : public CommandExecutor {
 public:
  struct Options {
    /// Whether input may be injected at all; default: the poster can post
    /// (on X11, the server offers XTEST).
    std::function<bool()> isAccessibilityTrusted = {};
    /// Where diagnostic lines go; default `defaultLogLine`.
    std::function<void(const std::string&)> logLine = {};
    /// Blocking pauses inside a command (10 ms before the paste keystroke);
    /// default: sleep the calling thread.
    std::function<void(std::chrono::microseconds)> sleep = {};
    /// Time for the permission explanation's throttle; default the system clock.
    const Clock* clock = nullptr;
  };

  /// Most user-perceived characters typed as keys by one command. Typing
  /// blocks the queue's loop for about a millisecond per character; longer
  /// texts are refused as unsupported arguments and belong in paste mode.
  static constexpr std::size_t maxTypedGraphemes = 2000;
  /// Most wheel steps one scroll axis posts per command (each line is one
  /// button press and release on X11); larger amounts are cut to this.
  static constexpr std::int64_t maxScrollSteps = 1000;
  /// How long after a paste the earlier clipboard texts come back at the
  /// soonest; later when no client has read the pasted text yet.
  static constexpr std::chrono::milliseconds restoreDelay{150};

  /// `restoreScheduler` runs the clipboard restoration; it must outlive the
  /// injector's pending restorations.
  InputInjector(std::shared_ptr<EventPoster> poster, std::shared_ptr<Clipboard> clipboard,
                Scheduler& restoreScheduler, Options options);
  InputInjector(std::shared_ptr<EventPoster> poster, std::shared_ptr<Clipboard> clipboard,
                Scheduler& restoreScheduler)
      : InputInjector(std::move(poster), std::move(clipboard), restoreScheduler, Options{}) {}
  ~InputInjector() override;

  /// Typing ends at the next grapheme once `stop` is requested and then
  /// throws `CommandStoppedError`; every other kind runs to its end.
  void execute(const ControlCommand& command, std::stop_token stop) override;
  /// The poster's `endInput`.
  void endInput() override;

  /// Writes `line` and a line feed to standard error.
  static void defaultLogLine(const std::string& line);

 private:
  /// The user's texts from before the first paste.
  struct Saved {
    std::optional<std::string> clipboard;
    std::optional<std::string> primary;
  };
  struct PendingRestore {
    std::uint64_t generation = 0;
    Saved original;
    TimerHandle timer;
  };
  /// The clipboard restoration, shared with the scheduled task so that the
  /// task never reaches into a destroyed injector.
  struct RestoreState {
    std::shared_ptr<Clipboard> clipboard;
    Scheduler* scheduler = nullptr;          // the injector's restore scheduler
    std::mutex mutex;                        // guards the fields below
    std::condition_variable written;         // signalled when `writing` ends
    std::optional<PendingRestore> pending;   // the restoration not run yet
    std::uint64_t generation = 0;            // tells a cancelled restoration from the current one
    bool writing = false;                    // a scheduled restoration is writing the clipboard now
    void restore(Saved original);
    /// `after` from now, puts `generation`'s texts back if a client took
    /// the paste's text meanwhile (the served count passed `servedBefore`)
    /// or the looks again have run out; else looks again a little later.
    static void scheduleRestore(const std::shared_ptr<RestoreState>& state, std::uint64_t generation,
                                std::uint64_t servedBefore, std::chrono::milliseconds after, int recheck);
  };

  void sendKeystroke(std::uint16_t keyCode, std::uint64_t modifiers);
  void typeUnicodeText(const std::string& text, const std::stop_token& stop);
  void submitPaste(const std::string& text);
  void logAccessibilityNotGrantedIfNeeded();

  std::shared_ptr<EventPoster> poster_;
  std::shared_ptr<Clipboard> clipboard_;
  Scheduler& restoreScheduler_;
  Options options_;

  std::shared_ptr<RestoreState> restore_;       // pending clipboard restoration

  std::mutex logMutex_;                          // guards lastAccessibilityLogAt_
  std::optional<Date> lastAccessibilityLogAt_;   // none: never logged
};

/// Splits UTF-8 text into user-perceived characters (extended grapheme
/// clusters).
std::vector<std::string> splitGraphemes(std::string_view utf8);

}  // namespace qmz
