#pragma once

// The program's two executables, side by side in one folder: the command
// users run, and the host it becomes. No includes: the launcher is built on
// this alone.

namespace qmz {

/// What users run: holds the stop signals, then becomes the host.
inline constexpr const char* kLauncherFileName = "quillmere-host";
/// The host itself, beside the launcher.
inline constexpr const char* kHostProgramFileName = "quillmere-host-main";

}  // namespace qmz
