// A real browser's WebRTC stack as the phone: headless Chromium loads a page
// from a loopback server, offers, and gets the host's non-trickle answer.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "capture/FakeScreenGrabber.hpp"
#include "http/HttpServer.hpp"
#include "http/Router.hpp"
#include "protocol/Json.hpp"
#include "support/ChildProgram.hpp"
#include "streaming/LoopbackNamespace.hpp"
#include "streaming/LoopbackPeerServices.hpp"
#include "streaming/StreamingTestSupport.hpp"
#include "streaming/WebRTCSessionManager.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;

// A fixed path; the test skips when it is not executable there.
constexpr const char* chromium = "/usr/bin/chromium";

// Reads the whole file as text. A file that cannot be opened yields an empty string, not an error.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(BrowserDeviceTest, ChromiumDecodesTheStreamAndItsPingsAreAnswered) {
  if (access(chromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  // Never let the browser see a real interface: nothing it gathers or
  // announces may leave the machine.
  if (auto why = testing::enterLoopbackOnlyNamespace(); !why.empty()) GTEST_SKIP() << why;
  const char* sourceDir = std::getenv("QMZ_SOURCE_DIR");
  ASSERT_NE(sourceDir, nullptr);
  // The page comes from the source tree, so QMZ_SOURCE_DIR must be set.
  std::string page = readFile(std::filesystem::path(sourceDir) / "tests/streaming/browser_device.html");

  auto displays = testing::oneDisplay(1280, 720);
  WebRTCPeerServices services =
      testing::loopbackPeerServices(displays, [] { return std::make_unique<FakeScreenGrabber>(); });
  // The manager answers offers using loopback services and a fake grabber on a 1280×720 display.
  WebRTCSessionManager manager(services);

  // The page posts its result to /result, handled on a server thread. The mutex and condition
  // variable hand that Json to the waiting test.
  std::mutex mutex;
  std::condition_variable reported;
  std::optional<Json> result;
  Router router;
  router.get("/", [&](const Request&) { return Response(HttpStatus::ok, "text/html; charset=utf-8", page); });
  router.post("/offer", [&](const Request& request) {
    auto offer = request.decodeBody<WebRTCOfferRequest>();
    // The browser's offer goes to the manager, and the manager's response becomes the HTTP reply
    // that carries the host's answer.
    return manager.applyOffer(offer, PreferredRoute::lan, testing::lastingSession());
  });
  router.post("/result", [&](const Request& request) {
    std::lock_guard lock(mutex);
    result = parseJson(request.body());
    reported.notify_all();
    return HttpStatus::ok;
  });
  HttpServerOptions options;  // 127.0.0.1, a free port, plain HTTP
  HttpServer server(options, std::move(router));
  server.start();

  // A profile folder named after the process id, so parallel runs do not share browser state. It
  // is removed once the browser has ended.
  auto profile = std::filesystem::temp_directory_path() / ("qmz-chromium-" + std::to_string(getpid()));
  std::filesystem::create_directories(profile);
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  {
    testing::ChildProgram browser({chromium, "--headless=new", "--no-sandbox", "--disable-gpu",
                                   "--user-data-dir=" + profile.string(), "--no-first-run",
                                   "--no-default-browser-check", "--disable-background-networking",
                                   "--disable-component-update", "--disable-sync", "--disable-domain-reliability",
                                   "--no-pings", "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
                                   "--allow-loopback-in-peer-connection",
                                   "--disable-features=WebRtcHideLocalIpsWithMdns",
                                   "--autoplay-policy=no-user-gesture-required", "--log-level=3", url},
                                  {.endSignal = SIGTERM});
    // A browser may take half a minute to start on a busy machine, and the
    // page then waits up to a minute for its frames.
    std::unique_lock lock(mutex);
    // The wait ends as soon as a result arrives. Leaving the block ends the browser before the
    // server stops.
    reported.wait_for(lock, 200s, [&] { return result.has_value(); });
  }
  server.stop();
  std::filesystem::remove_all(profile);

  ASSERT_TRUE(result) << "the browser reported nothing";
  ASSERT_FALSE(result->contains("error")) << result->dump();
  // Each check prints the whole result, so a failure shows everything the page reported.
  EXPECT_GE(result->at("frames").get<int>(), 10) << result->dump();
  EXPECT_GE(result->at("pongs").at("control").get<int>(), 1) << result->dump();
  EXPECT_GE(result->at("pongs").at("pointer").get<int>(), 1) << result->dump();
  EXPECT_NE(result->at("codec").get<std::string>().find("video/H264"), std::string::npos) << result->dump();
  EXPECT_NE(result->at("codec").get<std::string>().find("profile-level-id=42e01f"), std::string::npos);
  EXPECT_EQ(manager.currentPeer()->currentPreset(), QualityPreset::lite) << "the text JSON message was read";
}

}  // namespace
}  // namespace qmz
