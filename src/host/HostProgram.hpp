#pragma once

// The `quillmere-host` program without a user interface: its command line
// and the run loop that keeps the runtime up until SIGINT or SIGTERM. The
// desktop shell calls the same pieces.

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/HostRuntime.hpp"
#include "runtime/AppEnvironment.hpp"

namespace qmz {

struct HostProgramOptions {
  std::int64_t lanPort = 47910;  // device server (HTTPS, every interface)
  std::int64_t aiPort = 47911;   // assistant server (HTTP, loopback)
  /// Holds the certificates, token, paired devices and "logs"; the
  /// standard data folder when absent.
  std::optional<std::filesystem::path> dataDirectory;
  bool headless = false;  // no tray icon or window, only the runtime

  /// `dataDirectory`, or the standard data folder when it is absent. One
  /// host at a time runs on it (DataFolderLock).
  std::filesystem::path dataFolder() const;

  /// The environment the shell builds: device server on "0.0.0.0" with TLS,
  /// assistant server on "127.0.0.1", the audit log in the data folder.
  AppEnvironment environment() const;
};

/// The program's version text.
std::string hostProgramVersion();

/// Reads the command line. Returns the options, or the exit status when the
/// program is done already (--help and --version: 0 after printing to
/// `out`; a usage error: 2 after printing to `err`).
std::variant<HostProgramOptions, int> parseHostProgramArguments(const std::vector<std::string>& arguments,
                                                                std::ostream& out, std::ostream& err);

/// (qmz_host_platform) The runtime's options for these program options:
/// the desktop's real services and the data folder.
HostRuntime::Options hostRuntimeOptions(const HostProgramOptions& options);

/// Wakes the headless run loop when the X server went away.
inline constexpr int displayLostSignal = SIGUSR1;

/// (qmz_host_platform) Builds and starts the runtime with the desktop's
/// services, waits for SIGINT or SIGTERM, stops it and
/// returns the exit status: 0 after a clean stop; 1 when the data folder is
/// held by another host or construction or start fails, after
/// "ZiziZuv failed: " and the error on standard error; 1 when the X server
/// went away, after one line naming the display, the same stop and
/// "[Host] stopped". The stop is waited for at most 10 s: past that the
/// program says "[Host] the stop did not finish in time" and the exit check
/// (`finishHostProgram`) ends it.
/// Call it before any other thread is started: it blocks the signals for
/// the whole process so that only this wait receives them.
int runHeadlessHost(const HostProgramOptions& options);

/// (qmz_host_platform) What the program returns once its runtime is gone:
/// `status`, when no thread of ours runs any more (those ending on their
/// own get a few seconds). One still running (named "qmz..." or not named
/// at all) is a fault: it is named on standard error
/// ("[Host] threads still running at exit: ...") and the process ends at
/// once with `status`, without the libraries' exit-time teardown that such
/// a thread could crash inside.
int finishHostProgram(int status);

}  // namespace qmz
