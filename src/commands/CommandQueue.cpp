#include "commands/CommandQueue.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <utility>

#include "base/LogText.hpp"
#include "base/SerialExecutor.hpp"

namespace qmz {

namespace {

/// A command that has not reached its outcome yet.
bool isLive(CommandStatus status) { return status == CommandStatus::queued || status == CommandStatus::running; }

/// Commands that go to the keyboard, which keep their place behind a text.
bool isKeyboard(CommandKind kind) { return kind == CommandKind::shortcut || kind == CommandKind::textSubmit; }

CommandResult resultOf(const Uuid& id, CommandStatus status, std::optional<CommandErrorCode> errorCode = std::nullopt,
                       std::int64_t latencyMs = 0) {
  return {id, status, std::move(errorCode), latencyMs};
}

}  // namespace

std::shared_ptr<CommandQueue> CommandQueue::create(std::shared_ptr<AuditWriter> auditLogger,
                                                   std::shared_ptr<AIEventHub> eventHub, Scheduler& scheduler,
                                                   const Clock& clock, Executor* processing) {
  return std::make_shared<CommandQueue>(Passkey{}, std::move(auditLogger), std::move(eventHub), scheduler, clock,
                                        processing);
}

CommandQueue::CommandQueue(Passkey, std::shared_ptr<AuditWriter> auditLogger, std::shared_ptr<AIEventHub> eventHub,
                           Scheduler& scheduler, const Clock& clock, Executor* processing)
    : auditLogger_(std::move(auditLogger)),
      eventHub_(std::move(eventHub)),
      scheduler_(scheduler),
      clock_(clock),
      ownProcessing_(processing ? nullptr : std::make_unique<SerialExecutor>("qmz.commands")),
      processing_(processing ? *processing : *ownProcessing_) {}

CommandQueue::~CommandQueue() = default;

void CommandQueue::bindExecutor(std::shared_ptr<CommandExecutor> executor) {
  std::lock_guard lock(mutex_);
  executor_ = std::move(executor);
}

// ---- admission, approval, rejection ---------------------------------------

CommandResult CommandQueue::enqueue(const ControlCommand& command, std::optional<std::string> remoteAddress,
                                    std::optional<Uuid> sessionID) {
  const CommandResult queued = resultOf(command.id, CommandStatus::queued);
  bool parked = false;
  bool ended = false;
  {
    std::lock_guard lock(mutex_);
    const Date now = clock_.now();
    if (pendingApprovals_.size() + queue_.size() >= maxDepth) {
      CommandResult refused = resultOf(command.id, CommandStatus::failed, CommandErrorCode::Code::queueFull);
      recordLocked(refused);
      return refused;
    }
    if (stopping_ || sessionEndedLocked(sessionID)) {
      // Sent before its session ended, arriving after: it ends with it. So
      // does one arriving during the host's stop: nothing runs after the
      // stop has begun.
      ended = true;
      recordLocked(queued);
      auditLocked(command, command.source, CommandStatus::queued, std::move(remoteAddress));
      expireLocked(command);
    } else if (command.dangerous) {
      parked = true;
      pendingApprovals_.insert_or_assign(command.id, PendingApproval{command, now + approvalTimeout,
                                                                      nextPendingSequence_++, {}, sessionID});
      recordLocked(queued);
      emitLocked(AIEventType::Type::approvalRequired, command.id, CommandStatus::queued);
      auditLocked(command, command.source, CommandStatus::queued, std::move(remoteAddress));
    } else {
      insertLocked(command, now, sessionID);
      recordLocked(queued);
      auditLocked(command, command.source, CommandStatus::queued, std::move(remoteAddress));
    }
  }
  flushEffects();
  if (ended) return resultOf(command.id, CommandStatus::expired, CommandErrorCode::Code::queueTimeout);
  if (parked) {
    TimerHandle timer = scheduler_.schedule(approvalTimeout, [weak = weak_from_this(), id = command.id] {
      if (auto self = weak.lock()) self->expirePendingApproval(id);
    });
    bool stillParked = false;
    {
      std::lock_guard lock(mutex_);
      auto it = pendingApprovals_.find(command.id);
      if (it != pendingApprovals_.end()) {
        it->second.timer = timer;
        stillParked = true;
      }
    }
    // Approved or rejected before the timer was stored: nothing to expire.
    if (!stillParked) timer.cancel();
  } else {
    startProcessing();
  }
  return queued;
}

std::optional<CommandResult> CommandQueue::approve(const Uuid& commandID, std::optional<std::string> remoteAddress) {
  const CommandResult queued = resultOf(commandID, CommandStatus::queued);
  TimerHandle timer;
  {
    std::lock_guard lock(mutex_);
    std::optional<PendingApproval> parked = takePendingLocked(commandID, &timer);
    if (!parked) return recordedResultLocked(commandID);
    insertLocked(parked->command, clock_.now(), parked->sessionID);
    recordLocked(queued);
    // The approving device is the audited source, whoever created the command.
    auditLocked(parked->command, CommandSource::human, CommandStatus::queued, std::move(remoteAddress));
  }
  timer.cancel();
  startProcessing();
  flushEffects();
  return queued;
}

std::optional<CommandResult> CommandQueue::reject(const Uuid& commandID, std::optional<std::string> remoteAddress) {
  const CommandResult rejected = resultOf(commandID, CommandStatus::rejected, CommandErrorCode::Code::rejectedByUser);
  TimerHandle timer;
  {
    std::lock_guard lock(mutex_);
    std::optional<PendingApproval> parked = takePendingLocked(commandID, &timer);
    if (!parked) return recordedResultLocked(commandID);
    recordLocked(rejected);
    emitLocked(AIEventType::Type::commandResult, commandID, CommandStatus::rejected,
               CommandErrorCode::Code::rejectedByUser);
    auditLocked(parked->command, parked->command.source, CommandStatus::rejected, std::move(remoteAddress));
  }
  timer.cancel();
  flushEffects();
  return rejected;
}

void CommandQueue::expirePendingApproval(const Uuid& commandID) {
  {
    std::lock_guard lock(mutex_);
    std::optional<PendingApproval> parked = takePendingLocked(commandID);
    if (!parked) return;  // approved or rejected meanwhile
    recordLocked(resultOf(commandID, CommandStatus::rejected, CommandErrorCode::Code::approvalTimeout));
    emitLocked(AIEventType::Type::commandResult, commandID, CommandStatus::rejected,
               CommandErrorCode::Code::approvalTimeout);
    auditLocked(parked->command, parked->command.source, CommandStatus::rejected, std::nullopt);
  }
  flushEffects();
}

// ---- session end and stop ---------------------------------------------------

void CommandQueue::endSession(const Uuid& sessionID) {
  std::vector<TimerHandle> timers;
  std::vector<std::function<void(bool)>> dropped;
  std::optional<std::stop_source> running;
  {
    std::lock_guard lock(mutex_);
    endedSessions_.push_back(sessionID);
    if (endedSessions_.size() > maxEndedSessionsRemembered) endedSessions_.pop_front();
    std::erase_if(queue_, [&](const QueuedItem& item) {
      if (item.sessionID != sessionID) return false;
      expireLocked(item.command);
      return true;
    });
    std::erase_if(pendingApprovals_, [&](const auto& entry) {
      if (entry.second.sessionID != sessionID) return false;
      timers.push_back(entry.second.timer);
      expireLocked(entry.second.command);
      return true;
    });
    if (running_ && running_->sessionID == sessionID) running = running_->stop;
    for (auto it = steps_.begin(); it != steps_.end();) {
      if (it->sessionID != sessionID) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(it->run));
      it = steps_.erase(it);
    }
  }
  runningEnded_.notify_all();  // its commands left the queue
  // Outside the lock: a stop request runs the waits' wake-ups at once.
  if (running) running->request_stop();
  for (auto& step : dropped) step(false);
  for (auto& timer : timers) timer.cancel();
  flushEffects();
}

void CommandQueue::requestStop() {
  std::vector<TimerHandle> timers;
  std::vector<std::function<void(bool)>> dropped;
  std::optional<std::stop_source> running;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // What never runs ends as a session end leaves it, so no command stays
    // "queued" for whoever reads its result or the audit trail.
    for (const QueuedItem& item : queue_) expireLocked(item.command);
    queue_.clear();
    for (auto& [id, entry] : pendingApprovals_) {
      timers.push_back(entry.timer);
      expireLocked(entry.command);
    }
    pendingApprovals_.clear();
    for (auto& step : steps_) dropped.push_back(std::move(step.run));
    steps_.clear();
    if (running_) running = running_->stop;
  }
  runningEnded_.notify_all();  // the queue was emptied
  if (running) running->request_stop();
  for (auto& step : dropped) step(false);
  for (auto& timer : timers) timer.cancel();
  flushEffects();
}

void CommandQueue::stop() {
  requestStop();
  std::unique_lock lock(mutex_);
  runningEnded_.wait(lock, [this] { return !running_; });
}

void CommandQueue::enqueueStep(const Uuid& sessionID, std::function<void(bool reached)> step) {
  {
    std::lock_guard lock(mutex_);
    if (!sessionEndedLocked(sessionID)) {
      steps_.push_back(QueuedStep{sessionID, nextSequence_++, std::move(step)});
      step = nullptr;
    }
  }
  if (step) {
    step(false);  // its session ended already
    return;
  }
  startProcessing();
}

std::optional<CommandQueue::PendingApproval> CommandQueue::takePendingLocked(const Uuid& commandID,
                                                                            TimerHandle* timer) {
  auto it = pendingApprovals_.find(commandID);
  if (it == pendingApprovals_.end()) return std::nullopt;
  if (timer != nullptr) *timer = it->second.timer;
  PendingApproval parked = std::move(it->second);
  pendingApprovals_.erase(it);
  return parked;
}

std::optional<CommandResult> CommandQueue::recordedResultLocked(const Uuid& commandID) const {
  auto found = results_.find(commandID);
  return found == results_.end() ? std::nullopt : std::optional(found->second);
}

// ---- queries ---------------------------------------------------------------

std::optional<CommandResult> CommandQueue::result(const Uuid& commandID) const {
  std::lock_guard lock(mutex_);
  return recordedResultLocked(commandID);
}

QueueMetrics CommandQueue::metrics() const {
  std::lock_guard lock(mutex_);
  std::optional<Date> pausedUntil;
  if (aiPausedUntil_ && *aiPausedUntil_ > clock_.now()) pausedUntil = aiPausedUntil_;
  return {static_cast<std::int64_t>(queue_.size()), static_cast<std::int64_t>(pendingApprovals_.size()),
          pausedUntil};
}

std::vector<ControlCommand> CommandQueue::pendingApprovalCommands() const {
  std::vector<const PendingApproval*> pending;
  std::lock_guard lock(mutex_);
  pending.reserve(pendingApprovals_.size());
  for (const auto& [id, entry] : pendingApprovals_) pending.push_back(&entry);
  std::sort(pending.begin(), pending.end(), [](const PendingApproval* a, const PendingApproval* b) {
    if (a->command.createdAt != b->command.createdAt) return a->command.createdAt < b->command.createdAt;
    return a->sequence < b->sequence;
  });
  std::vector<ControlCommand> commands;
  commands.reserve(pending.size());
  for (const PendingApproval* entry : pending) commands.push_back(entry->command);
  return commands;
}

// ---- state helpers (mutex_ held) -------------------------------------------

void CommandQueue::recordLocked(const CommandResult& result) {
  results_.insert_or_assign(result.id, result);
  resultInsertionOrder_.push_back(result.id);
  // The limit counts recordings: dropping a command's oldest entry drops its
  // result even when later entries of it remain; those then drop nothing.
  // A command still queued, running or awaiting approval keeps its result
  // whatever its age: a client told it does not exist could submit it again
  // while it still runs. Live commands are bounded by the queue's depth, so
  // the table stays bounded too; once finished, the command's next entry to
  // drop out takes its result with it.
  while (resultInsertionOrder_.size() > maxResultsRetained) {
    auto found = results_.find(resultInsertionOrder_.front());
    if (found != results_.end() && !isLive(found->second.status)) results_.erase(found);
    resultInsertionOrder_.pop_front();
  }
}

void CommandQueue::insertLocked(const ControlCommand& command, Date now, std::optional<Uuid> sessionID) {
  QueuedItem item{command, nextSequence_++, now, std::move(sessionID)};
  if (command.source == CommandSource::assistant) {
    queue_.push_back(std::move(item));
  } else {
    // Behind the human commands already waiting, ahead of every assistant
    // command: a person's keystrokes arrive in the order they were sent.
    auto firstAssistant = std::find_if(queue_.begin(), queue_.end(), [](const QueuedItem& waiting) {
      return waiting.command.source == CommandSource::assistant;
    });
    queue_.insert(firstAssistant, std::move(item));
    aiPausedUntil_ = now + std::chrono::duration_cast<Date::duration>(aiPause);
  }
}

void CommandQueue::expireLocked(const ControlCommand& command) {
  recordLocked(resultOf(command.id, CommandStatus::expired, CommandErrorCode::Code::queueTimeout));
  emitLocked(AIEventType::Type::commandResult, command.id, CommandStatus::expired,
             CommandErrorCode::Code::queueTimeout);
  auditLocked(command, command.source, CommandStatus::expired, std::nullopt);
}

bool CommandQueue::sessionEndedLocked(const std::optional<Uuid>& sessionID) const {
  return sessionID && std::find(endedSessions_.begin(), endedSessions_.end(), *sessionID) != endedSessions_.end();
}

void CommandQueue::emitLocked(AIEventType type, const Uuid& id, CommandStatus status,
                              std::optional<CommandErrorCode> errorCode, std::optional<std::string> text) {
  effects_.emplace_back(AIEvent{type, id, status, std::move(errorCode), std::move(text), std::nullopt, clock_.now()});
}

void CommandQueue::auditLocked(const ControlCommand& command, CommandSource source, CommandStatus status,
                               std::optional<std::string> remoteAddress) {
  effects_.emplace_back(
      AuditRecord{clock_.now(), source, command.kind, status, command.id, std::move(remoteAddress)});
}

void CommandQueue::excuseWaitBehindRunningLocked(Date now) {
  if (!running_) return;
  // What a command is meant to follow does not age it: anyone's text, and
  // what its own session sent before it (a tap and the window manager's
  // handling of it, a capture-target change), whatever their kinds. A tap
  // sent behind a text is meant to come after it, and the keys sent behind
  // the tap are meant for where it puts the focus.
  for (QueuedItem& item : queue_) {
    if (!running_->isText && (!running_->sessionID || item.sessionID != running_->sessionID)) continue;
    // Only the part of the text's run that the command waited through; a
    // wall clock stepped back excuses nothing.
    const Date from = std::max(running_->takenAt, item.enqueuedAt);
    if (now > from) item.heldBehindText += now - from;
  }
}

void CommandQueue::endKeystrokesBehindLocked(const QueuedItem& text) {
  if (!text.sessionID) return;
  // Human commands wait in arrival order, so every keyboard command of the
  // session still waiting came after the unfinished one. Typed now, they
  // would act on a cut line (an Enter would submit it) or on the window a
  // tap that never ran left the focus in; they end as commands that never
  // ran, as they do with their session.
  // Those sent after a step of the session (another capture target) were
  // meant for another window and run.
  std::uint64_t stepAfter = UINT64_MAX;
  for (const QueuedStep& step : steps_) {
    if (step.sessionID == *text.sessionID) {
      stepAfter = step.sequence;
      break;
    }
  }
  std::erase_if(queue_, [&](const QueuedItem& waiting) {
    if (waiting.sessionID != text.sessionID || !isKeyboard(waiting.command.kind)) return false;
    if (waiting.sequence > stepAfter) return false;
    expireLocked(waiting.command);
    return true;
  });
}

std::optional<CommandQueue::QueuedStep> CommandQueue::takeDueStepLocked() {
  if (steps_.empty()) return std::nullopt;
  const std::uint64_t sequence = steps_.front().sequence;
  // Human commands wait in admission order ahead of the assistant's: the
  // step's turn has come once the head is no human command admitted before it.
  if (!queue_.empty() && queue_.front().command.source != CommandSource::assistant &&
      queue_.front().sequence < sequence) {
    return std::nullopt;
  }
  QueuedStep step = std::move(steps_.front());
  steps_.pop_front();
  return step;
}

bool CommandQueue::claimProcessingLocked() {
  if (isProcessing_) return false;
  isProcessing_ = true;
  return true;
}

// ---- effects ---------------------------------------------------------------

void CommandQueue::flushEffects() {
  // Effects leave in the order they were decided under mutex_, whichever
  // thread carries them out; the state lock itself is never held meanwhile.
  std::lock_guard order(effectsMutex_);
  for (;;) {
    std::optional<Effect> effect;
    {
      std::lock_guard lock(mutex_);
      if (effects_.empty()) return;
      effect.emplace(std::move(effects_.front()));
      effects_.pop_front();
    }
    try {
      if (const auto* event = std::get_if<AIEvent>(&*effect)) {
        eventHub_->broadcast(*event);
      } else {
        auditLogger_->append(std::get<AuditRecord>(*effect));
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[CommandQueue] %s\n", escapeForLog(e.what()).c_str());
    } catch (...) {
      std::fprintf(stderr, "[CommandQueue] effect failed\n");
    }
  }
}

void CommandQueue::startProcessing() {
  bool start;
  {
    std::lock_guard lock(mutex_);
    start = claimProcessingLocked();
  }
  if (start) processing_.post([self = shared_from_this()] { self->processLoop(false); });
}

// ---- processing loop -------------------------------------------------------

void CommandQueue::processLoop(bool pauseDone) {
  for (;;) {
    std::optional<QueuedItem> item;
    std::optional<QueuedStep> step;
    std::stop_token stop;
    {
      std::unique_lock lock(mutex_);
      const Date now = clock_.now();
      step = takeDueStepLocked();
      if (!step && queue_.empty()) {
        isProcessing_ = false;
        return;
      }
      if (step) {
        // Held as the running command, so a stop waits for it too.
        running_.emplace(RunningItem{Uuid::random(), step->sessionID, false, now, {}});
        lock.unlock();
        runStep(*step);
        continue;
      }
      if (!pauseDone && aiPausedUntil_ && *aiPausedUntil_ > now &&
          queue_.front().command.source == CommandSource::assistant) {
        // Sleep out the pause once, then take whatever is at the head: a
        // human command that arrived meanwhile goes first.
        // The end of the pause is a wall-clock date; a clock stepped back
        // must not stretch the wait beyond one pause.
        const auto wait = std::min<Scheduler::Duration>(*aiPausedUntil_ - now, aiPause);
        lock.unlock();
        scheduler_.schedule(wait, [self = shared_from_this()] {
          self->processing_.post([self] { self->processLoop(true); });
        });
        return;
      }
      pauseDone = false;
      item.emplace(std::move(queue_.front()));
      queue_.pop_front();
      const bool isText = item->command.kind == CommandKind::textSubmit;
      running_.emplace(RunningItem{item->command.id, item->sessionID, isText, now, {}});
      stop = running_->stop.get_token();
    }
    try {
      if (!expireIfNeeded(*item, stop)) execute(*item, stop);
    } catch (const std::exception& e) {
      // Only resource exhaustion gets here; the loop must not stop for it.
      std::fprintf(stderr, "[CommandQueue] processing failed: %s\n", escapeForLog(e.what()).c_str());
    }
    {
      std::lock_guard lock(mutex_);
      excuseWaitBehindRunningLocked(clock_.now());
      running_.reset();
    }
    runningEnded_.notify_all();
  }
}

void CommandQueue::runStep(QueuedStep& step) {
  try {
    step.run(true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[CommandQueue] step failed: %s\n", escapeForLog(e.what()).c_str());
  } catch (...) {
    std::fprintf(stderr, "[CommandQueue] step failed\n");
  }
  {
    std::lock_guard lock(mutex_);
    excuseWaitBehindRunningLocked(clock_.now());
    running_.reset();
  }
  runningEnded_.notify_all();
}

bool CommandQueue::expireIfNeeded(const QueuedItem& item, const std::stop_token& stop) {
  {
    std::lock_guard lock(mutex_);
    // A stop that came between taking the command and now: it never started.
    const Date::duration age = clock_.now() - item.enqueuedAt - item.heldBehindText;
    if (age <= expiration && !stop.stop_requested()) return false;
    expireLocked(item.command);
    endKeystrokesBehindLocked(item);
  }
  flushEffects();
  return true;
}

void CommandQueue::execute(const QueuedItem& item, std::stop_token stop) {
  const ControlCommand& command = item.command;
  const Date start = clock_.now();
  {
    std::lock_guard lock(mutex_);
    recordLocked(resultOf(command.id, CommandStatus::running));
    emitLocked(AIEventType::Type::commandResult, command.id, CommandStatus::running);
  }
  flushEffects();

  std::optional<CommandPayload> payload;
  try {
    payload.emplace(command.payload());
  } catch (...) {
    finish(item, start, CommandStatus::failed, commandErrorCode(std::current_exception()));
    return;
  }

  if (const auto* text = payload->get<CommandPayload::AiTextSubmit>()) {
    // Handed to the assistants instead of typed. The event goes out before
    // the result is recorded.
    const std::int64_t latency = latencySince(start);
    {
      std::lock_guard lock(mutex_);
      emitLocked(AIEventType::Type::humanInstruction, command.id, CommandStatus::succeeded, std::nullopt, text->text);
    }
    flushEffects();
    {
      std::lock_guard lock(mutex_);
      recordLocked(resultOf(command.id, CommandStatus::succeeded, std::nullopt, latency));
      auditLocked(command, command.source, CommandStatus::succeeded, std::nullopt);
    }
    flushEffects();
    return;
  }

  std::shared_ptr<CommandExecutor> executor;
  {
    std::lock_guard lock(mutex_);
    executor = executor_;
  }
  if (!executor) {
    finish(item, start, CommandStatus::succeeded, std::nullopt);  // nothing to inject with
    return;
  }
  try {
    executor->execute(command, std::move(stop));
  } catch (...) {
    finish(item, start, CommandStatus::failed, commandErrorCode(std::current_exception()));
    return;
  }
  finish(item, start, CommandStatus::succeeded, std::nullopt);
}

std::int64_t CommandQueue::latencySince(Date start) const {
  // Truncated toward zero; a wall clock stepped back gives 0, not a negative value.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start).count();
  return std::max<std::int64_t>(0, elapsed);
}

void CommandQueue::finish(const QueuedItem& item, Date start, CommandStatus status,
                          std::optional<CommandErrorCode> errorCode) {
  const Uuid& id = item.command.id;
  {
    std::lock_guard lock(mutex_);
    recordLocked(resultOf(id, status, errorCode, latencySince(start)));
    emitLocked(AIEventType::Type::commandResult, id, status, errorCode);
    auditLocked(item.command, item.command.source, status, std::nullopt);
    // Under the same lock as the text's end: a keystroke admitted once the
    // end is recorded is the sender's answer to it and runs.
    if (status != CommandStatus::succeeded && item.command.kind == CommandKind::textSubmit) {
      endKeystrokesBehindLocked(item);
    }
  }
  flushEffects();
}

}  // namespace qmz
