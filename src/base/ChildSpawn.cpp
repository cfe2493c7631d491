#include "base/ChildSpawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace qmz {

int spawnChild(const char* program, char* const argv[], const ChildSpawnOptions& options, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return rc;
  rc = posix_spawnattr_init(&attributes);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }

  // Given descriptors first, so that opening /dev/null cannot land on their
  // numbers when our own standard descriptors happen to be closed.
  if (options.standardOutput >= 0) rc = posix_spawn_file_actions_adddup2(&actions, options.standardOutput, STDOUT_FILENO);
  if (rc == 0 && options.standardInput >= 0) {
    rc = posix_spawn_file_actions_adddup2(&actions, options.standardInput, STDIN_FILENO);
  }
  if (rc == 0 && options.standardInput < 0) {
    rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0 && options.standardOutput < 0) {
    rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) {
    rc = options.standardErrorToOutput ? posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO)
                                       : posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (rc == 0 && options.workingFolder) rc = posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder->c_str());

  // Default signal handling and an empty mask whatever the host ignores or
  // blocks.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.grouping == ChildSpawnOptions::Grouping::newSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (rc == 0) rc = posix_spawnattr_setflags(&attributes, flags);

  char* const* environment = options.environment != nullptr ? options.environment : environ;
  if (rc == 0) {
    rc = options.searchPath ? posix_spawnp(&pid, program, &actions, &attributes, argv, environment)
                            : posix_spawn(&pid, program, &actions, &attributes, argv, environment);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace qmz
