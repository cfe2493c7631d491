#pragma once

// Diagnostics for the system log (syslog), tagged with a subsystem and a
// category, as the host's request handlers write them.

#include <functional>
#include <string>
#include <string_view>

namespace qmz {

enum class LogLevel { info, notice, error };

/// Where log lines go. The default writes to syslog (facility user) as
/// "[<category>] <message>", with the level's priority; tests install their
/// own to read the lines.
using LogWriter = std::function<void(LogLevel level, std::string_view category, std::string_view message)>;

/// Writes to syslog; `subsystem` names the writer in every line.
LogWriter systemLogWriter(std::string subsystem);

/// One category of the log, writing through a `LogWriter`.
class SystemLogger {
 public:
  SystemLogger(LogWriter writer, std::string category) : writer_(std::move(writer)), category_(std::move(category)) {}

  void info(std::string_view message) const { write(LogLevel::info, message); }
  void notice(std::string_view message) const { write(LogLevel::notice, message); }
  void error(std::string_view message) const { write(LogLevel::error, message); }

 private:
  void write(LogLevel level, std::string_view message) const {
    if (writer_) writer_(level, category_, message);
  }
  LogWriter writer_;      // null: lines are dropped
  std::string category_;  // "ActivateApp", "ResizeWindow", …
};

}  // namespace qmz
