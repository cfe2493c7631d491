#pragma once

// Fakes shared by the command queue tests: one journal that records, in
// order, every event the hub sends, every audit record and every executor
// call, so a test can check the exact sequence of a command's life.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/ManualScheduler.hpp"
#include "commands/AIEventHub.hpp"
#include "commands/CommandQueue.hpp"

namespace qmz::testing {

class Journal {
 public:
  void add(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  /// Waits (for other threads) until some line equals `line`.
  bool waitFor(const std::string& line, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

/// Short names for command identifiers, so journal lines stay readable.
class Names {
 public:
  void set(const Uuid& id, std::string name) {
    std::lock_guard lock(mutex_);
    names_[id] = std::move(name);
  }
  std::string operator()(const Uuid& id) const {
    std::lock_guard lock(mutex_);
    auto it = names_.find(id);
    return it == names_.end() ? id.string() : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<Uuid, std::string> names_;
};

/// An event socket that writes each frame to the journal as
/// "event <type> <name> <status>[ <code>][ text=<text>] (result <status now>)":
/// the last part is the queue's recorded result at the moment of sending.
class JournalSink final : public EventSink {
 public:
  JournalSink(Journal& journal, const Names& names, std::function<std::optional<CommandResult>(const Uuid&)> lookup)
      : journal_(journal), names_(names), lookup_(std::move(lookup)) {}

  void sendText(std::string text) override {
    AIEvent event = decodeJson<AIEvent>(text);
    std::string line = "event " + event.type.rawValue();
    if (event.commandID) line += " " + names_(*event.commandID);
    if (event.status) line += " " + std::string(rawValue(*event.status));
    if (event.errorCode) line += " " + event.errorCode->rawValue();
    if (event.text) line += " text=" + *event.text;
    if (event.captureTarget) line += " capture_target";
    if (event.commandID) {
      auto current = lookup_(*event.commandID);
      line += " (result " + (current ? std::string(rawValue(current->status)) : "none") + ")";
    }
    frames.push_back(std::move(text));
    journal_.add(std::move(line));
  }
  void close(std::uint16_t) override {}
  void setCloseHandler(std::function<void()>) override {}

  std::vector<std::string> frames;  // raw texts, in order

 private:
  Journal& journal_;
  const Names& names_;
  std::function<std::optional<CommandResult>(const Uuid&)> lookup_;
};

/// "audit <status> <name> <source>[ <address>]".
class JournalAudit final : public AuditWriter {
 public:
  JournalAudit(Journal& journal, const Names& names) : journal_(journal), names_(names) {}

  void append(const AuditRecord& record) override {
    std::string line = "audit " + std::string(rawValue(record.status)) + " " + names_(record.commandID) + " " +
                       std::string(rawValue(record.source));
    if (record.remoteAddress) line += " " + *record.remoteAddress;
    {
      std::lock_guard lock(mutex_);
      records.push_back(record);
    }
    journal_.add(std::move(line));
  }

  std::mutex mutex_;
  std::vector<AuditRecord> records;  // every record, in order

 private:
  Journal& journal_;
  const Names& names_;
};

/// "exec <name>"; then runs `behaviour` (which may throw or move the clock,
/// and finds the command's stop in `stop`).
class JournalExecutor final : public CommandExecutor {
 public:
  JournalExecutor(Journal& journal, const Names& names, const Clock& clock)
      : journal_(journal), names_(names), clock_(clock) {}

  void execute(const ControlCommand& command, std::stop_token stopToken) override {
    stop = stopToken;
    journal_.add("exec " + names_(command.id));
    executedAt.emplace_back(names_(command.id), clock_.now());
    if (behaviour) behaviour(command);
  }

  std::function<void(const ControlCommand&)> behaviour;
  std::vector<std::pair<std::string, Date>> executedAt;  // name and time of each call
  std::stop_token stop;                                   // the stop of the latest call

 private:
  Journal& journal_;
  const Names& names_;
  const Clock& clock_;
};

/// A queue driven by a manual clock and scheduler, with every effect going to
/// one journal.
class QueueFixture : public ::testing::Test {
 public:
  void SetUp() override { reset(); }

  /// A fresh queue, scheduler, hub and fakes (the clock keeps running), so a
  /// table of cases can start each case clean.
  void reset() {
    queue.reset();
    scheduler = std::make_unique<ManualScheduler>(clock);  // drops the old queue's timers
    hub = std::make_shared<AIEventHub>();
    audit = std::make_shared<JournalAudit>(journal, names);
    queue = CommandQueue::create(audit, hub, *scheduler, clock, scheduler.get());
    sink = std::make_shared<JournalSink>(journal, names, [q = queue.get()](const Uuid& id) { return q->result(id); });
    hub->registerSink(sink);
    executor = std::make_shared<JournalExecutor>(journal, names, clock);
    queue->bindExecutor(executor);
    journal.take();
  }

  /// A command with the given name, created now.
  ControlCommand command(const std::string& name, CommandSource source, CommandKind kind, CommandArgs args,
                         bool dangerous = false) {
    ControlCommand made{Uuid::random(), source, 100, kind, std::move(args), dangerous, clock.now()};
    names.set(made.id, name);
    return made;
  }
  ControlCommand click(const std::string& name, CommandSource source = CommandSource::human) {
    return command(name, source, CommandKind::pointerClick, {{"x", "10.00"}, {"y", "20.00"}, {"button", "left"}});
  }
  /// An assistant's shortcut, marked dangerous as the assistant route does.
  ControlCommand dangerousShortcut(const std::string& name) {
    return command(name, CommandSource::assistant, CommandKind::shortcut, {{"combo", "cmd+c"}}, true);
  }

  ManualClock clock;
  Journal journal;
  Names names;
  std::unique_ptr<ManualScheduler> scheduler;
  std::shared_ptr<AIEventHub> hub;
  std::shared_ptr<JournalAudit> audit;
  std::shared_ptr<JournalSink> sink;
  std::shared_ptr<JournalExecutor> executor;
  std::shared_ptr<CommandQueue> queue;
};

inline std::string describe(const std::optional<CommandResult>& result) {
  if (!result) return "none";
  std::string text = std::string(rawValue(result->status));
  if (result->errorCode) text += " " + result->errorCode->rawValue();
  return text;
}

}  // namespace qmz::testing
