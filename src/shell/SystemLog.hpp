#pragma once

#include <string_view>

namespace qmz {

/// One line to the system log (syslog, facility user, notice) and to
/// standard error.
void systemLog(std::string_view line);

}  // namespace qmz
