// The device's WebRTC routes over the real session manager (fake library).

#include <gtest/gtest.h>

#include "api/ApiTestSupport.hpp"
#include "streaming/PeerTestSupport.hpp"
#include "streaming/WebRTCSessionManager.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;

class SessionManagerRouteTest : public testing::FakePeerFixture {};

TEST_F(SessionManagerRouteTest, ASecondConcurrentOfferIsAnswered409) {
  testing::ApiHarness h;
  auto manager = std::make_shared<WebRTCSessionManager>(services());
  HostServices hostServices = h.services();
  hostServices.rtc = manager;
  Router lan;
  ApiServers::registerLanRoutes(lan, hostServices, h.probes());
  auto session = h.hostState->openSession(3600, "192.168.1.50");
  auto post = [&](const std::string& path, const std::string& body) {
    return testing::call(lan, "POST", path,
                         {{"Content-Type", "application/json"}, {"x-session-id", session.id.string()}}, body);
  };

  // The first offer waits for its ICE time on the manual clock.
  auto first = std::async(std::launch::async, [&] { return post("/v1/webrtc/offer", R"({"sdp":"v=0","type":"offer"})"); });
  // Two timers once the answer waits: the connect time-out and the ICE wait.
  while (scheduler->pendingCount() < 2) std::this_thread::yield();
  Response second = post("/v1/webrtc/offer", R"({"sdp":"v=0","type":"offer"})");
  EXPECT_EQ(code(second.status()), 409);
  EXPECT_EQ(testing::reasonOf(second), "webrtc offer is already being processed");

  ::testing::internal::CaptureStderr();
  scheduler->advance(400ms);
  Response answered = first.get();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code(answered.status()), 200) << answered.body();
  EXPECT_EQ(Json::parse(answered.body()).at("type"), "answer");
  EXPECT_EQ(engine->connections.size(), 1u);
}

}  // namespace
}  // namespace qmz
