#include "shell/SystemLog.hpp"

#include <syslog.h>

#include <iostream>
#include <string>

namespace qmz {

void systemLog(std::string_view line) {
  std::string text(line);
  ::syslog(LOG_USER | LOG_NOTICE, "%s", text.c_str());
  std::cerr << text << "\n";
}

}  // namespace qmz
