// The real quillmere-host program on loopback ports with a private data
// folder: pairing and a session over the wire, a clean stop on SIGTERM (also
// one early in a tray start), a second run that finds everything again, a
// start that fails, and starts without a usable display.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "HostProcess.hpp"
#include "HostTestSupport.hpp"
#include "host/HostProgram.hpp"
#include "support/RunTool.hpp"
#include "support/TempFolder.hpp"
#include "support/VirtualDesktop.hpp"

namespace qmz {
namespace {

using namespace testing;
using namespace std::chrono_literals;

/// A free loopback port: bound and released again (the program binds it a
/// moment later; a collision only makes that run fail to start).
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

/// A loopback port some other program listens on: the listening socket
/// (-1 on failure), its port in `port`.
int takenPort(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
  const std::string text = testing::readFile(path);
  return {text.begin(), text.end()};
}

class HostProgramTest : public ::testing::Test {
 protected:
  std::vector<std::string> arguments() {
    return {"--headless", "--lan-port", std::to_string(lanPort), "--ai-port", std::to_string(aiPort), "--data-dir",
            (folder.path() / "data").string()};
  }

  /// The program with its tray on the private desktop (call
  /// QMZ_REQUIRE_DESKTOP first), with a runtime folder of its own for its
  /// single-instance socket.
  std::vector<std::string> trayOnDesktop() {
    const auto runtimeFolder = folder.path() / "run";
    std::filesystem::create_directories(runtimeFolder);
    std::filesystem::permissions(runtimeFolder, std::filesystem::perms::owner_all);
    return {"DISPLAY=" + VirtualDesktop::displayName(), "XDG_RUNTIME_DIR=" + runtimeFolder.string()};
  }

  TempFolder folder;
  std::uint16_t lanPort = freePort();
  std::uint16_t aiPort = freePort();
};

TEST_F(HostProgramTest, PairsOpensASessionStopsCleanlyAndASecondRunFindsEverythingAgain) {
  const auto data = folder.path() / "data";
  Phone phone;
  std::string token;
  std::string pin;
  std::string localToken;
  {
    HostProcess host(folder.path(), arguments(), "first");
    ASSERT_TRUE(host.awaitOutput("[Host] running")) << host.output() << host.errors();
    EXPECT_NE(host.output().find("[AI API] local_token_file=" + (data / "ai_token").string() + "\n"),
              std::string::npos);

    // The host's window reads the pairing link from the assistant server.
    localToken = testing::readFile(data / "ai_token");
    WireClient http(aiPort);
    WireResponse link = http.request("GET", "/v1/qmz/pair/url", {{"x-qmz-local-token", localToken}});
    ASSERT_EQ(link.status, 200) << link.body;
    const std::string url = link.body;
    EXPECT_NE(url.find("&port=" + std::to_string(lanPort) + "&"), std::string::npos) << url;
    const auto codeAt = url.find("code=") + 5;
    const std::string code = url.substr(codeAt, 6);

    const auto root = readBytes(data / "tls" / "root-cert.der");
    WireClient https(lanPort, &root);
    token = pair(https, phone, "phone-1", code);
    Json opened = openSession(https, phone, "phone-1", token);
    ASSERT_TRUE(opened.is_object());
    pin = opened.at("tls_pin_sha256");
    WireClient events(lanPort, &root);
    ASSERT_TRUE(events.upgrade("/v1/qmz/events", {{"x-session-id", opened.at("session_id").get<std::string>()}}));
    EXPECT_EQ(events.readFrame().opcode, 1);

    host.signal(SIGTERM);
    EXPECT_EQ(host.awaitExit(), 0) << host.errors();
    EXPECT_NE(host.output().find("[Host] stopped"), std::string::npos);
    EXPECT_EQ(events.readFrame().closeCode(), std::optional<std::uint16_t>(1001)) << "sockets are closed on stop";
  }

  HostProcess again(folder.path(), arguments(), "second");
  ASSERT_TRUE(again.awaitOutput("[Host] running")) << again.errors();
  EXPECT_EQ(testing::readFile(data / "ai_token"), localToken);
  const auto root = readBytes(data / "tls" / "root-cert.der");
  WireClient https(lanPort, &root);
  Json reopened = openSession(https, phone, "phone-1", token);  // the device is still paired
  ASSERT_TRUE(reopened.is_object());
  EXPECT_EQ(reopened.at("tls_pin_sha256"), pin) << "the certificate is reused";
  again.signal(SIGINT);
  EXPECT_EQ(again.awaitExit(), 0);
}

/// The soft "Max open files" of a running process, 0 when unreadable.
std::uint64_t softFileLimitOf(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::uint64_t soft = 0;
    fields >> soft;
    return soft;
  }
  return 0;
}

// Each server caps its connections at a few hundred; the usual soft limit of
// 1024 descriptors is too close to both caps together. Both ways of running
// the program raise it toward the hard limit.
TEST_F(HostProgramTest, BothProgramModesRaiseTheDescriptorLimit) {
  QMZ_REQUIRE_DESKTOP();
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 1024) {
    GTEST_SKIP() << "the hard descriptor limit is " << limit.rlim_max << ": there is nothing to raise";
  }
  for (const bool headless : {true, false}) {
    SCOPED_TRACE(headless ? "headless" : "with the tray");
    auto args = arguments();
    if (!headless) args.erase(args.begin());  // no --headless
    HostProcess host(folder.path(), args, headless ? "headless" : "desktop",
                     {.environment = trayOnDesktop(), .softFileLimit = 1024});
    ASSERT_TRUE(host.awaitOutput("[Pairing] routes=")) << host.errors();
    EXPECT_GT(softFileLimitOf(host.pid()), 1024u);
    host.signal(SIGTERM);
    host.awaitExit();
  }
}

// An update's swap keeps a new release only once it says that it serves: the
// program creates the file named in QMZ_SWAP_STARTED_FILE when both servers
// listen (with the tray, once the tray program runs), and never after a
// start that failed.
TEST_F(HostProgramTest, TheProgramSaysThatItServesOnlyOnceBothServersListen) {
  QMZ_REQUIRE_DESKTOP();
  for (const bool headless : {true, false}) {
    for (const bool portTaken : {false, true}) {
      const std::string name = std::string(headless ? "headless" : "tray") + (portTaken ? "-failing" : "");
      SCOPED_TRACE(name);
      const auto notice = folder.path() / ("started-" + name);
      int blocker = -1;
      if (portTaken) {
        blocker = takenPort(aiPort);
        ASSERT_GE(blocker, 0);
      } else {
        aiPort = freePort();
      }
      auto args = arguments();
      if (!headless) args.erase(args.begin());  // no --headless
      auto environment = trayOnDesktop();
      environment.push_back("QMZ_SWAP_STARTED_FILE=" + notice.string());
      HostProcess host(folder.path(), args, name, {.environment = environment, .softFileLimit = std::nullopt});
      if (!portTaken) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!std::filesystem::exists(notice) && !host.exited() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(std::filesystem::exists(notice)) << host.output() << host.errors();
        EXPECT_TRUE(canConnect(lanPort));
        EXPECT_TRUE(canConnect(aiPort));
      } else if (headless) {
        EXPECT_EQ(host.awaitExit(60s), 1) << host.errors();
      } else {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (host.errors().find("ZiziZuv failed") == std::string::npos && !host.exited() &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(10ms);
        }
        ASSERT_NE(host.errors().find("ZiziZuv failed"), std::string::npos) << host.errors();
      }
      if (!host.exited()) {
        host.signal(SIGTERM);
        EXPECT_EQ(host.awaitExit(60s), 0) << host.errors();
      }
      EXPECT_EQ(std::filesystem::exists(notice), !portTaken);
      if (blocker >= 0) ::close(blocker);
    }
  }
}

// Each host rewrites the paired-device file whole from its own memory, so a
// second one on the same folder would make devices paired through the first
// vanish. It is refused at once in both modes; a second launch of the tray
// program still only brings the running one's window back.
TEST_F(HostProgramTest, OneHostPerDataFolder) {
  QMZ_REQUIRE_DESKTOP();
  const auto data = folder.path() / "data";
  const std::vector<std::string> desktop = trayOnDesktop();
  auto otherPorts = [&] {
    return std::vector<std::string>{"--lan-port", std::to_string(freePort()), "--ai-port",
                                    std::to_string(freePort()),  "--data-dir", data.string()};
  };
  {
    HostProcess first(folder.path(), arguments(), "first");
    ASSERT_TRUE(first.awaitOutput("[Host] running")) << first.errors();
    const std::string refusal =
        "ZiziZuv failed: the data folder " + data.string() + " is in use by another host (process " +
        std::to_string(first.pid()) + ")\n";
    for (const bool headless : {true, false}) {
      SCOPED_TRACE(headless ? "headless" : "with the tray");
      auto args = otherPorts();
      if (headless) args.insert(args.begin(), "--headless");
      HostProcess second(folder.path(), args, headless ? "second-headless" : "second-desktop",
                         {.environment = headless ? std::vector<std::string>{} : desktop, .softFileLimit = std::nullopt});
      EXPECT_EQ(second.awaitExit(), 1) << second.errors();
      EXPECT_NE(second.errors().find(refusal), std::string::npos) << second.errors();
      EXPECT_EQ(second.output().find("[Pairing] routes="), std::string::npos) << "it started nothing";
    }
    // The first host goes on undisturbed.
    WireClient http(aiPort);
    const std::string localToken = testing::readFile(data / "ai_token");
    EXPECT_EQ(http.request("GET", "/v1/qmz/pair/url", {{"x-qmz-local-token", localToken}}).status, 200);
    first.signal(SIGTERM);
    EXPECT_EQ(first.awaitExit(), 0) << first.errors();
  }

  auto args = arguments();
  args.erase(args.begin());  // no --headless
  HostProcess tray(folder.path(), args, "tray", {.environment = desktop, .softFileLimit = std::nullopt});
  ASSERT_TRUE(tray.awaitOutput("[Pairing] routes=")) << tray.errors();
  HostProcess again(folder.path(), otherPorts(), "tray-again", {.environment = desktop, .softFileLimit = std::nullopt});
  EXPECT_EQ(again.awaitExit(), 0) << again.errors();
  EXPECT_EQ(again.errors().find("in use by another host"), std::string::npos) << again.errors();
  EXPECT_FALSE(tray.exited());
  tray.signal(SIGTERM);
  EXPECT_EQ(tray.awaitExit(), 0) << tray.errors();
}

TEST_F(HostProgramTest, AStartThatFailsSaysWhyAndExitsNonZero) {
  const int blocker = takenPort(aiPort);
  ASSERT_GE(blocker, 0);

  HostProcess host(folder.path(), arguments(), "failing");
  EXPECT_EQ(host.awaitExit(), 1);
  EXPECT_TRUE(host.errors().starts_with("ZiziZuv failed: ") || host.errors().find("\nZiziZuv failed: ") != std::string::npos)
      << host.errors();
  ::close(blocker);
}

// A DISPLAY naming no reachable X server would end the toolkit at start;
// the program says so in one line and serves without the tray.
TEST_F(HostProgramTest, ADisplayThatCannotBeOpenedRunsTheHostHeadless) {
  auto args = arguments();
  args.erase(args.begin());  // no --headless
  HostProcess host(folder.path(), args, "no-display", {.environment = {"DISPLAY=:1999"}, .softFileLimit = std::nullopt});
  ASSERT_TRUE(host.awaitOutput("[Host] running")) << host.output() << host.errors();
  EXPECT_NE(host.errors().find("[Host] cannot open the X display :1999; running headless\n"), std::string::npos)
      << host.errors();
  host.signal(SIGTERM);
  EXPECT_EQ(host.awaitExit(), 0) << host.errors();
}

// The host is an X11 program. Without an X display the toolkit would end
// the process inside itself (status 134): in a Wayland session without X,
// with xcb asked for outright, with any other platform named. The program
// says why in one line and serves without the tray.
TEST_F(HostProgramTest, NoXDisplayRunsTheHostHeadlessInsteadOfAborting) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a Wayland session", {"WAYLAND_DISPLAY=wayland-0"}},
      {"a Wayland session asking for Wayland first", {"WAYLAND_DISPLAY=wayland-0", "QT_QPA_PLATFORM=wayland;xcb"}},
      {"Wayland asked for", {"QT_QPA_PLATFORM=wayland"}},
      {"xcb asked for", {"QT_QPA_PLATFORM=xcb"}},
      {"offscreen asked for", {"QT_QPA_PLATFORM=offscreen"}},
  };
  for (const auto& [name, settings] : cases) {
    SCOPED_TRACE(name);
    auto args = arguments();
    args.erase(args.begin());  // no --headless
    HostProcess host(folder.path(), args, "no-x", {.environment = settings, .softFileLimit = std::nullopt});
    ASSERT_TRUE(host.awaitOutput("[Host] running")) << host.output() << host.errors();
    EXPECT_NE(host.errors().find("[Host] no X display is set (DISPLAY is empty); running headless\n"),
              std::string::npos)
        << host.errors();
    host.signal(SIGTERM);
    EXPECT_EQ(host.awaitExit(), 0) << host.errors();
    EXPECT_NE(host.output().find("[Host] stopped\n"), std::string::npos) << host.output();
  }
}

// With an X display the tray and the windows are drawn there, whatever
// toolkit platform a Wayland session names.
TEST_F(HostProgramTest, WithAnXDisplayTheWindowsGoThereWhateverPlatformIsNamed) {
  QMZ_REQUIRE_DESKTOP();
  for (const std::string platform : {"wayland;xcb", "wayland", "offscreen"}) {
    SCOPED_TRACE(platform);
    auto args = arguments();
    args.erase(args.begin());  // no --headless
    auto environment = trayOnDesktop();
    environment.insert(environment.end(), {"WAYLAND_DISPLAY=wayland-0", "QT_QPA_PLATFORM=" + platform});
    HostProcess host(folder.path(), args, "platform-named",
                     {.environment = environment, .softFileLimit = std::nullopt});
    ASSERT_TRUE(host.awaitOutput("[Pairing] routes=")) << host.output() << host.errors();
    // The main window opens at start, on the X display.
    bool shown = false;
    for (int i = 0; i < 600 && !shown && !host.exited(); ++i) {
      shown = !runTool("/usr/bin/xdotool", {"search", "--name", "^Quillmere$"}).standardOutput.empty();
      if (!shown) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(shown) << "no main window on " << VirtualDesktop::displayName() << "\n" << host.errors();
    EXPECT_EQ(host.errors().find("running headless"), std::string::npos) << host.errors();
    host.signal(SIGTERM);
    EXPECT_EQ(host.awaitExit(), 0) << host.errors();
    // Gone with the program before the next one looks.
    for (int i = 0; i < 600 && shown; ++i) {
      shown = !runTool("/usr/bin/xdotool", {"search", "--name", "^Quillmere$"}).standardOutput.empty();
      if (shown) std::this_thread::sleep_for(100ms);
    }
  }
}

/// An X display on a loopback TCP port that holds every client until
/// released, then passes each one through to a real X server: a display as
/// slow to answer as one on a loaded machine, for as long as a test wants.
class HeldDisplay {
 public:
  explicit HeldDisplay(std::filesystem::path server) : server_(std::move(server)) {
    for (int number = 60; number < 200 && listener_ < 0; ++number) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(6000 + number));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 8) == 0) {
        listener_ = fd;
        name_ = "127.0.0.1:" + std::to_string(number);
      } else {
        ::close(fd);
      }
    }
    if (listener_ >= 0) acceptor_ = std::thread([this] { acceptClients(); });
  }
  ~HeldDisplay() {
    stopping_ = true;
    release();
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& pump : pumps_) pump.join();
    if (listener_ >= 0) ::close(listener_);
  }

  /// "127.0.0.1:N", empty when no port was free.
  const std::string& name() const { return name_; }
  /// Waits until a client has connected.
  bool awaitClient(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return clients_ > 0; });
  }
  /// From now on every client, held or new, talks to the real server.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  void acceptClients() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0 || stopping_) {
        if (client >= 0) ::close(client);
        return;
      }
      {
        std::lock_guard lock(mutex_);
        ++clients_;
      }
      changed_.notify_all();
      pumps_.emplace_back([this, client] { pass(client); });
    }
  }
  void pass(int client) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return released_; });
    }
    const int upstream = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", server_.c_str());
    if (stopping_ || ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(upstream);
      ::close(client);
      return;
    }
    pollfd ends[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buffer[16384];
    while (!stopping_) {
      if (::poll(ends, 2, 100) < 0) break;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if ((ends[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = ::read(ends[i].fd, buffer, sizeof buffer);
        open = got > 0 && ::send(ends[1 - i].fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) == got;
      }
      if (!open) break;
    }
    ::close(upstream);
    ::close(client);
  }

  std::filesystem::path server_;
  int listener_ = -1;
  std::string name_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  int clients_ = 0;        // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // touched by the acceptor only, joined after it
};

/// Whether `signal` waits, blocked, for the process.
bool signalPending(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    for (const char* field : {"ShdPnd:", "SigPnd:"}) {
      if (!line.starts_with(field)) continue;
      const unsigned long long mask = std::stoull(line.substr(std::string(field).size()), nullptr, 16);
      if ((mask >> (signal - 1)) & 1ULL) return true;
    }
  }
  return false;
}

// A SIGTERM while a tray start is still on its way, held by an X server
// that takes its connection and answers nothing (not a stopped process: the
// program finds out by waiting for an answer), is acted on at once: the
// program gives up on that server and stops in order with status 0, never
// ended by the signal midway and never going on headless.
TEST_F(HostProgramTest, AStopEarlyInATrayStartIsOrderly) {
  QMZ_REQUIRE_DESKTOP();
  const std::string display = testing::VirtualDesktop::displayName();
  HeldDisplay held("/tmp/.X11-unix/X" + display.substr(display.find(':') + 1));
  if (held.name().empty()) GTEST_SKIP() << "no loopback port from 6060 to 6199 is free for a held display";
  const auto runtimeFolder = folder.path() / "run";
  std::filesystem::create_directories(runtimeFolder);
  std::filesystem::permissions(runtimeFolder, std::filesystem::perms::owner_all);
  auto args = arguments();
  args.erase(args.begin());  // no --headless
  HostProcess host(folder.path(), args, "early-stop",
                   {.environment = {"DISPLAY=" + held.name(), "QT_QPA_PLATFORM=xcb",
                                    "XDG_RUNTIME_DIR=" + runtimeFolder.string()},
                    .softFileLimit = std::nullopt});
  ASSERT_TRUE(held.awaitClient(std::chrono::seconds(30))) << "the program never reached its display";
  host.signal(SIGTERM);
  const int status = host.awaitExit(std::chrono::seconds(30));
  held.release();
  if (status == -1) host.awaitExit();
  EXPECT_EQ(status, 0) << "not ended while its display held the start\n" << host.errors();
  EXPECT_NE(host.output().find("[Host] stopped\n"), std::string::npos) << host.output() << host.errors();
  EXPECT_EQ(host.errors().find("running headless"), std::string::npos) << host.errors();
}

// A stop while the start waits on something other than X (here its paired
// devices file, a pipe nobody writes, standing in for a huge file) gives up
// on the start after a moment, naming what it waited on, in both modes.
TEST_F(HostProgramTest, AStopGivesUpOnAStartThatStillWaitsNamingWhatItWaitedOn) {
  QMZ_REQUIRE_DESKTOP();
  for (const bool headless : {true, false}) {
    SCOPED_TRACE(headless ? "headless" : "with the tray");
    const auto data = folder.path() / "data";
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    std::filesystem::permissions(data, std::filesystem::perms::owner_all);
    const auto devices = data / "paired-devices.json";
    ASSERT_EQ(::mkfifo(devices.c_str(), 0600), 0);
    auto args = arguments();
    if (!headless) args.erase(args.begin());  // no --headless
    HostProcess host(folder.path(), args, headless ? "held-headless" : "held-tray",
                     {.environment = trayOnDesktop(), .softFileLimit = std::nullopt});
    // Waits until the start opens the file (one of its threads waits there
    // for a writer).
    bool reading = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!reading && !host.exited() && std::chrono::steady_clock::now() < deadline) {
      const std::string tasks = "/proc/" + std::to_string(host.pid()) + "/task";
      std::error_code error;
      for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream wchan(task.path() / "wchan");
        std::string where;
        std::getline(wchan, where);
        if (where == "wait_for_partner") reading = true;  // opening a pipe for a writer
      }
      if (!reading) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(reading) << "the start never reached the paired devices\n" << host.errors();
    host.signal(SIGTERM);
    const int status = host.awaitExit(std::chrono::seconds(30));
    if (status == -1) {
      // Lets the start go on, so that the program can end.
      const int writer = ::open(devices.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      host.awaitExit(std::chrono::seconds(60));
      FAIL() << "still running 30 s after the stop signal\n" << host.output() << host.errors();
    }
    EXPECT_EQ(status, 0) << host.errors();
    EXPECT_NE(host.errors().find("[Host] stopped while starting: gave up waiting on the paired devices"),
              std::string::npos)
        << host.errors();
    EXPECT_NE(host.output().find("[Host] stopped\n"), std::string::npos) << host.output();
  }
}

// A stop asked for while the dynamic loader is still mapping the program's
// libraries (hundreds of them: on a loaded machine the first second or so
// after the start), before any code of the program has run, waits until the
// program can act on it; then both modes stop in order.
TEST_F(HostProgramTest, AStopWhileTheLibrariesAreStillLoadingIsOrderly) {
  QMZ_REQUIRE_DESKTOP();
  for (const bool headless : {true, false}) {
    SCOPED_TRACE(headless ? "headless" : "with the tray");
    const auto gate = folder.path() / (headless ? "gate-headless" : "gate-tray");
    const auto here = std::filesystem::path(gate.string() + ".here");
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    auto args = arguments();
    if (!headless) args.erase(args.begin());  // no --headless
    auto environment = trayOnDesktop();
    environment.push_back(std::string("LD_AUDIT=") + QMZ_LOADER_GATE_LIBRARY);
    environment.push_back("QMZ_TEST_LOADER_GATE=" + gate.string());
    HostProcess host(folder.path(), args, headless ? "loading-headless" : "loading-tray",
                     {.environment = environment, .softFileLimit = std::nullopt});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(here) && !host.exited() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(here)) << "the program never reached the loader\n" << host.errors();
    host.signal(SIGTERM);
    while (!host.exited() && !signalPending(host.pid(), SIGTERM) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Lets the loader go on (once it waits on the gate).
    while (!host.exited() && std::chrono::steady_clock::now() < deadline) {
      const int opened = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (opened >= 0) {
        ::close(opened);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(host.awaitExit(std::chrono::seconds(60)), 0) << host.errors();
    EXPECT_NE(host.output().find("[Host] stopped\n"), std::string::npos) << host.output() << host.errors();
  }
}

TEST(HostProgramArguments, OptionsHelpVersionAndMistakes) {
  std::ostringstream out;
  std::ostringstream err;
  auto parsed = parseHostProgramArguments({"--lan-port", "5000", "--ai-port=5001", "--data-dir", "/tmp/x"}, out, err);
  ASSERT_TRUE(std::holds_alternative<HostProgramOptions>(parsed));
  const auto& options = std::get<HostProgramOptions>(parsed);
  const AppEnvironment env = options.environment();
  EXPECT_EQ(env.lanHost(), "0.0.0.0");
  EXPECT_EQ(env.lanPort(), 5000);
  EXPECT_EQ(env.aiHost(), "127.0.0.1");
  EXPECT_EQ(env.aiPort(), 5001);
  EXPECT_EQ(env.logDirectory(), std::filesystem::path("/tmp/x/logs"));

  auto defaults = std::get<HostProgramOptions>(parseHostProgramArguments({}, out, err));
  EXPECT_EQ(defaults.environment().lanPort(), 47910);
  EXPECT_EQ(defaults.environment().aiPort(), 47911);
  EXPECT_EQ(defaults.environment().logDirectory(), AppEnvironment::defaultLogDirectory());

  EXPECT_EQ(std::get<int>(parseHostProgramArguments({"--help"}, out, err)), 0);
  EXPECT_NE(out.str().find("--data-dir"), std::string::npos);
  for (const auto& wrong : std::vector<std::vector<std::string>>{
           {"--lan-port"}, {"--lan-port", "70000"}, {"--ai-port", "12a"}, {"--data-dir="}, {"--frobnicate"},
           // The device port goes into pairing links and the advertisement, so
           // it must be known before the server binds: 0 is refused.
           {"--lan-port", "0"}, {"--ai-port=0"}}) {
    EXPECT_EQ(std::get<int>(parseHostProgramArguments(wrong, out, err)), 2) << wrong[0];
  }
}

}  // namespace
}  // namespace qmz
