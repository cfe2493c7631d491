// What a process's threads tell about its reading: only a process whose
// threads all sleep, one in a wait for input, has read what it was sent.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "desktop/ProcessWaits.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;

/// A child process doing `work` until it is killed.
class Child {
 public:
  explicit Child(void (*work)(int fd)) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      work(fds[0]);
      ::_exit(0);
    }
    ::close(fds[0]);
    writeEnd_ = fds[1];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(writeEnd_);
  }
  pid_t pid() const { return pid_; }
  int writeEnd() const { return writeEnd_; }

 private:
  pid_t pid_ = -1;
  int writeEnd_ = -1;
};

/// Polls the pipe and another, as a terminal polls its X connection and
/// its pseudo-terminal; reads a byte only after a second's
/// work once it came, as a client behind its events does.
void pollPipe(int fd) {
  int other[2];
  if (::pipe(other) != 0) return;
  for (;;) {
    pollfd wait[2] = {{fd, POLLIN, 0}, {other[0], POLLIN, 0}};
    ::poll(wait, 2, -1);
    for (auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;) {
    }
    char byte;
    if (::read(fd, &byte, 1) <= 0) return;
  }
}
void spin(int) {
  for (;;) asm volatile("" ::: "memory");
}
void sleepLong(int) { ::sleep(600); }
/// Runs for a while first, as a program just woken on a loaded machine
/// runs or waits for a processor, then sleeps.
void spinThenSleep(int) {
  for (auto until = std::chrono::steady_clock::now() + 400ms; std::chrono::steady_clock::now() < until;) {
  }
  ::sleep(600);
}
/// Polls only the pipe, as the X library waits for the reply to a request.
void awaitReply(int fd) {
  pollfd wait{fd, POLLIN, 0};
  ::poll(&wait, 1, -1);
  ::sleep(600);
}

/// True when this system shows where threads sleep (a sleeping child's
/// wait is seen within a minute).
bool waitsVisibleHere() {
  Child sleeper(sleepLong);
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    if (processWaitsVisibility(sleeper.pid(), 1s) == ProcessWaitsVisibility::visible) return true;
  }
  return false;
}

/// True once `pid` is seen in `activity`, looking for up to a minute.
bool becomes(pid_t pid, ProcessActivity activity) {
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    if (processActivity(pid) == activity) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(ProcessWaits, OnlyAProcessAsleepInAWaitForInputHasReadWhatCame) {
  if (!waitsVisibleHere()) GTEST_SKIP() << "this system hides the threads' wait channels";
  Child reader(pollPipe);
  ASSERT_TRUE(becomes(reader.pid(), ProcessActivity::waitingForInput));
  EXPECT_EQ(processWaitsVisibility(reader.pid(), 60s), ProcessWaitsVisibility::visible);
  // Something to read: it is busy with it until it waits again.
  ASSERT_EQ(::write(reader.writeEnd(), "x", 1), 1);
  ASSERT_TRUE(becomes(reader.pid(), ProcessActivity::busy));
  ASSERT_TRUE(becomes(reader.pid(), ProcessActivity::waitingForInput));

  // Stopped in its wait, it reads nothing.
  ASSERT_EQ(::kill(reader.pid(), SIGSTOP), 0);
  ASSERT_TRUE(becomes(reader.pid(), ProcessActivity::busy));
  for (int look = 0; look < 50; ++look) EXPECT_EQ(processActivity(reader.pid()), ProcessActivity::busy);
  ::kill(reader.pid(), SIGCONT);
  EXPECT_TRUE(becomes(reader.pid(), ProcessActivity::waitingForInput));
}

TEST(ProcessWaits, ARunningProcessOrOneAsleepElsewhereIsNeverSeenWaiting) {
  if (!waitsVisibleHere()) GTEST_SKIP() << "this system hides the threads' wait channels";
  // Waiting on one descriptor, it may be waiting for a reply with an event
  // still unread.
  for (auto work : {spin, sleepLong, awaitReply}) {
    Child child(work);
    for (auto until = std::chrono::steady_clock::now() + 300ms; std::chrono::steady_clock::now() < until;) {
      ASSERT_EQ(processActivity(child.pid()), ProcessActivity::busy);
    }
  }
}

// Whether a process's waits show is told only by a thread seen asleep: a
// running one reads as hidden whatever the system shows.
TEST(ProcessWaits, AProcessRunningWhenFirstLookedAtShowsItsWaitsOnceItSleepsAndIsUnknownUntilThen) {
  if (!waitsVisibleHere()) GTEST_SKIP() << "this system hides the threads' wait channels";
  {
    Child busy(spinThenSleep);
    EXPECT_EQ(processWaitsVisibility(busy.pid(), 60s), ProcessWaitsVisibility::visible);
  }
  Child spinning(spin);
  EXPECT_EQ(processWaitsVisibility(spinning.pid(), 200ms), ProcessWaitsVisibility::unknown);
}

TEST(ProcessWaits, AnEndedProcessIsGone) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ASSERT_GT(pid, 0);
  // Not reaped yet, it reads nothing more either.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(processActivity(pid), ProcessActivity::gone);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(processActivity(pid), ProcessActivity::gone);
  EXPECT_EQ(processWaitsVisibility(pid, 1s), ProcessWaitsVisibility::hidden);
  EXPECT_EQ(processActivity(0), ProcessActivity::gone);
}

}  // namespace
}  // namespace qmz
