#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "audit/AuditRecord.hpp"
#include "base/Clock.hpp"
#include "base/Executor.hpp"
#include "base/Scheduler.hpp"
#include "commands/AIEventHub.hpp"
#include "commands/CommandExecutor.hpp"
#include "protocol/ControlCommand.hpp"

namespace qmz {

class SerialExecutor;

/// The queue's state of the moment, for the state routes.
struct QueueMetrics {
  std::int64_t depth;                  // commands waiting to run
  std::int64_t awaitingApproval;       // commands waiting for a device's approval
  std::optional<Date> aiPausedUntil;   // end of the hold on assistant commands, only while ahead
};

/// The one gate through which every queued command passes. Admits commands
/// up to a fixed capacity, parks dangerous ones until a device approves or
/// rejects them (or 15 seconds pass), runs the rest one at a time on its own
/// processing thread, and keeps the results of live and recently finished
/// commands for lookup. Every outcome is a `CommandResult`; no operation
/// throws.
///
/// Order: human commands run in the order they arrived, all ahead of the
/// assistant commands waiting, which run in their own arrival order and hold
/// back for 0.8 seconds after each human command.
///
/// A device's command belongs to the session it was sent under and ends with
/// it: when the session ends, its commands not yet started end at once as
/// expired, and the one running is asked to stop (typing ends at its next
/// character). An assistant's command belongs to no session, so an approval
/// given by a device whose session then ends still stands.
///
/// Keystrokes wait behind a text as a keyboard's buffer would: the time a
/// keyboard command (text or shortcut) waits while a text is being typed,
/// whoever sent that text, does not count towards its expiry, so the Enter
/// sent after a long text still arrives. Pointer commands age as usual.
///
/// A device's keystrokes never follow a text of its own that was cut short:
/// when a text of a session ends without having been typed whole (failed,
/// expired, stopped), the keyboard commands of that session still waiting
/// behind it end "expired"/"queue_timeout" unrun, as they would with the
/// session, so an Enter never submits a cut line. Its pointer commands, and
/// commands admitted once the text's end is recorded, run as usual.
///
/// All public operations but `stop()` return promptly: they never wait for a
/// command to run, only for their own audit records to be written.
class CommandQueue : public std::enable_shared_from_this<CommandQueue> {
 public:
  static constexpr std::size_t maxDepth = 200;  // queued plus awaiting approval
  static constexpr std::chrono::seconds expiration{5};
  static constexpr std::chrono::seconds approvalTimeout{15};
  static constexpr std::size_t maxResultsRetained = 500;  // recordings, not commands; live ones stay
  static constexpr std::chrono::milliseconds aiPause{800};
  /// Ended sessions remembered, so that a command sent just before its
  /// session ended and admitted just after still ends with it.
  static constexpr std::size_t maxEndedSessionsRemembered = 64;

  /// `scheduler` runs the approval timeouts and the assistant pause (its tasks
  /// must stay cheap: each timeout writes one audit record). The processing
  /// loop runs on `processing` when given (tests pass a manual scheduler),
  /// else on the queue's own thread "qmz.commands". Starts no work.
  static std::shared_ptr<CommandQueue> create(std::shared_ptr<AuditWriter> auditLogger,
                                              std::shared_ptr<AIEventHub> eventHub, Scheduler& scheduler,
                                              const Clock& clock = SystemClock::shared(),
                                              Executor* processing = nullptr);
  ~CommandQueue();

  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  /// Makes `executor` the executor of every later command (none: commands
  /// succeed without effect).
  void bindExecutor(std::shared_ptr<CommandExecutor> executor);

  /// Refuses ("failed"/"queue_full") when 200 commands are queued or parked;
  /// otherwise parks a dangerous command for approval or queues it (a human
  /// one behind the human commands already waiting and ahead of every
  /// assistant command, holding assistant commands back for 0.8 seconds)
  /// and answers "queued". `remoteAddress` goes into the audit record.
  /// `sessionID`: the device session the command was sent under, which it
  /// ends with; none for an assistant's command. A command whose session has
  /// already ended, or that arrives once the host's stop has begun, is
  /// admitted and at once ends "expired"/"queue_timeout", which is the
  /// answer.
  CommandResult enqueue(const ControlCommand& command, std::optional<std::string> remoteAddress,
                        std::optional<Uuid> sessionID = std::nullopt);
  /// Queues a parked command (at the tail for an assistant's) and answers
  /// "queued". For an id that is not parked: its latest result, or nothing.
  std::optional<CommandResult> approve(const Uuid& commandID, std::optional<std::string> remoteAddress);
  /// Drops a parked command with "rejected"/"rejected_by_user". For an id that
  /// is not parked: its latest result, or nothing.
  std::optional<CommandResult> reject(const Uuid& commandID, std::optional<std::string> remoteAddress);

  /// The session `sessionID` has ended: its queued and parked commands end
  /// "expired"/"queue_timeout" (result, event, audit record), its command
  /// under way is asked to stop, and a command of it admitted later ends at
  /// once. Returns without waiting for the running command.
  void endSession(const Uuid& sessionID);

  /// The first step of `stop()`, for a stop signal: asks the command under
  /// way to stop (typing ends before its next character), ends the queued
  /// and parked commands and every later one unrun, "expired"/"queue_timeout"
  /// with their events and audit records, as a session end does; returns at
  /// once. For good: nothing runs after the host's stop has begun.
  void requestStop();
  /// For the host's stop: `requestStop()`, then returns once no command
  /// runs, its end recorded. Not from the processing thread.
  void stop();

  /// Runs `step` on the processing thread, as one more of session
  /// `sessionID`'s commands: once the session's commands admitted before the
  /// call and the command running at the call (whoever sent it) have ended,
  /// ahead of the session's commands admitted after it and of every
  /// assistant command waiting. For what must act between a device's
  /// commands (a new capture target: the keystrokes sent for the window seen
  /// before go to that window, those sent after to the new one). `step(true)`
  /// when its turn came; `step(false)` instead, on the ending thread, when
  /// the session ends or the queue stops first. A step neither ages nor
  /// counts in the depth; it should be short (the queue waits for it).
  void enqueueStep(const Uuid& sessionID, std::function<void(bool reached)> step);
  /// The latest recorded result of a command: always while it is queued,
  /// running or awaiting approval; once finished, while among the latest 500
  /// recordings.
  std::optional<CommandResult> result(const Uuid& commandID) const;
  QueueMetrics metrics() const;
  /// Parked commands, oldest `createdAt` first (ties in parking order).
  std::vector<ControlCommand> pendingApprovalCommands() const;

 private:
  struct Passkey {};

 public:
  CommandQueue(Passkey, std::shared_ptr<AuditWriter> auditLogger, std::shared_ptr<AIEventHub> eventHub,
               Scheduler& scheduler, const Clock& clock, Executor* processing);

 private:
  struct QueuedItem {
    ControlCommand command;
    std::uint64_t sequence = 0;      // admission order, across commands and steps
    Date enqueuedAt;                 // entry into the run queue: admission, or approval
    std::optional<Uuid> sessionID;   // the session it ends with; none for an assistant's
    Date::duration heldBehindText{};  // waited behind a running text: not counted in its age
  };
  struct PendingApproval {
    ControlCommand command;
    Date expiresAt;           // informational; the timer ends the wait
    std::uint64_t sequence;   // parking order, the tie-break of the pending list
    TimerHandle timer;        // the expiry, cancelled on approval or rejection
    std::optional<Uuid> sessionID;  // as for QueuedItem
  };
  /// A session's step, waiting for the commands admitted before it.
  struct QueuedStep {
    Uuid sessionID;
    std::uint64_t sequence = 0;  // as QueuedItem's: the commands below it go first
    std::function<void(bool reached)> run;
  };
  /// The command the loop has taken, until its end is recorded.
  struct RunningItem {
    Uuid id;
    std::optional<Uuid> sessionID;
    bool isText = false;  // a text, which every command waits behind without ageing
    Date takenAt;
    std::stop_source stop;  // requested when its session ends or the host stops
  };
  /// An event or audit record decided under the lock and carried out after it.
  using Effect = std::variant<AIEvent, AuditRecord>;

  // All `...Locked` members expect `mutex_` held.
  void recordLocked(const CommandResult& result);
  /// Removes a command from the pending approvals and hands it out, with its
  /// expiry timer when `timer` is given (cancel it after the lock).
  std::optional<PendingApproval> takePendingLocked(const Uuid& commandID, TimerHandle* timer = nullptr);
  /// The latest result recorded for a command, if any.
  std::optional<CommandResult> recordedResultLocked(const Uuid& commandID) const;
  void insertLocked(const ControlCommand& command, Date now, std::optional<Uuid> sessionID);
  /// Ends a command that never ran: "expired"/"queue_timeout", its event and
  /// its audit record.
  void expireLocked(const ControlCommand& command);
  bool sessionEndedLocked(const std::optional<Uuid>& sessionID) const;
  void emitLocked(AIEventType type, const Uuid& id, CommandStatus status,
                  std::optional<CommandErrorCode> errorCode = std::nullopt,
                  std::optional<std::string> text = std::nullopt);
  void auditLocked(const ControlCommand& command, CommandSource source, CommandStatus status,
                   std::optional<std::string> remoteAddress);
  /// The running command has ended: the commands that waited behind it and
  /// are meant to follow it (behind anyone's text, or behind their own
  /// session's command) have that time taken off their age.
  void excuseWaitBehindRunningLocked(Date now);
  /// `unfinished` of a session ended without its whole effect (a text not
  /// typed whole, or any command that expired unrun): the session's keyboard
  /// commands still waiting end unrun, as expired.
  void endKeystrokesBehindLocked(const QueuedItem& unfinished);
  /// The first step when its turn has come: no human command admitted
  /// before it still waits.
  std::optional<QueuedStep> takeDueStepLocked();
  /// Sets `isProcessing_`; true when the caller must start the loop.
  bool claimProcessingLocked();

  /// Carries out the effects in the order they were decided. Returns once
  /// every effect decided before the call has been carried out.
  void flushEffects();
  void startProcessing();
  void expirePendingApproval(const Uuid& commandID);
  /// Runs a step the loop took, as `running_`.
  void runStep(QueuedStep& step);

  /// Runs commands until the queue is empty, leaving early to sleep out an
  /// assistant pause. `pauseDone`: the first pass follows such a sleep.
  void processLoop(bool pauseDone);
  /// Expires a command that waited too long or whose stop came before it
  /// started; true when it did.
  bool expireIfNeeded(const QueuedItem& item, const std::stop_token& stop);
  void execute(const QueuedItem& item, std::stop_token stop);
  /// Whole milliseconds since `start`, never negative.
  std::int64_t latencySince(Date start) const;
  /// Records the final result of a run and its event and audit record.
  void finish(const QueuedItem& item, Date start, CommandStatus status,
              std::optional<CommandErrorCode> errorCode);

  const std::shared_ptr<AuditWriter> auditLogger_;  // receives one record per audited step
  const std::shared_ptr<AIEventHub> eventHub_;      // receives the assistant events
  Scheduler& scheduler_;                            // approval timeouts and the assistant pause
  const Clock& clock_;                              // "now" for every date and age
  std::unique_ptr<SerialExecutor> ownProcessing_;   // the loop's thread when none was given
  Executor& processing_;                            // where the processing loop runs

  std::mutex effectsMutex_;  // orders flushEffects(); never taken under mutex_

  mutable std::mutex mutex_;  // guards everything below
  std::deque<QueuedItem> queue_;                                     // waiting to run, head first
  std::deque<QueuedStep> steps_;                                     // waiting steps, oldest first
  std::uint64_t nextSequence_ = 0;                                   // next admission number
  std::unordered_map<Uuid, CommandResult> results_;                  // latest result per command
  std::deque<Uuid> resultInsertionOrder_;                            // one entry per recording
  std::unordered_map<Uuid, PendingApproval> pendingApprovals_;       // parked commands
  std::uint64_t nextPendingSequence_ = 0;                            // next parking number
  std::shared_ptr<CommandExecutor> executor_;                        // bound executor, if any
  std::optional<Date> aiPausedUntil_;                                // assistant commands wait until then
  bool isProcessing_ = false;                                        // a processing loop is active
  std::deque<Effect> effects_;                                       // decided, not yet carried out
  std::optional<RunningItem> running_;                               // taken by the loop, end not yet recorded
  std::condition_variable runningEnded_;                             // signalled when running_ is cleared or commands leave queue_ unrun
  std::deque<Uuid> endedSessions_;                                   // the latest ended sessions, oldest first
  bool stopping_ = false;                                            // the host's stop began: no command runs any more
};

}  // namespace qmz
