#pragma once

// The quillmere-host program with its desktop shell: the real runtime
// behind the tray and the windows.

#include <optional>
#include <string>

#include "host/HostProgram.hpp"

namespace qmz {

/// True when a desktop session is there to show a tray and windows in.
bool desktopSessionAvailable();

/// The X display the tray would be shown on, when the session names one
/// that cannot be opened; nothing when it opens or the session is not X.
std::optional<std::string> unreachableDesktopDisplay();

/// Runs the shell around an in-process runtime built from `options` until
/// the user quits (or SIGINT / SIGTERM); returns the exit status. When the
/// X server goes away the runtime is stopped in order all the same, after
/// one line naming the display, and the status is 1.
int runDesktopHost(int argc, char** argv, const HostProgramOptions& options);

}  // namespace qmz
