// Whether an X server answers, and a stop giving up on one that does not:
// a stopped private desktop, a listener that never answers, no server.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "desktop/XConnection.hpp"
#include "desktop/XServerProbe.hpp"
#include "support/InChild.hpp"
#include "support/VirtualDesktop.hpp"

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

  // A stopped local server is hung at once, whatever the limit.
  const auto server = VirtualDesktop::serverPid();
  ASSERT_TRUE(server.has_value());
  ASSERT_EQ(::kill(*server, SIGSTOP), 0);
  EXPECT_TRUE(awaitStopped(*server));
  const auto asked = std::chrono::steady_clock::now();
  const auto answer = probeXServer(display, 120s);
  const auto took = std::chrono::steady_clock::now() - asked;
  ::kill(*server, SIGCONT);
  EXPECT_EQ(answer, XServerAnswer::hung);
  EXPECT_LT(took, 60s);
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
