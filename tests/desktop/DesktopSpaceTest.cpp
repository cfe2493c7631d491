#include "desktop/DesktopSpace.hpp"

#include <gtest/gtest.h>

#include "desktop/XConnection.hpp"
#include "support/VirtualDesktop.hpp"

namespace qmz {
namespace {

TEST(DesktopSpace, ConvertsBetweenRootPixelsAndPoints) {
  struct Case {
    DesktopSpace space;
    DesktopPoint point;
    DesktopPoint root;
  };
  const Case cases[] = {
      {DesktopSpace(), {10, 20}, {10, 20}},
      {DesktopSpace(960, 0), {0, 0}, {960, 0}},
      {DesktopSpace(960, 0), {-960, 5}, {0, 5}},  // a monitor left of the primary one
      {DesktopSpace(100, 50, 2.0), {10.5, 20}, {121, 90}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.space.toRoot(c.point), c.root);
    EXPECT_EQ(c.space.fromRoot(c.root), c.point);
  }
  DesktopSpace scaled(100, 50, 2.0);
  EXPECT_EQ(scaled.toRoot(DesktopRect{0, 0, 800, 600}), (DesktopRect{100, 50, 1600, 1200}));
  EXPECT_EQ(scaled.fromRoot(DesktopRect{100, 50, 1600, 1200}), (DesktopRect{0, 0, 800, 600}));
}

TEST(DesktopSpace, NonPositiveScaleCountsAsOne) {
  EXPECT_EQ(DesktopSpace(0, 0, 0).scale(), 1.0);
  EXPECT_EQ(DesktopSpace(0, 0, -2).scale(), 1.0);
}

TEST(DesktopSpaceOnServer, OriginIsThePrimaryMonitor) {
  QMZ_REQUIRE_DESKTOP({.monitors = {"LEFT:960x1080+0+0", "*RIGHT:960x1080+960+0"}, .windowManager = false});
  XConnection connection;
  auto monitors = readMonitors(connection);
  ASSERT_EQ(monitors.size(), 2u);
  for (const auto& monitor : monitors) EXPECT_EQ(monitor.primary, monitor.name == "RIGHT") << monitor.name;
  auto space = DesktopSpace::ofServer(connection);
  EXPECT_EQ(space.originX(), 960);
  EXPECT_EQ(space.originY(), 0);
  EXPECT_EQ(space.fromRoot(DesktopPoint{100, 10}), (DesktopPoint{-860, 10}));
}

TEST(DesktopSpaceOnServer, SingleScreenOriginIsTheRootCorner) {
  QMZ_REQUIRE_DESKTOP({.windowManager = false});
  XConnection connection;
  auto space = DesktopSpace::ofServer(connection);
  EXPECT_EQ(space.originX(), 0);
  EXPECT_EQ(space.originY(), 0);
}

}  // namespace
}  // namespace qmz
