// A virtual screen whose only output is switched off (`xrandr --fb` to a size
// the output cannot drive): the X server lists no monitor at all, and the
// whole screen is then the one display, for the display list, snapshots and
// a display stream alike.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "base/ProcessRunner.hpp"
#include "capture/X11Capture.hpp"
#include "capture/X11DisplayManager.hpp"
#include "capture/X11ScreenGrabber.hpp"
#include "streaming/ScreenVideoCapturer.hpp"
#include "support/RunTool.hpp"
#include "support/VirtualDesktop.hpp"

// Last: Xlib's macros would break the headers above.
#include "capture/XTestScene.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::runTool;

/// Keeps the size of the last frame pushed and one pixel a quarter into it
/// (away from the middle, where the pointer starts).
class SampledSource final : public RtcVideoSource {
 public:
  void pushBgraFrame(const std::uint8_t* pixels, int stride, int width, int height, std::int64_t) override {
    const std::uint8_t* sample = pixels + static_cast<std::size_t>(height / 4) * stride + (width / 4) * 4;
    std::lock_guard lock(mutex_);
    size_ = {width, height};
    green_ = sample[1];
  }
  void adaptOutputFormat(int, int, int) override {}

  /// True once the last frame is `size` and its sample is white (or black).
  bool shows(std::pair<int, int> size, bool white) {
    std::lock_guard lock(mutex_);
    return size_ == size && (white ? green_ > 200 : green_ < 40);
  }
  std::string last() {
    std::lock_guard lock(mutex_);
    return std::to_string(size_.first) + "x" + std::to_string(size_.second) + ", sample green " +
           std::to_string(green_);
  }

 private:
  std::mutex mutex_;
  std::pair<int, int> size_{0, 0};
  int green_ = -1;
};

TEST(ScreenWithoutMonitorsTest, TheWholeScreenIsTheOneDisplayWhenNoMonitorIsListed) {
  QMZ_REQUIRE_DESKTOP();
  if (!ProcessRunner::isExecutableFile("/usr/bin/xrandr")) GTEST_SKIP() << "xrandr is not installed";
  // The next test gets a desktop of the usual size and monitor.
  struct FreshDesktopAfter {
    ~FreshDesktopAfter() { testing::VirtualDesktop::stop(); }
  } freshDesktopAfter;

  // A screen-sized window of one colour, so a frame tells whether it was
  // grabbed after the change.
  testing::XScene scene;
  const Window black = scene.window({0, 0, 1920, 1080}, 0x000000, false);

  auto displays = std::make_shared<X11DisplayManager>(
      X11DisplayManager::Options{.displayName = {}, .pollInterval = 50ms, .logLine = [](const std::string&) {}});
  auto snapshots = makeX11CaptureEngine(displays);
  auto source = std::make_shared<SampledSource>();
  ScreenVideoCapturer stream(source, 1920, 1080, 30, CaptureFilter::display(displays->activeMainDisplayID()), displays,
                             [] { return std::make_unique<X11ScreenGrabber>(); });
  stream.start();
  EXPECT_TRUE(eventually([&] { return source->shows({1920, 1080}, false); }, 20s)) << source->last();

  // xrandr fails to shrink the output to the new screen and leaves it off.
  runTool("/usr/bin/xrandr", {"--fb", "1280x720"});
  ASSERT_EQ(runTool("/usr/bin/xrandr", {"--listmonitors"}).standardOutput.rfind("Monitors: 0", 0), 0u)
      << "the server still lists a monitor: nothing to test";

  ASSERT_TRUE(eventually(
      [&] {
        const auto infos = displays->activeDisplayInfos();
        return infos.size() == 1 && infos[0].bounds == DesktopRect{0, 0, 1280, 720} && infos[0].isMain;
      },
      10s))
      << displays->activeDisplayInfos().size() << " displays";
  const std::uint32_t whole = displays->activeDisplayInfos().front().id;
  EXPECT_EQ(displays->activeMainDisplayID(), whole);
  EXPECT_EQ(displays->displayID({100, 100, 50, 50}), whole);

  const SnapshotFrame shot = snapshots->snapshot(1280, 80, CaptureTarget::display(), displays->activeMainDisplayID());
  EXPECT_EQ(shot.meta.imageWidth, 1280);
  EXPECT_EQ(shot.meta.imageHeight, 720);
  EXPECT_EQ(shot.meta.displayWidth, 1280);
  EXPECT_EQ(shot.meta.displayHeight, 720);

  // New pixels on the smaller screen reach the stream, not a repeated frame.
  scene.window({0, 0, 1920, 1080}, 0xFFFFFF, false);
  scene.destroy(black);
  EXPECT_TRUE(eventually([&] { return source->shows({1280, 720}, true); }, 20s)) << source->last();

  stream.stop();
}

}  // namespace
}  // namespace qmz
