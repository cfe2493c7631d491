/*
 * Tests a display manager that reads monitor layouts from a fake source. It covers the rule that
 * picks the active main display, the list of active displays with names and flags, the
 * sixteen-display limit, rectangle-to-display lookup by largest overlap, and a cached main that
 * only a reconfiguration refreshes. It also checks EDID monitor-name parsing and how the X11
 * source recognises built-in panels by output name. Harness wires one fake source and a log
 * collector into each manager.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "capture/EdidName.hpp"
#include "capture/FakeMonitorSource.hpp"
#include "capture/MonitorDisplayManager.hpp"
#include "capture/X11MonitorSource.hpp"

namespace qmz {
namespace {

// Defaults: not primary, not built-in, active.
MonitorRecord monitor(std::uint32_t id, DesktopRect bounds, bool primary = false, bool builtIn = false,
                      bool active = true) {
  MonitorRecord record;
  record.id = id;
  record.bounds = bounds;
  record.isPrimary = primary;
  record.isBuiltIn = builtIn;
  record.isActive = active;
  return record;
}

struct Harness {
  std::shared_ptr<FakeMonitorSource> source = std::make_shared<FakeMonitorSource>();
  std::vector<std::string> lines;
  std::unique_ptr<MonitorDisplayManager> manager;

  explicit Harness(MonitorLayout layout) {
    source->set(std::move(layout));
    // manager is declared after lines, so it is destroyed first and its log callback never writes
    // into a destroyed vector.
    manager = std::make_unique<MonitorDisplayManager>(source, [this](const std::string& line) { lines.push_back(line); });
  }
};

TEST(MonitorDisplayManagerTest, ChoosesTheActiveMainDisplay) {
  const DesktopRect a{0, 0, 1920, 1080};
  const DesktopRect b{1920, 0, 1280, 1024};
  const DesktopRect c{3200, 0, 800, 600};
  struct Case {
    const char* name;
    MonitorLayout layout;
    std::uint32_t expected;
  };
  // In "primary off" the active external 3 beats the active built-in 2. With the layout's blank
  // flag set, the awake built-in primary is skipped for external 2. When only built-ins are
  // active, the first active one wins. When nothing is active, the sleeping primary 2 stays main.
  // With no monitors the answer is 0.
  const std::vector<Case> cases = {
      {"primary awake", {{monitor(1, a), monitor(2, b, true)}, false}, 2},
      {"no primary: the first", {{monitor(1, a), monitor(2, b)}, false}, 1},
      {"primary off: first external",
       {{monitor(1, a, true, true, false), monitor(2, b, false, true), monitor(3, c)}, false},
       3},
      {"screen blanked: first external", {{monitor(1, a, true, true), monitor(2, b)}, true}, 2},
      {"primary off, only built-in active: first active",
       {{monitor(1, a, true, false, false), monitor(2, b, false, true), monitor(3, c, false, true)}, false},
       2},
      {"nothing active: keeps the sleeping main",
       {{monitor(1, a, false, false, false), monitor(2, b, true, false, false)}, false},
       2},
      {"no monitors at all", {{}, false}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MonitorDisplayManager::resolveActiveMainDisplayID(c.layout), c.expected) << c.name;
  }
}

TEST(MonitorDisplayManagerTest, ListsActiveDisplaysInOrderWithNamesAndFlags) {
  // The unnamed built-in becomes "Built-in Display", the unnamed external becomes "External
  // Display", and the inactive one is left out. Order follows the layout, not the x position.
  MonitorRecord panel = monitor(7, {0, 0, 1920, 1200}, false, true);
  MonitorRecord named = monitor(9, {1920, 0, 2560, 1440}, true);
  named.productName = "Studio 27";
  MonitorRecord plain = monitor(4, {-1280, 0, 1280, 1024});
  MonitorRecord dark = monitor(5, {0, 1200, 800, 600}, false, false, false);
  Harness h({{panel, named, plain, dark}, false});

  const auto infos = h.manager->activeDisplayInfos();
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0].id, 7u);
  EXPECT_EQ(infos[0].name, "Built-in Display");
  EXPECT_TRUE(infos[0].isBuiltIn);
  EXPECT_FALSE(infos[0].isMain);
  EXPECT_EQ(infos[1].name, "Studio 27");
  EXPECT_TRUE(infos[1].isMain);
  EXPECT_EQ(infos[1].bounds, (DesktopRect{1920, 0, 2560, 1440}));
  EXPECT_EQ(infos[2].name, "External Display");
  EXPECT_FALSE(infos[2].isBuiltIn);
}

TEST(MonitorDisplayManagerTest, SeesAtMostSixteenDisplays) {
  MonitorLayout layout;
  // Display i spans x from i*100 to i*100+100 and has id 100+i; only ids 100 to 115 are seen.
  for (std::uint32_t i = 0; i < 20; ++i) layout.monitors.push_back(monitor(100 + i, {i * 100.0, 0, 100, 100}));
  Harness h(layout);
  EXPECT_EQ(h.manager->activeDisplayInfos().size(), 16u);
  // The seventeenth display covers this rectangle alone, but is invisible.
  EXPECT_EQ(h.manager->displayID({1650, 10, 20, 20}), 100u);
  // x 1550 to 1570 lies inside id 115, which spans 1500 to 1600.
  EXPECT_EQ(h.manager->displayID({1550, 10, 20, 20}), 115u);
}

TEST(MonitorDisplayManagerTest, FindsTheDisplayWithTheLargestOverlap) {
  // Main (primary) on the right, so "first display" and "main" differ.
  Harness h({{monitor(1, {0, 0, 1000, 1000}), monitor(2, {1000, 0, 1000, 1000}, true),
              monitor(3, {0, 1000, 1000, 1000})},
             false});
  struct Case {
    const char* name;
    DesktopRect rect;
    std::uint32_t expected;
  };
  // "mostly on the third": y 900 to 1200 overlaps display 1 by 100 rows and display 3 by 200.
  // "equal halves": x 900 to 1100 overlaps displays 1 and 2 by 100 each, and the tie goes to the
  // earlier one. A rectangle starting at x 2000 only touches display 2's right edge, so its
  // overlap is zero and main is returned.
  const std::vector<Case> cases = {
      {"inside the first", {10, 10, 100, 100}, 1},
      {"mostly on the third", {100, 900, 100, 300}, 3},
      {"equal halves: the earlier display", {900, 100, 200, 100}, 1},
      {"touching an edge only: no overlap, main", {2000, 0, 100, 100}, 2},
      {"far away: main", {-5000, -5000, 10, 10}, 2},
      {"empty rectangle: main", {10, 10, 0, 0}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(h.manager->displayID(c.rect), c.expected) << c.name;

  // No reconfiguration follows, so displayID still answers with the cached main 2, while
  // activeDisplayInfos already reads the emptied source.
  h.source->set({});
  EXPECT_EQ(h.manager->displayID({10, 10, 100, 100}), 2u) << "no active display: cached main";
  EXPECT_TRUE(h.manager->activeDisplayInfos().empty());
}

TEST(MonitorDisplayManagerTest, RefreshesTheCachedMainOnlyOnReconfiguration) {
  Harness h({{monitor(1, {0, 0, 100, 100}, true, true), monitor(2, {100, 0, 100, 100})}, false});
  EXPECT_EQ(h.manager->activeMainDisplayID(), 1u);

  // The main panel goes dark: the cache keeps the old answer until told.
  h.source->set({{monitor(1, {0, 0, 100, 100}, true, true, false), monitor(2, {100, 0, 100, 100})}, false});
  // The read count shows that activeMainDisplayID answers from the cache without asking the
  // source.
  const int reads = h.source->reads();
  EXPECT_EQ(h.manager->activeMainDisplayID(), 1u);
  EXPECT_EQ(h.source->reads(), reads) << "reading the cache never asks the window system";

  // Called twice: each reconfiguration logs a line even when the new main is the same, hence two
  // identical lines.
  h.manager->handleReconfiguration();
  h.manager->handleReconfiguration();
  EXPECT_EQ(h.manager->activeMainDisplayID(), 2u);
  const auto infos = h.manager->activeDisplayInfos();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(infos[0].isMain);
  ASSERT_EQ(h.lines.size(), 2u);
  EXPECT_EQ(h.lines[0], "[DisplayManager] ディスプレイ構成変更検知: activeMain=2");
  EXPECT_EQ(h.lines[1], h.lines[0]);
}

// Builds a 128-byte block with the 8-byte header and one 18-byte descriptor at 54 + slot*18, so
// slot 1 sits at 72. Byte 3 of the descriptor is the tag, and bytes 5 to 17 hold 13 text bytes,
// ending in 0x0A and padded with spaces.
std::vector<std::uint8_t> edidWith(std::size_t slot, std::uint8_t tag, const std::string& text) {
  std::vector<std::uint8_t> edid(128, 0);
  const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(header, header + 8, edid.begin());
  const std::size_t offset = 54 + slot * 18;
  edid[offset + 3] = tag;
  for (std::size_t i = 0; i < 13; ++i) edid[offset + 5 + i] = i < text.size() ? text[i] : (i == text.size() ? 0x0A : 0x20);
  return edid;
}

TEST(EdidNameTest, ReadsTheMonitorNameDescriptor) {
  EXPECT_EQ(edidMonitorName(edidWith(1, 0xFC, "Studio 27")), "Studio 27");
  // Thirteen characters fill the field, leaving no room for the terminator.
  EXPECT_EQ(edidMonitorName(edidWith(3, 0xFC, "ABCDEFGHIJKLM")), "ABCDEFGHIJKLM");
  EXPECT_EQ(edidMonitorName(edidWith(1, 0xFF, "SERIAL123")), "") << "a serial number is not a name";
  auto bad = edidWith(0, 0xFC, "Name");
  bad[1] = 0;
  EXPECT_EQ(edidMonitorName(bad), "") << "bad header";
  EXPECT_EQ(edidMonitorName(std::vector<std::uint8_t>(60, 0)), "") << "too short";
  auto binary = edidWith(0, 0xFC, "Na");
  // Offset 54+6 is the second text byte of slot 0, replaced by a control byte.
  binary[54 + 6] = 0x01;
  EXPECT_EQ(edidMonitorName(binary), "") << "control bytes";
}

TEST(X11MonitorSourceTest, BuiltInPanelsGoByTheirOutputName) {
  // Matching is case-sensitive: "edp-1" is rejected below.
  for (const char* name : {"eDP-1", "eDP1", "LVDS-1", "LVDS", "DSI-1"}) EXPECT_TRUE(isBuiltInOutputName(name)) << name;
  for (const char* name : {"DP-1", "HDMI-1", "screen", "", "edp-1", "VGA-1", "Virtual-1"}) {
    EXPECT_FALSE(isBuiltInOutputName(name)) << name;
  }
}

}  // namespace
}  // namespace qmz
