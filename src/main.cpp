// quillmere-host-main, which the quillmere-host command becomes
// (launcher.cpp): the host with its tray icon and windows when a desktop
// session is there, else (or with --headless) the host alone until SIGINT,
// SIGTERM or SIGHUP.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "base/FileLimits.hpp"
#include "base/LogText.hpp"
#include "base/StartedNotice.hpp"
#include "base/StopSignals.hpp"
#include "host/HostProgram.hpp"
#include "host/ProgramFiles.hpp"
#include "shell/DesktopHost.hpp"

namespace {

/// A stop asked for while the libraries are still loading and initialising
/// waits, blocked, until main starts the thread that takes the stop signals
/// (`StopSignals`); from then on a stop is acted on at once, whatever the
/// program waits for.
void holdStopSignals(int, char**, char**) {
  const sigset_t stopSignals = qmz::stopSignalSet();
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
}

// Before every library's initialisers run, not only before main.
[[gnu::section(".preinit_array"), gnu::used]] void (*const holdStopSignalsFirst)(int, char**, char**) =
    holdStopSignals;

/// Every stream runs on threads of its own (capture, encoder, transport),
/// and the allocator gives each new thread an arena of its own, up to eight
/// per core: what one stream freed stays spread over arenas the next one
/// may never use, and the idle host grew with every stream. A few arenas
/// keep that memory where the next stream takes it again, and where the
/// trim after each stream's end finds it. Only before the first threads
/// start does the bound hold for all of them.
void boundAllocatorArenas(int, char**, char**) { mallopt(M_ARENA_MAX, 4); }

[[gnu::section(".preinit_array"), gnu::used]] void (*const boundAllocatorArenasFirst)(int, char**, char**) =
    boundAllocatorArenas;

/// The launcher hands over its hold on the bundle (a shared lock on the
/// bundle folder, which a swap looks at before it exchanges the bundles):
/// it is this process's alone, and a program this host starts, which may
/// outlive it, must not keep the bundle held and so every later swap away.
void keepBundleHoldFromChildren(int, char**, char**) {
  const char* text = std::getenv("QMZ_BUNDLE_HOLD_FD");
  if (text == nullptr) return;
  char* end = nullptr;
  const long fd = std::strtol(text, &end, 10);
  if (end != text && *end == '\0' && fd > 2 && fd < 65536) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::unsetenv("QMZ_BUNDLE_HOLD_FD");
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const keepBundleHoldFromChildrenFirst)(int, char**, char**) =
    keepBundleHoldFromChildren;

}  // namespace

int main(int argc, char** argv) {
  // Known by the command users ran (top, killall), not by this file's name.
  ::prctl(PR_SET_NAME, qmz::kLauncherFileName);
  qmz::takeStartedNoticeFromEnvironment();
  // A write to a peer that has gone (the X server, above all, when it
  // ends) fails with EPIPE and is handled where it was made, instead of
  // ending the process by the signal, midway and without a word.
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  auto parsed = qmz::parseHostProgramArguments(arguments, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& options = std::get<qmz::HostProgramOptions>(parsed);
  // Each server caps its connections; the descriptor limit must sit well
  // above both caps together, with or without the tray.
  qmz::raiseOpenFileLimit();
  // From here on a stop is acted on at once. Whatever waits on an X server
  // that cannot serve (the display check below, the toolkit, the start, the
  // stop) is let go, so the stop does not wait with it; one that is only
  // grabbed or busy is waited for, so the stop can put the key map back.
  auto& stops = qmz::StopSignals::process();
  stops.watch();
  stops.onStop([] { qmz::watchXServerThroughStop(); });
  if (!options.headless && qmz::desktopSessionAvailable()) {
    // A toolkit that cannot reach its display would end the process at start.
    if (auto reason = qmz::desktopUnavailableReason()) {
      if (stops.requested()) {
        std::printf("[Host] stopped\n");
        return qmz::finishHostProgram(0);
      }
      qmz::writeLogLine("[Host] " + *reason + "; running headless");
    } else {
      return qmz::finishHostProgram(qmz::runDesktopHost(argc, argv, options));
    }
  }
  return qmz::runHeadlessHost(options);
}
