/*
 * Tests the snapshot pipeline: output sizing and JPEG quality clamping, the arrow cursor overlay,
 * and an engine that grabs a display or a window through a fake grabber, scales and encodes the
 * result, and fills in geometry metadata. The fixture provides two monitors, one window, a factory
 * that hands out its single grabber and counts calls, a warm-up counter and a manual clock. Tests
 * decode each JPEG to check its size and colour. The engine is also driven from several threads at
 * once and with a grabber factory that always throws.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "capture/CursorOverlay.hpp"
#include "capture/FakeMonitorSource.hpp"
#include "capture/FakeScreenGrabber.hpp"
#include "capture/MonitorDisplayManager.hpp"
#include "capture/SnapshotEngine.hpp"
#include "capture/SnapshotSizing.hpp"
#include "capture/JpegTestSupport.hpp"  // tests/capture

namespace qmz {
namespace {

using testing::decodeJpeg;

TEST(SnapshotSizingTest, OutputSize) {
  struct Case {
    std::int64_t sourceWidth, sourceHeight, target;
    PixelSize expected;
  };
  // Height follows width: 1800*1920/2880 = 1200, and 1964*1280/3024 = 831.3 truncates to 831. A
  // target of 1 or less gives 1x1, and 100x5000 at 2 gives 5000*2/100 = 100. A zero or negative
  // source side gives a target-sized square.
  const std::vector<Case> cases = {
      {2880, 1800, 1920, {1920, 1200}},
      {3024, 1964, 1280, {1280, 831}},  // 831.3 truncates
      {1920, 1080, 4000, {1920, 1080}},  // never enlarged
      {1920, 1080, 0, {1, 1}},
      {1920, 1080, 1, {1, 1}},
      {1920, 1080, -7, {1, 1}},
      {1920, 1080, 2, {2, 1}},  // 1.125 high: at least 1
      {100, 5000, 2, {2, 100}},
      {0, 1080, 640, {640, 640}},
      {1920, -1, 640, {640, 640}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(snapshotOutputSize(c.sourceWidth, c.sourceHeight, c.target), c.expected)
        << c.sourceWidth << "x" << c.sourceHeight << " at " << c.target;
  }
}

TEST(SnapshotSizingTest, QualityIsLimitedToTheFactorRange) {
  // Quality is clamped to the range 10 to 100.
  EXPECT_EQ(snapshotJpegQuality(0), 10);
  EXPECT_EQ(snapshotJpegQuality(-40), 10);
  EXPECT_EQ(snapshotJpegQuality(10), 10);
  EXPECT_EQ(snapshotJpegQuality(85), 85);
  EXPECT_EQ(snapshotJpegQuality(100), 100);
  EXPECT_EQ(snapshotJpegQuality(250), 100);
}

TEST(CursorOverlayTest, PutsTheArrowTipOnThePointAndClipsAtTheEdges) {
  std::vector<std::uint32_t> pixels(40 * 30, 0xFF808080);
  BgraImage image{reinterpret_cast<std::uint8_t*>(pixels.data()), 40, 30, 40 * 4};
  // With the tip at (10, 5), that pixel gets the black outline and (11, 8) the white fill.
  drawCursor(image, arrowCursor(), 10, 5);
  EXPECT_EQ(pixels[5 * 40 + 10] & 0xFFFFFF, 0x000000u) << "tip: outline";
  EXPECT_EQ(pixels[8 * 40 + 11] & 0xFFFFFF, 0xFFFFFFu) << "inside: fill";
  EXPECT_EQ(pixels[5 * 40 + 11] & 0xFFFFFF, 0x808080u) << "right of the tip: untouched";
  EXPECT_EQ(pixels[4 * 40 + 10] & 0xFFFFFF, 0x808080u) << "above the tip: untouched";

  // Near the bottom-right corner and beyond every edge: no write outside.
  for (auto [x, y] : std::vector<std::pair<int, int>>{{39, 29}, {-30, -30}, {100, 5}, {-5, 10}}) {
    drawCursor(image, arrowCursor(), x, y);
  }
  EXPECT_EQ(pixels[29 * 40 + 39] & 0xFFFFFF, 0x000000u);

  // A scale of 2 doubles the cursor's width.
  const CursorImage& doubled = arrowCursor(2.0);
  EXPECT_EQ(doubled.width, arrowCursor().width * 2);
}

class SnapshotEngineTest : public ::testing::Test {
 protected:
  SnapshotEngineTest() {
    MonitorRecord left{11, "", {0, 0, 640, 400}, true, true, false};
    MonitorRecord right{12, "", {640, -100, 320, 240}, false, true, false};
    source->set({{left, right}, false});
    displays = std::make_shared<MonitorDisplayManager>(source, [](const std::string&) {});
    // Window 77 sits at (700, 20), is 123x45, and lies within the right monitor, which is 320x240
    // at (640, -100).
    grabber->windows[77] = {{700, 20, 123, 45}, 0xFF00C000};
    engine = std::make_unique<SnapshotEngine>(
        [this]() -> std::unique_ptr<ScreenGrabber> {
          ++grabbersMade;
          // The factory gives away ownership of the one grabber, and a second call would return
          // null. grabber keeps a raw pointer so tests can inspect the grabs the engine records.
          return std::unique_ptr<ScreenGrabber>(std::exchange(grabberOwner, nullptr));
        },
        displays, [this] { ++warmups; }, clock);
  }

  std::shared_ptr<FakeMonitorSource> source = std::make_shared<FakeMonitorSource>();
  std::shared_ptr<MonitorDisplayManager> displays;
  FakeScreenGrabber* grabberOwner = new FakeScreenGrabber;
  FakeScreenGrabber* grabber = grabberOwner;
  int grabbersMade = 0;
  int warmups = 0;
  ManualClock clock;
  std::unique_ptr<SnapshotEngine> engine;
};

TEST_F(SnapshotEngineTest, DisplaySnapshotIsScaledEncodedAndDescribed) {
  // A target of 500 exceeds display 12's width of 320, so the image stays 320x240.
  const SnapshotFrame frame = engine->snapshot(500, 85, CaptureTarget::specificDisplay(12), 12);
  auto image = decodeJpeg(frame.data);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 320) << "never wider than the source";
  EXPECT_EQ(image->height, 240);
  EXPECT_TRUE(testing::near(image->rgb(160, 120), 0x204080));
  EXPECT_EQ(frame.meta.imageWidth, 320);
  EXPECT_EQ(frame.meta.imageHeight, 240);
  EXPECT_EQ(frame.meta.displayOriginX, 640);
  EXPECT_EQ(frame.meta.displayOriginY, -100);
  EXPECT_EQ(frame.meta.displayWidth, 320);
  EXPECT_EQ(frame.meta.displayHeight, 240);
  EXPECT_EQ(frame.meta.displayScale, 1.0);
  EXPECT_EQ(frame.meta.capturedAt, clock.now());
  EXPECT_FALSE(frame.meta.windowOriginX);
  EXPECT_FALSE(frame.meta.windowWidth);
  ASSERT_EQ(grabber->displayGrabs.size(), 1u);
  EXPECT_EQ(grabber->displayGrabs[0].cursor, CursorStyle::arrow);

  // Width 1 yields 1x1, and quality 0 is clamped to 10.
  const SnapshotFrame small = engine->snapshot(1, 0, CaptureTarget::display(), 11);
  auto tiny = decodeJpeg(small.data);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->width, 1);
  EXPECT_EQ(tiny->height, 1);
  EXPECT_EQ(grabbersMade, 1) << "one grabber for the engine's life";
}

TEST_F(SnapshotEngineTest, WindowSnapshotReportsTheWindowAndTheGivenDisplay) {
  const SnapshotFrame frame = engine->snapshot(61, 50, CaptureTarget::window(77), 11);
  auto image = decodeJpeg(frame.data);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 61);
  // 45*61/123 = 22.3, truncated to 22.
  EXPECT_EQ(image->height, 22);  // 61 / 123 * 45 = 22.3
  EXPECT_TRUE(testing::near(image->rgb(30, 10), 0x00C000));
  EXPECT_EQ(frame.meta.windowOriginX, 700);
  EXPECT_EQ(frame.meta.windowOriginY, 20);
  EXPECT_EQ(frame.meta.windowWidth, 123);
  EXPECT_EQ(frame.meta.windowHeight, 45);
  // Display fields come from the display id passed in, here 11 at 640 wide, not from the window's
  // position.
  EXPECT_EQ(frame.meta.displayWidth, 640) << "geometry of the display passed in";
  ASSERT_EQ(grabber->windowGrabs.size(), 1u);
  // Display grabs draw the arrow cursor; window grabs draw none.
  EXPECT_EQ(grabber->windowGrabs[0].cursor, CursorStyle::none);

  // A display the manager does not know still reports a window, with an empty display.
  const SnapshotFrame elsewhere = engine->snapshot(100, 50, CaptureTarget::window(77), 999);
  EXPECT_EQ(elsewhere.meta.displayWidth, 0);
  EXPECT_EQ(elsewhere.meta.windowWidth, 123);
}

TEST_F(SnapshotEngineTest, MissingSourcesAreNoScreenImage) {
  // The fallback code is returned only after ADD_FAILURE has already failed the test.
  auto code = [&](const CaptureTarget& target, std::uint32_t displayID) {
    try {
      engine->snapshot(100, 80, target, displayID);
    } catch (const CaptureEngineError& error) {
      return error.code();
    }
    ADD_FAILURE() << "no error";
    return CaptureEngineError::Code::jpegEncodingFailed;
  };
  EXPECT_EQ(code(CaptureTarget::window(78), 11), CaptureEngineError::Code::noScreenImage) << "unknown window";
  EXPECT_EQ(code(CaptureTarget::specificDisplay(999), 999), CaptureEngineError::Code::noScreenImage)
      << "unknown display";
  // The engine goes on working after failures.
  EXPECT_FALSE(engine->snapshot(100, 80, CaptureTarget::display(), 11).data.empty());
}

// Four threads take five snapshots each, every one at a distinct width. Twenty decodes at the
// requested width mean no request got another request's result, and one grabber served them all.
TEST_F(SnapshotEngineTest, CallersOnManyThreadsAreServedOneAtATime) {
  std::vector<std::thread> callers;
  std::atomic<int> decoded{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::int64_t width = 50 + t * 10 + i;
        auto image = decodeJpeg(engine->snapshot(width, 60, CaptureTarget::display(), 11).data);
        if (image && image->width == width) ++decoded;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(decoded.load(), 20);
  EXPECT_EQ(grabber->displayGrabs.size(), 20u);
  EXPECT_EQ(grabbersMade, 1);
}

TEST_F(SnapshotEngineTest, PrewarmMakesTheGrabberAndIgnoresFailures) {
  engine->prewarm();
  engine->snapshot(10, 80, CaptureTarget::display(), 11);  // runs after the warm-up on the same thread
  EXPECT_EQ(warmups, 1);
  EXPECT_EQ(grabbersMade, 1);
}

TEST(SnapshotEngineFailureTest, AGrabberThatCannotBeMadeFailsEachSnapshotAndIsRetried) {
  auto source = std::make_shared<FakeMonitorSource>();
  source->set({{{1, "", {0, 0, 64, 64}, true, true, false}}, false});
  auto displays = std::make_shared<MonitorDisplayManager>(source, [](const std::string&) {});
  int attempts = 0;
  // The factory throws every time and prewarm swallows the error. attempts of 3 means one try by
  // prewarm plus one per snapshot: a failure is not cached.
  SnapshotEngine engine(
      [&]() -> std::unique_ptr<ScreenGrabber> {
        ++attempts;
        throw std::runtime_error("no window system");
      },
      displays, [] { throw std::runtime_error("no window system"); });
  engine.prewarm();
  EXPECT_THROW(engine.snapshot(64, 80, CaptureTarget::display(), 1), std::runtime_error);
  EXPECT_THROW(engine.snapshot(64, 80, CaptureTarget::display(), 1), std::runtime_error);
  EXPECT_EQ(attempts, 3);
}

}  // namespace
}  // namespace qmz
