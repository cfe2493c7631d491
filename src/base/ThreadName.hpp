#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qmz {

/// Names the calling thread for debuggers and `top -H`. Linux keeps at most
/// 15 bytes; longer names are cut.
void setCurrentThreadName(std::string_view name);

/// The names of the process's threads other than the calling one, as the
/// kernel lists them now (a thread never named carries the program's name).
/// The program checks this before it exits: a thread still running while
/// the libraries tear themselves down can crash the exit.
std::vector<std::string> otherThreadNames();

}  // namespace qmz
