// Whether an X server answers, and a stop giving up on one that cannot
// serve: a stopped private desktop, one grabbed by another client, a
// listener that never answers, no server.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "desktop/XConnection.hpp"
#include "desktop/XServerProbe.hpp"
#include "support/InChild.hpp"
#include "support/VirtualDesktop.hpp"

// Last: Xlib's macros (None, Bool, …) would break the headers above.
#include <X11/Xlib.h>

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::VirtualDesktop;

/// A TCP display on loopback whose server takes connections and never
/// answers: "127.0.0.1:N", empty when no port from 6060 to 6199 was free.
class SilentDisplay {
 public:
  SilentDisplay() {
    for (int number = 60; number < 200 && name_.empty(); ++number) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(6000 + number));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0) {
        name_ = "127.0.0.1:" + std::to_string(number);
      } else {
        ::close(fd_);
        fd_ = -1;
      }
    }
  }
  ~SilentDisplay() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& name() const { return name_; }

 private:
  int fd_ = -1;
  std::string name_;
};

/// Waits until process `pid` is stopped (a stop signal takes effect a moment
/// after kill returns).
bool awaitStopped(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'T') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(XServerProbe, TellsAnAnsweringServerFromAHungOneAndFromNone) {
  QMZ_REQUIRE_DESKTOP();
  const std::string display = VirtualDesktop::displayName();
  EXPECT_EQ(probeXServer(display, 30s), XServerAnswer::answers);
  EXPECT_EQ(probeXServer(":299", 30s), XServerAnswer::unreachable);
  EXPECT_EQ(probeXServer("not a display", 30s), XServerAnswer::unreachable);

  SilentDisplay silent;
  ASSERT_FALSE(silent.name().empty()) << "no loopback port from 6060 to 6199 is free";
  EXPECT_EQ(probeXServer(silent.name(), 200ms), XServerAnswer::hung);

  // A stopped local server is told at once, whatever the limit.
  const auto server = VirtualDesktop::serverPid();
  ASSERT_TRUE(server.has_value());
  ASSERT_EQ(::kill(*server, SIGSTOP), 0);
  EXPECT_TRUE(awaitStopped(*server));
  const auto asked = std::chrono::steady_clock::now();
  const auto answer = probeXServer(display, 120s);
  const auto took = std::chrono::steady_clock::now() - asked;
  ::kill(*server, SIGCONT);
  EXPECT_EQ(answer, XServerAnswer::stopped);
  EXPECT_LT(took, 60s);
}

/// Another client's server grab (as a window manager holds one while it
/// draws a frame being moved): the server serves that client alone until
/// `release()`.
class ServerGrab {
 public:
  explicit ServerGrab(const std::string& display) : connection_(display) {
    XGrabServer(connection_.display());
    XSync(connection_.display(), False);
  }
  ~ServerGrab() { release(); }
  void release() {
    if (released_) return;
    released_ = true;
    XUngrabServer(connection_.display());
    XSync(connection_.display(), False);
  }

 private:
  XConnection connection_;
  bool released_ = false;
};

// A grabbed server is no stopped one: the stop's watch waits for it as long
// as the stop may wait, and sees it answer again once the grab ends; one
// whose process stops during the watch is given up on at once.
TEST(XServerProbe, TheStopsWatchWaitsForAGrabbedServerAndGivesUpOnlyOnOneThatCannotServe) {
  QMZ_REQUIRE_DESKTOP();
  const std::string display = VirtualDesktop::displayName();
  const auto server = VirtualDesktop::serverPid();
  ASSERT_TRUE(server.has_value());
  using Clock = std::chrono::steady_clock;

  {
    ServerGrab grab(display);
    EXPECT_EQ(probeXServer(display, 300ms), XServerAnswer::hung) << "a grab holds back new clients";
    // Grabbed past the watch's time: no answer from the give-up time on.
    EXPECT_EQ(watchXServer(display, Clock::now() + 300ms, 300ms, {}), XServerAnswer::hung);
  }

  {
    // The grab ends well before the give-up time: the watch goes on, and
    // ends only when asked to.
    std::stop_source stop;
    auto watched = std::async(std::launch::async, [&] {
      return watchXServer(display, Clock::now() + 600s, 1s, stop.get_token());
    });
    {
      ServerGrab grab(display);
      EXPECT_EQ(watched.wait_for(2s), std::future_status::timeout) << "a grabbed server was given up on";
    }
    EXPECT_EQ(watched.wait_for(2s), std::future_status::timeout) << "the watch ended after the grab";
    stop.request_stop();
    ASSERT_EQ(watched.wait_for(60s), std::future_status::ready) << "the watch did not end when asked";
    EXPECT_EQ(watched.get(), XServerAnswer::answers);
  }

  {
    // Stopped while the watch waits out a grab: given up on at once, long
    // before the give-up time.
    ServerGrab grab(display);
    auto watched = std::async(std::launch::async, [&] {
      return watchXServer(display, Clock::now() + 600s, 1s, {});
    });
    EXPECT_EQ(watched.wait_for(1s), std::future_status::timeout);
    ASSERT_EQ(::kill(*server, SIGSTOP), 0);
    const auto status = watched.wait_for(60s);
    ::kill(*server, SIGCONT);
    ASSERT_EQ(status, std::future_status::ready) << "a stopped server was waited for";
    EXPECT_EQ(watched.get(), XServerAnswer::stopped);
  }
}

// Given up on, a stopped server holds nobody: a call waiting on it returns,
// and no connection opens any more. For good, so in a child process.
TEST(XServerProbe, GivingUpOnAStoppedServerLetsEveryWaitOnItGo) {
  QMZ_REQUIRE_DESKTOP();
  const auto server = VirtualDesktop::serverPid();
  ASSERT_TRUE(server.has_value());
  const std::string display = VirtualDesktop::displayName();
  const int status = testing::inChild([&] {
    // Xlib may write a request between its poll and the cut: the program
    // ignores SIGPIPE, so that write fails instead of ending the process.
    ::signal(SIGPIPE, SIG_IGN);
    int failures = 0;
    try {
      XConnection connection(display);
      XConnection idle(display);
      ::kill(*server, SIGSTOP);
      if (!awaitStopped(*server)) ++failures;
      std::thread waiting([&] { connection.sync(); });  // waits on the stopped server
      abandonXServers();
      waiting.join();
      if (!connection.isBroken()) ++failures;
      // A connection that had nothing outstanding returns from its next
      // call too.
      idle.sync();
      if (!idle.isBroken()) ++failures;
      try {
        XConnection another(display);
        ++failures;
      } catch (const DesktopError&) {
      }
    } catch (...) {
      ++failures;
    }
    ::kill(*server, SIGCONT);
    return failures;
  });
  ::kill(*server, SIGCONT);
  EXPECT_NE(status, -1) << "a call on the given-up server still waits";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace qmz
