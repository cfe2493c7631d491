// quillmere-host: runs the host until SIGINT or SIGTERM.

#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "host/HostProgram.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  auto parsed = qmz::parseHostProgramArguments(arguments, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  return qmz::runHeadlessHost(std::get<qmz::HostProgramOptions>(parsed));
}
