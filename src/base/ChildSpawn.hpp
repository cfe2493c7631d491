#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qmz {

/// How `spawnChild` sets up a child. Whatever is asked, the child starts
/// with default handling of every signal, an empty signal mask and none of
/// the host's descriptors above standard error (its listening sockets above
/// all).
struct ChildSpawnOptions {
  enum class Grouping {
    newSession,       // detached from the host's session and terminal
    newProcessGroup,  // a group of its own, so one kill reaches all it starts
  };

  Grouping grouping = Grouping::newSession;
  int standardInput = -1;                    // descriptor to become standard input; -1: /dev/null
  int standardOutput = -1;                   // descriptor to become standard output; -1: /dev/null
  bool standardErrorToOutput = false;        // standard error joins standard output; otherwise /dev/null
  std::optional<std::string> workingFolder;  // where the child starts; none: the host's own
  bool searchPath = false;                   // look `program` up in PATH when it names no folder
  char* const* environment = nullptr;        // none: the host's own environment
};

/// Starts `program` with `argv` (ending with a null pointer) as `options`
/// says. Returns 0 and sets `pid`, or returns the error number of the failed
/// start (glibc reports a failed exec here too). The child is not waited for.
int spawnChild(const char* program, char* const argv[], const ChildSpawnOptions& options, pid_t& pid);

}  // namespace qmz
