// quillmere-host: the host with its tray icon and windows when a desktop
// session is there, else (or with --headless) the host alone until SIGINT or
// SIGTERM.

#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "base/FileLimits.hpp"
#include "base/LogText.hpp"
#include "host/HostProgram.hpp"
#include "shell/DesktopHost.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  auto parsed = qmz::parseHostProgramArguments(arguments, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& options = std::get<qmz::HostProgramOptions>(parsed);
  // Each server caps its connections; the descriptor limit must sit well
  // above both caps together, with or without the tray.
  qmz::raiseOpenFileLimit();
  if (!options.headless && qmz::desktopSessionAvailable()) {
    // An X display that cannot be opened would end the toolkit at start.
    if (auto display = qmz::unreachableDesktopDisplay()) {
      qmz::writeLogLine("[Host] cannot open the X display " + *display + "; running headless");
    } else {
      return qmz::finishHostProgram(qmz::runDesktopHost(argc, argv, options));
    }
  }
  return qmz::runHeadlessHost(options);
}
