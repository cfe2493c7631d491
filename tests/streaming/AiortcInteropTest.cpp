// The host peer against an independent WebRTC implementation (aiortc, in a
// child process) acting as the phone, on 127.0.0.1 only.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "capture/FakeScreenGrabber.hpp"
#include "protocol/Json.hpp"
#include "streaming/LoopbackPeerServices.hpp"
#include "streaming/StreamingTestSupport.hpp"
#include "support/ChildProgram.hpp"
#include "streaming/LoopbackNamespace.hpp"
#include "streaming/WebRTCPeer.hpp"

namespace qmz {
namespace {

constexpr const char* python = "/usr/bin/python3";

TEST(AiortcInteropTest, IndependentPeerDecodesTheH264TrackAndGetsItsPong) {
  if (access(python, X_OK) != 0 || std::system("/usr/bin/python3 -c 'import aiortc' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-aiortc is not installed";
  }
  // The Python peer gathers on loopback only, but keep it from seeing a real
  // interface at all.
  if (auto why = testing::enterLoopbackOnlyNamespace(); !why.empty()) GTEST_SKIP() << why;
  const char* sourceDir = std::getenv("QMZ_SOURCE_DIR");
  ASSERT_NE(sourceDir, nullptr);
  auto script = std::filesystem::path(sourceDir) / "tests/streaming/aiortc_device.py";

  auto displays = testing::oneDisplay(640, 360);
  WebRTCPeerServices services =
      testing::loopbackPeerServices(displays, [] { return std::make_unique<FakeScreenGrabber>(); });

  // Python and aiortc alone can take tens of seconds to load on a busy
  // machine: the deadlines only catch a device that hangs.
  testing::ChildProgram device({python, script.string(), "10"}, {.input = true, .endSignal = SIGTERM});
  auto offerLine = device.readLine(std::chrono::seconds(120));
  ASSERT_TRUE(offerLine) << "no offer from the aiortc device";
  auto offer = parseJson(*offerLine);

  auto peer = WebRTCPeer::create(services, std::nullopt, PreferredRoute::lan);
  std::string answer = peer->answer(offer.at("sdp").get<std::string>());
  EXPECT_NE(answer.find("H264/90000"), std::string::npos);
  EXPECT_EQ(answer.find("VP8/90000"), std::string::npos);
  Json reply = Json::object();
  reply["sdp"] = answer;
  reply["type"] = "answer";
  EXPECT_TRUE(device.writeLine(reply.dump()));

  auto resultLine = device.readLine(std::chrono::seconds(150));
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
