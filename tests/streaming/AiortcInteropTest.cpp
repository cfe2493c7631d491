// The host peer against an independent WebRTC implementation (aiortc, in a
// child process) acting as the phone, on 127.0.0.1 only.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/TimerScheduler.hpp"
#include "capture/FakeScreenGrabber.hpp"
#include "protocol/Json.hpp"
#include "streaming/ScreenVideoCapturer.hpp"
#include "streaming/StreamingTestSupport.hpp"
#include "streaming/WebRTCPeer.hpp"

namespace qmz {
namespace {

constexpr const char* python = "/usr/bin/python3";

// A child process with its standard input and output on pipes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]), close(in[1]), close(out[0]), close(out[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    close(stdin_);
    close(stdout_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  void writeLine(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  /// One line of output, or nothing when none came within `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{stdout_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
};

TEST(AiortcInteropTest, IndependentPeerDecodesTheH264TrackAndGetsItsPong) {
  if (access(python, X_OK) != 0 || std::system("/usr/bin/python3 -c 'import aiortc' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-aiortc is not installed";
  }
  const char* sourceDir = std::getenv("QMZ_SOURCE_DIR");
  ASSERT_NE(sourceDir, nullptr);
  auto script = std::filesystem::path(sourceDir) / "tests/streaming/aiortc_device.py";

  auto displays = testing::oneDisplay(640, 360);
  WebRTCPeerServices services;
  services.engine = makeWebRtcEngine({.loopbackOnly = true});
  services.displayManager = displays;
  services.capturerFactory =
      ScreenVideoCapturer::factory(displays, [] { return std::make_unique<FakeScreenGrabber>(); });
  services.scheduler = std::make_shared<TimerScheduler>("test.timer");
  services.clock = testing::systemClock();
  services.transportConfiguration = [] { return RtcTransportConfiguration{}; };

  Child device({python, script.string(), "10"});
  auto offerLine = device.readLine(std::chrono::seconds(20));
  ASSERT_TRUE(offerLine) << "no offer from the aiortc device";
  auto offer = parseJson(*offerLine);

  auto peer = WebRTCPeer::create(services, std::nullopt, PreferredRoute::lan);
  std::string answer = peer->answer(offer.at("sdp").get<std::string>());
  EXPECT_NE(answer.find("H264/90000"), std::string::npos);
  EXPECT_EQ(answer.find("VP8/90000"), std::string::npos);
  Json reply = Json::object();
  reply["sdp"] = answer;
  reply["type"] = "answer";
  device.writeLine(reply.dump());

  auto resultLine = device.readLine(std::chrono::seconds(30));
  ASSERT_TRUE(resultLine) << "the aiortc device decoded no frames";
  auto result = parseJson(*resultLine);
  EXPECT_EQ(result.at("frames").get<int>(), 10);
  EXPECT_EQ(result.at("size").at(0).get<int>(), 640);
  EXPECT_EQ(result.at("size").at(1).get<int>(), 360);
  EXPECT_EQ(result.at("pong").at(0).get<int>(), 2);
  peer->close();
}

}  // namespace
}  // namespace qmz
