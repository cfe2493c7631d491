#pragma once

// The quillmere-host program with its desktop shell: the real runtime
// behind the tray and the windows.

#include "host/HostProgram.hpp"

namespace qmz {

/// True when a desktop session is there to show a tray and windows in.
bool desktopSessionAvailable();

/// Runs the shell around an in-process runtime built from `options` until
/// the user quits (or SIGINT / SIGTERM); returns the exit status.
int runDesktopHost(int argc, char** argv, const HostProgramOptions& options);

}  // namespace qmz
