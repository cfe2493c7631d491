#pragma once

#include <string_view>

namespace qmz {

/// One line to the system log (syslog, facility user, notice) and to
/// standard error, escaped for the log (a value in it cannot start a line).
void systemLog(std::string_view line);

}  // namespace qmz
