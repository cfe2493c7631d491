// The busy loops the typing tests run beside a client end with the test
// process, however it ends: a test killed outright (its time limit, a kill
// by its id) must not leave loops spinning, which also hold its output open
// and so keep whoever runs it waiting.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/TypingClients.hpp"

namespace qmz {
namespace {

/// The children of process `pid`, as the kernel lists them.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child; list >> child;) children.push_back(child);
  return children;
}

/// True while `pid` runs (a zombie has ended).
bool runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(") ");
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

TEST(BusyLoops, EndWithTheProcessThatMadeThemWhenItIsKilled) {
  const pid_t maker = ::fork();
  ASSERT_GE(maker, 0);
  if (maker == 0) {
    testing::BusyLoops busy(2);
    for (;;) ::pause();
  }
  std::vector<pid_t> loops;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       loops.size() < 2 && std::chrono::steady_clock::now() < until;) {
    loops = childrenOf(maker);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(maker, SIGKILL);
  ::waitpid(maker, nullptr, 0);
  ASSERT_EQ(loops.size(), 2u) << "the loops never started";

  bool gone = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !gone && std::chrono::steady_clock::now() < until;) {
    gone = !runs(loops[0]) && !runs(loops[1]);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "a busy loop outlived the process that made it";
  for (const pid_t loop : loops) {
    if (runs(loop)) ::kill(loop, SIGKILL);
  }
}

}  // namespace
}  // namespace qmz
