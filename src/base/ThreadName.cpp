/*
 * Names the calling thread through pthreads, and lists the other threads' names from each task's
 * comm file under /proc/self/task.
 */
#include "base/ThreadName.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qmz {

void setCurrentThreadName(std::string_view name) {
  // pthread_setname_np rejects names over 15 bytes on Linux, so the name is cut first.
  std::string shortName(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shortName.c_str());
}

std::vector<std::string> otherThreadNames() {
  // The task folders are named by kernel thread id, which is how the caller is skipped.
  const std::string self = std::to_string(::syscall(SYS_gettid));
  std::vector<std::string> names;
  std::error_code error;
  // If the folder cannot be read, error is set and the list comes back empty instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    if (entry.path().filename() == self) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    // A thread that ended while the folder was read has no name left.
    if (!std::getline(comm, name)) continue;
    names.push_back(name);
  }
  return names;
}

}  // namespace qmz
