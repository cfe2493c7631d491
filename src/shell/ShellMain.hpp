#pragma once

// The desktop program's entry: the tray and windows around an in-process
// host. The program's main() calls it when it is not run headless.

#include "shell/ShellApp.hpp"

namespace qmz {

/// Runs the Qt application with `options` until the user quits; a second
/// launch only asks the running one to show its window. Returns the exit code.
int runShell(int argc, char** argv, ShellApp::Options options);

}  // namespace qmz
