#include "shell/SystemLog.hpp"

#include <syslog.h>

#include <iostream>
#include <string>

#include "base/LogText.hpp"

namespace qmz {

void systemLog(std::string_view line) {
  // Callers pass whole lines whose fixed parts hold no control characters,
  // so escaping the whole line only touches the values in it.
  std::string text = escapeForLog(line);
  ::syslog(LOG_USER | LOG_NOTICE, "%s", text.c_str());
  std::cerr << text << "\n";
}

}  // namespace qmz
