#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/ChildSpawn.hpp"

namespace qmz {
namespace {

/// Runs `script` under /bin/sh with standard output on a pipe and, when
/// `input` is given, standard input on another that gets `input` and is
/// then closed; what the script wrote.
std::string outputOf(const char* script, const char* input) {
  int out[2];
  int in[2] = {-1, -1};
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  if (input != nullptr) {
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  }
  char shell[] = "/bin/sh";
  char flag[] = "-c";
  std::string text = script;
  char* argv[] = {shell, flag, text.data(), nullptr};
  ChildSpawnOptions options;
  options.standardInput = in[0];
  options.standardOutput = out[1];
  pid_t pid = -1;
  EXPECT_EQ(spawnChild(shell, argv, options, pid), 0);
  ::close(out[1]);
  if (input != nullptr) {
    ::close(in[0]);
    const std::string line = input;
    EXPECT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(in[1]);
  }
  std::string got;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return got;
}

TEST(ChildSpawn, AGivenStandardInputIsTheChildsAndWithoutOneItReadsNothing) {
  const struct {
    const char* name;
    const char* input;  // written to the child's standard input, or none given
    const char* expected;
  } cases[] = {
      {"input given", "a line\n", "read: a line\n"},
      {"none given: /dev/null, not the test's own", nullptr, "read nothing\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outputOf("if read -r line; then echo \"read: $line\"; else echo 'read nothing'; fi", c.input),
              c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace qmz
