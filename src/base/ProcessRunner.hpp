#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

namespace qmz {

/// How one run of an external program ended, with what it wrote to its
/// standard output.
struct ProcessRun {
  enum class Outcome {
    exited,          // ended on its own; `exitCode` holds its status
    signalled,       // ended by a signal it did not send itself
    timedOut,        // still running (or still holding its output open) at the deadline; killed and reaped
    outputTooLarge,  // wrote more than the allowed output; killed and reaped
    stopped,         // the caller's stop came first; killed and reaped (or never started)
    failedToStart,   // could not be started at all
  };

  Outcome outcome = Outcome::failedToStart;
  int exitCode = -1;           // meaningful only when `outcome` is `exited`
  int signal = 0;              // meaningful only when `outcome` is `signalled`
  int startError = 0;          // errno of the failed start when `outcome` is `failedToStart`
  std::string standardOutput;  // everything read from the program's standard output

  bool succeeded() const { return outcome == Outcome::exited && exitCode == 0; }
};

/// Runs an external program directly (no shell, no PATH search) and collects
/// its standard output under a deadline.
///
/// The child gets /dev/null as standard input and standard error (or the
/// output pipe, when asked), a pipe as standard output and no other descriptor of ours. It runs in a process
/// group of its own so that a timed-out program is killed together with
/// anything it started. Standard output is drained while waiting, so a large
/// output never blocks the child. Whatever happens, the child has been reaped
/// when `run` returns: no zombie stays behind.
class ProcessRunner {
 public:
  struct Options {
    std::chrono::nanoseconds timeout = std::chrono::milliseconds(800);  // from start until the output is complete
    std::size_t maxOutputBytes = 16 * 1024 * 1024;                      // a program that writes more is killed
    bool standardErrorToOutput = false;  // both streams on the one pipe, interleaved as written
    std::stop_token stop = {};  // once requested, the program (with its group) is killed and `run` returns at once
  };

  /// Starts `executable` (an absolute path) with `arguments` (argv[1...]) and
  /// waits for it to end and close its output, at most `options.timeout`
  /// and no longer than until `options.stop` is requested.
  static ProcessRun run(const std::string& executable, const std::vector<std::string>& arguments,
                        const Options& options);
  static ProcessRun run(const std::string& executable, const std::vector<std::string>& arguments) {
    return run(executable, arguments, Options{});
  }

  /// True when `path` names a regular file this process may execute.
  static bool isExecutableFile(const std::string& path);
};

}  // namespace qmz
