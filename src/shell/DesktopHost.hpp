#pragma once

// The quillmere-host program with its desktop shell: the real runtime
// behind the tray and the windows.

#include <optional>
#include <string>

#include "host/HostProgram.hpp"

namespace qmz {

/// True when a desktop session is there to show a tray and windows in.
bool desktopSessionAvailable();

/// Why the tray and the windows cannot be shown here, in a few words
/// ("no X display is set (DISPLAY is empty)", "cannot open the X display
/// :3"); nothing when they can. They are drawn on the X display whatever
/// QT_QPA_PLATFORM names (runDesktopHost sets it to xcb).
std::optional<std::string> desktopUnavailableReason();

/// Runs the shell, on the X display, around an in-process runtime built
/// from `options` until the user quits (or a stop signal: SIGINT, SIGTERM,
/// SIGHUP); returns the exit status. When the X server goes away the runtime is stopped in order
/// all the same, after one line naming the display, and the status is 1. A
/// stop signal ends typing at once; one that gave up on an X server that
/// answered nobody ends the program with status 0 however the toolkit finds
/// its connection cut, and a start still waiting 1.5 s after a stop is given
/// up on (`endGivenUpStart`). "[Host] stopped" ends every orderly stop.
int runDesktopHost(int argc, char** argv, const HostProgramOptions& options);

}  // namespace qmz
