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
#include "desktop/Clipboard.hpp"

namespace qmz {

class EventPoster;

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
    /// Called after posting pointer input that pressed a button, on the
    /// posting thread; returns once the window manager has handled that
    /// input (the focus it moves included). Default: returns at once.
    std::function<void()> awaitWindowManager = {};
    /// Time for the permission explanation's throttle; default the system clock.
    const Clock* clock = nullptr;
    /// How long a paste waits for the focused client to fetch its text
    /// while that client can prove it reads its keys and has not read the
    /// paste's key yet: the silence after which typing, too, counts a
    /// client as stopped.
    std::chrono::milliseconds pasteSilenceLimit{20000};
    /// How long a paste waits for a focused client that cannot prove it
    /// read its keys to fetch its text.
    std::chrono::milliseconds pasteUnprovenLimit{2000};
  };

  /// Most user-perceived characters typed as keys by one command. Typing
  /// blocks the queue's loop for about a millisecond per character; longer
  /// texts are refused as unsupported arguments and belong in paste mode.
  static constexpr std::size_t maxTypedGraphemes = 2000;
  /// Most wheel steps one scroll axis posts per command (each line is one
  /// button press and release on X11); larger amounts are cut to this.
  static constexpr std::int64_t maxScrollSteps = 1000;
  /// How long after a paste the earlier clipboard texts come back (its
  /// reader may fetch the text in several forms, one after another).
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
  /// throws `CommandStoppedError`, as does a paste waiting for its reader;
  /// every other kind runs to its end.
  ///
  /// A paste ends once the client that had the focus as it began fetched
  /// the text (an Enter sent next arrives behind it). Until then the text
  /// stays on the selections, and the user's earlier texts come back only
  /// after. It fails (`ClientStoppedReadingError`) when that client read the
  /// key and fetched nothing, lost the focus, was silent for
  /// `pasteSilenceLimit`, or, unable to prove what it read, fetched nothing
  /// within `pasteUnprovenLimit`; the user's texts then come back at once.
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
  /// task never reaches into a destroyed injector. The injector's end puts
  /// back a restoration still pending, so that the user's texts, not a
  /// paste's, outlive it.
  struct RestoreState {
    std::shared_ptr<Clipboard> clipboard;
    Scheduler* scheduler = nullptr;          // the injector's restore scheduler
    std::mutex mutex;                        // guards the fields below
    std::condition_variable written;         // signalled when `writing` ends
    std::optional<PendingRestore> pending;   // the restoration not run yet
    std::uint64_t generation = 0;            // tells a cancelled restoration from the current one
    bool writing = false;                    // a scheduled restoration is writing the clipboard now
    void restore(Saved original);
    /// `after` from now, puts `generation`'s texts back.
    static void scheduleRestore(const std::shared_ptr<RestoreState>& state, std::uint64_t generation,
                                std::chrono::milliseconds after);
    /// Takes the pending restoration's texts, once no restoration is writing.
    std::optional<Saved> takePending();
  };

  void sendKeystroke(std::uint16_t keyCode, std::uint64_t modifiers);
  void typeUnicodeText(const std::string& text, const std::stop_token& stop);
  void submitPaste(const std::string& text, const std::stop_token& stop);
  /// Waits until `reader` was handed more than `served` texts; throws when
  /// it will not be (see `execute`).
  void awaitPasteFetched(ClipboardClient reader, std::uint64_t served, const std::stop_token& stop);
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
