#include "base/ThreadName.hpp"

#include <pthread.h>

#include <string>

namespace qmz {

void setCurrentThreadName(std::string_view name) {
  std::string shortName(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shortName.c_str());
}

}  // namespace qmz
