/*
 * Turns log calls into syslog lines under the user facility, mapping error and notice to their
 * priorities and anything else to info.
 */
#include "base/SystemLog.hpp"

#include <syslog.h>

#include "base/LogText.hpp"

namespace qmz {

LogWriter systemLogWriter(std::string subsystem) {
  return [subsystem = std::move(subsystem)](LogLevel level, std::string_view category, std::string_view message) {
    const int priority = level == LogLevel::error ? LOG_ERR : level == LogLevel::notice ? LOG_NOTICE : LOG_INFO;
    // Category and message are escaped; the subsystem goes in as given.
    const std::string line = "[" + subsystem + " " + escapeForLog(category) + "] " + escapeForLog(message);
    ::syslog(LOG_USER | priority, "%s", line.c_str());
  };
}

}  // namespace qmz
