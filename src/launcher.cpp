// quillmere-host: the command users run. It blocks the stop signals (SIGINT,
// SIGTERM, SIGHUP) and then becomes the host program beside it (same process, same arguments).
//
// The host links a few hundred libraries; the dynamic loader maps them all
// before any code of the host runs, which takes a noticeable time on a busy
// machine. A stop asked for meanwhile would end the process by the signal,
// midway and without a word. This launcher is linked statically, so nothing
// is loaded before its first line; the blocked signals stay blocked across
// exec, wait there while the host loads, and reach the host's own stop
// handling once it is ready for them.
//
// Inside a bundle (<bundle>/Contents/MacOS/quillmere-host) it first puts back
// the previous version when an update's swap was killed after it had put the
// new bundle in place and before that bundle's host said that it serves: the
// new release may not even load, and nothing of it runs before this. A start
// by hand while a swap waits for its new host counts as that host: it is
// given the swap's started file. It holds the bundle for the host it
// becomes, so a swap that has not yet exchanged the bundles sees that a host
// of the old one runs, and leaves them as they are.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/StopSignals.hpp"
#include "host/ProgramFiles.hpp"
#include "updater/SwapRecord.hpp"

int main(int, char** argv) {
  const sigset_t stopSignals = qmz::stopSignalSet();
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    std::fprintf(stderr, "quillmere-host: cannot find its own folder (/proc/self/exe): %s\n", std::strerror(errno));
    return 127;
  }
  path[length] = '\0';
  char* slash = std::strrchr(path, '/');
  const std::size_t folder = slash != nullptr ? static_cast<std::size_t>(slash - path + 1) : 0;
  const std::size_t name = std::strlen(qmz::kHostProgramFileName);
  if (folder + name + 1 > sizeof path) {
    std::fprintf(stderr, "quillmere-host: its folder's name is too long\n");
    return 127;
  }
  constexpr char kBundleFolder[] = "/Contents/MacOS/";
  constexpr std::size_t kBundleFolderLength = sizeof kBundleFolder - 1;
  if (folder > kBundleFolderLength && std::memcmp(path + folder - kBundleFolderLength, kBundleFolder,
                                                  kBundleFolderLength) == 0) {
    char bundle[PATH_MAX];
    std::memcpy(bundle, path, folder - kBundleFolderLength);
    bundle[folder - kBundleFolderLength] = '\0';
    qmz::putBackUnfinishedSwaps(bundle);
    // Held for the host's whole run: a swap that finds it held stops
    // before it exchanges the bundles, since a host of this bundle runs (or
    // is about to) and would keep the new one from starting. A swap's
    // exchange under way makes this wait a moment. The host keeps the
    // descriptor from its own children (QMZ_BUNDLE_HOLD_FD).
    const int hold = qmz::holdBundleForRun(bundle, 30000);
    char holdText[16];
    if (hold >= 0) {
      std::snprintf(holdText, sizeof holdText, "%d", hold);
      ::setenv("QMZ_BUNDLE_HOLD_FD", holdText, 1);
    } else {
      ::unsetenv("QMZ_BUNDLE_HOLD_FD");
    }
    // Started by hand while a swap waits for its new host to say that it
    // serves: this host is one of that release too, and its word counts
    // the same, or the swap would put the old bundle back and remove the
    // one this host runs from.
    const char* started = std::getenv("QMZ_SWAP_STARTED_FILE");
    char swapStarted[PATH_MAX];
    if ((started == nullptr || *started == '\0') &&
        (started = qmz::startedFileOfRunningSwap(bundle, swapStarted, sizeof swapStarted)) != nullptr) {
      ::setenv("QMZ_SWAP_STARTED_FILE", started, 1);
    }
  }
  std::memcpy(path + folder, qmz::kHostProgramFileName, name + 1);
  ::execv(path, argv);
  std::fprintf(stderr, "quillmere-host: cannot start %s: %s\n", path, std::strerror(errno));
  return 127;
}
