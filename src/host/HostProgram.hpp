#pragma once

// The `quillmere-host` program without a user interface: its command line
// and the run loop that keeps the runtime up until a stop signal. The
// desktop shell calls the same pieces.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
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

/// How long the program waits for the runtime's stop, in both modes.
inline constexpr std::chrono::seconds kHostStopLimit{10};

/// Reads the command line. Returns the options, or the exit status when the
/// program is done already (--help and --version: 0 after printing to
/// `out`; a usage error: 2 after printing to `err`).
std::variant<HostProgramOptions, int> parseHostProgramArguments(const std::vector<std::string>& arguments,
                                                                std::ostream& out, std::ostream& err);

/// (qmz_host_platform) The runtime's options for these program options:
/// the desktop's real services and the data folder.
HostRuntime::Options hostRuntimeOptions(const HostProgramOptions& options);

/// (qmz_host_platform) Builds and starts the runtime with the desktop's
/// services, waits for a stop signal (SIGINT, SIGTERM, SIGHUP), stops it
/// and returns the exit status: 0 after a clean stop; 1 when the data
/// folder is held by another host or construction or start fails, after
/// "ZiziZuv failed: " and the error on standard error; 1 when the X server went away, after one line
/// naming the display, the same stop and "[Host] stopped". A stop signal is
/// acted on from the first moment (`StopSignals`): one during the start
/// ends the program once the start has returned, with "[Host] stopped" and
/// status 0, and gives up on a start that still waits 1.5 s later
/// (`endGivenUpStart`). The stop is waited for at most `kHostStopLimit`, an
/// X server that cannot serve given up on by the stop signal's watch
/// (`watchXServerThroughStop`): past the limit the program says "[Host] the
/// stop did not finish in time" and the exit check (`finishHostProgram`)
/// ends it with status 1. The stop signals (SIGINT, SIGTERM, SIGHUP) must be
/// blocked in every thread (the program blocks them before main).
int runHeadlessHost(const HostProgramOptions& options);

/// What a start's progress throws once a stop signal came: the start ends
/// at its next step instead of going on to serve only to be stopped.
class HostStartStopped : public std::runtime_error {
 public:
  HostStartStopped() : std::runtime_error("stopped while starting") {}
};

/// (qmz_host_platform) The runtime's progress for a program: records each
/// step with `record` and throws HostStartStopped once a stop signal came.
std::function<void(const std::string&)> startProgress(std::function<void(const std::string&)> record);

/// (qmz_host_platform) A stop action that ends the runtime's input at once
/// (`HostRuntime::endInputAtOnce`), without waiting; nothing once the
/// runtime is gone.
std::function<void()> endCommandsAtOnce(const std::shared_ptr<HostRuntime>& runtime);

/// (qmz_host_platform) For a stop signal: watches the X server of $DISPLAY
/// on a thread of its own ("qmz.xwatch", until `endXServerWatch`) and gives
/// it up only when it cannot serve: its process is stopped (at once), or it
/// has taken no new client from 8 s after the call on (2 s before the
/// stop's limit). Giving up says so on standard error and cuts every
/// connection of the process to the server (`abandonXServers`), so no wait
/// of the stop is on it; the key map changes and keys the host pressed stay
/// with the server then. A server grabbed by another client, or busy, is
/// waited for, so the stop puts the key map back once it answers. Returns at
/// once; a second call changes nothing.
void watchXServerThroughStop();

/// (qmz_host_platform) Ends the watch of `watchXServerThroughStop`, if any,
/// and waits for its thread; `finishHostProgram` calls it.
void endXServerWatch();

/// (qmz_host_platform) Ends the program during a start that a stop gave up
/// on: one line naming what the start was waiting on, "[Host] stopped",
/// status 0, without the exit-time teardown the start's thread could be
/// inside.
[[noreturn]] void endGivenUpStart(const std::string& waitingOn);

/// (qmz_host_platform) What the program returns once its runtime is gone
/// (the stop signals' thread ended first): `status`, when no thread of ours runs any more (those ending on their
/// own get a few seconds). One still running (named "qmz..." or not named
/// at all) is a fault: it is named on standard error
/// ("[Host] threads still running at exit: ...") and the process ends at
/// once with `status`, without the libraries' exit-time teardown that such
/// a thread could crash inside.
int finishHostProgram(int status);

}  // namespace qmz
