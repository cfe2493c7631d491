#pragma once

// Starting an application of a desktop entry as a process of its own.

#include <optional>
#include <string>
#include <vector>

namespace qmz {

/// Starts `arguments` (the program, looked up on PATH when it has no slash,
/// then its arguments) directly, never through a shell, in a new session of
/// its own, with standard input, output and error on /dev/null, default
/// signal handling and none of our other descriptors; in `workingFolder`
/// when given. Returns the process id once the program runs (a program that
/// could not be executed is reported, not started). The process is reaped by
/// a background thread ("qmz.reaper") when it ends, so it never stays a
/// zombie while the host runs. Throws AppCatalogueError with the reason.
int launchApplication(const std::vector<std::string>& arguments, const std::optional<std::string>& workingFolder);

/// Ends the reaping thread and waits for it (the host's stop). Applications
/// still running go on; a later launch starts the thread again.
void stopReapingApplications();

}  // namespace qmz
