// A real snapshot through the device server: TLS on loopback, an open
// session, the X11 capture services on a private two-monitor desktop, and the
// JPEG and its geometry headers as the phone receives them.

#include <gtest/gtest.h>

#include "api/ApiTestSupport.hpp"
#include "api/WireClient.hpp"
#include "capture/JpegTestSupport.hpp"
#include "capture/X11Capture.hpp"
#include "capture/X11DisplayManager.hpp"
#include "capture/XTestScene.hpp"
#include "support/VirtualDesktop.hpp"
#include "tls/TLSManager.hpp"

namespace qmz {
namespace {

using testing::decodeJpeg;
using testing::near;
using testing::WireClient;
using testing::WireResponse;

// Runs the LAN HTTPS server on loopback with the X11 capture engine and display manager put into
// the host services, and opens a session whose id each request sends as x-session-id. Port 0 is
// passed, and fetch connects to whatever lan->port() reports.
class SnapshotOverHttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Needs a virtual desktop with two monitors.
    QMZ_REQUIRE_DESKTOP({.twoMonitors = true});
    scene = std::make_unique<testing::XScene>();
    displays = std::make_shared<X11DisplayManager>();
    engine = makeX11CaptureEngine(displays);
    engine->prewarm();

    // TLS material lives under the harness folder, and each client trusts only its root
    // certificate.
    material = TLSManager(h.folder.path() / "tls").loadOrCreate({});
    HostServices services = h.services();
    services.capture = engine;
    services.displayManager = displays;
    AppEnvironment env("127.0.0.1", 0, "127.0.0.1", 0, h.folder.path() / "logs");
    lan = ApiServers::makeLanApp(env, services,
                                 TlsServerContext::fromDer(material.certificateChainDER(), material.privateKeyDER),
                                 h.probes());
    lan->start();
    session = h.hostState->openSession(600, "127.0.0.1").id.string();
  }
  void TearDown() override {
    // SetUp can return before creating the server, so lan may be null.
    if (lan) lan->stop();
  }

  WireResponse fetch(const std::string& query) {
    // Each fetch opens a new client and sends the session id with the snapshot request.
    WireClient https(lan->port(), &material.rootCertificateDER);
    return https.request("GET", "/v1/session/snapshot.jpg" + query, {{"x-session-id", session}});
  }

  testing::ApiHarness h;
  std::unique_ptr<testing::XScene> scene;
  std::shared_ptr<X11DisplayManager> displays;
  std::shared_ptr<CaptureEngine> engine;
  TLSMaterial material;
  std::unique_ptr<HttpServer> lan;
  std::string session;
};

TEST_F(SnapshotOverHttpsTest, TheMainDisplayAndAWindowOnTheOtherDisplay) {
  // A window covering the whole desktop is lowered behind the others as a background.
  scene->lower(scene->window({0, 0, 1920, 1080}, 0x000080, false));

  // The main display reports 960x1080, so width 480 halves it and the height becomes 1080/2 = 540.
  const WireResponse display = fetch("?width=480&quality=70");
  ASSERT_EQ(display.status, 200) << display.body;
  EXPECT_EQ(display.header("content-type"), "image/jpeg");
  auto image = decodeJpeg(std::vector<std::uint8_t>(display.body.begin(), display.body.end()));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 480);
  EXPECT_EQ(image->height, 540);
  EXPECT_EQ(display.header("x-width"), "480");
  EXPECT_EQ(display.header("x-height"), "540");
  EXPECT_EQ(display.header("x-display-origin-x"), "0");
  EXPECT_EQ(display.header("x-display-width"), "960");
  EXPECT_EQ(display.header("x-display-height"), "1080");
  EXPECT_EQ(display.header("x-display-scale"), "1.0");
  EXPECT_FALSE(display.header("x-window-width"));

  // A window on the right monitor, followed by the stream's capture target.
  const Window window = scene->window({1200, 300, 400, 250}, 0x00C000);
  const DesktopRect frame = scene->geometry(window);
  {
    // Under the mutex, a connected peer is marked and the stream's target is set to the window;
    // the snapshot follows that target.
    std::lock_guard lock(h.rtc->mutex);
    h.rtc->hasPeer = true;
    h.rtc->target = CaptureTarget::window(static_cast<std::uint32_t>(window));
  }
  // The fake window-bounds source is given the window's frame so geometry can be reported.
  h.windowBounds->windows[static_cast<std::uint32_t>(window)] = frame;
  const WireResponse shot = fetch("?width=200");
  ASSERT_EQ(shot.status, 200) << shot.body;
  auto windowImage = decodeJpeg(std::vector<std::uint8_t>(shot.body.begin(), shot.body.end()));
  ASSERT_TRUE(windowImage);
  EXPECT_EQ(windowImage->width, 200);
  // 250*200/400 = 125.
  EXPECT_EQ(windowImage->height, 125);
  EXPECT_TRUE(near(windowImage->rgb(100, 60), 0x00C000));
  EXPECT_EQ(shot.header("x-window-origin-x"), std::to_string(static_cast<int>(frame.x)));
  EXPECT_EQ(shot.header("x-window-origin-y"), std::to_string(static_cast<int>(frame.y)));
  EXPECT_EQ(shot.header("x-window-width"), "400");
  EXPECT_EQ(shot.header("x-window-height"), "250");
  // x 1200 lies on the right monitor, which starts at 960.
  EXPECT_EQ(shot.header("x-display-origin-x"), "960") << "the display that shows the window";
}

}  // namespace
}  // namespace qmz
