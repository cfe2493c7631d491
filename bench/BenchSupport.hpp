// Small helpers the benchmark programs share: CPU time of this and of other
// processes, one-line messages over pipes, and starting the real host program.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace qmz::bench {

/// User + system CPU seconds in `usage`.
double cpuSeconds(const rusage& usage);

/// User + system CPU seconds of this process so far.
double selfCpu();

/// User + system CPU seconds of `pid` so far, from /proc; 0 when unreadable.
double processCpu(pid_t pid);

/// The whole content of `path`; empty when it cannot be read.
std::string fileText(const std::filesystem::path& path);

/// Sends `text` as one line: its own newlines travel as 0x1f.
void writeLine(int fd, const std::string& text);

/// Reads one line sent by writeLine, newlines restored.
std::string readLine(int fd);

/// Forks and runs `program` headless with its data in `folder`/data and its
/// output in `folder`/host.out, and waits (up to 30 s) until it says it runs.
pid_t startHeadlessHost(const char* program, const std::filesystem::path& folder);

}  // namespace qmz::bench
