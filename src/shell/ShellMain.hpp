#pragma once

// The desktop program's entry: the tray and windows around an in-process
// host. The program's main() calls it when it is not run headless.

#include <filesystem>
#include <functional>
#include <optional>

#include "shell/ShellApp.hpp"

namespace qmz {

/// Runs the Qt application with `options` until the user quits; a second
/// launch only asks the running one to show its window. A stop signal
/// (`StopSignals`) quits it like the user, also one that came before it ran.
/// Returns the exit code.
/// With `dataFolder`, the first instance locks that folder (DataFolderLock)
/// before it starts anything and holds it to the end; when another host holds
/// it, "ZiziZuv failed: " and the reason go to standard error and the result
/// is 1.
/// `applicationCreated` runs once the toolkit's application (and its
/// display connection) exists, before anything else.
int runShell(int argc, char** argv, ShellApp::Options options,
             std::optional<std::filesystem::path> dataFolder = std::nullopt,
             std::function<void()> applicationCreated = {});

}  // namespace qmz
