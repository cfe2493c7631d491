/*
 * Checks the functions that turn host state into menu-bar text. makeMenuPresentation must choose
 * one cause from a start error, missing permissions, a device server failure and the transport
 * state. The route titles are built from a pairing endpoint inventory, and the status dot size
 * comes from the two given sizes. Tests that hold a ScopedShellL10n get their strings from L().
 * The Japanese checks come after the English ones, because setLanguageOverride changes the lookups
 * that follow it.
 */
#include <gtest/gtest.h>

#include "shell/ShellTestSupport.hpp"
#include "shell/StatusPresentation.hpp"

namespace qmz {
namespace {

using Inventory = NetworkInfo::PairingEndpointInventory;

TEST(StatusPresentation, PriorityTable) {
  test::ScopedShellL10n scope;
  const PermissionState granted{true, true};
  // The cases fix the order of PermissionState's two flags: {false, true} gives guide.screen and
  // {true, false} gives guide.a11y.
  const PermissionState noScreen{false, true};
  const PermissionState none{false, false};
  // snap builds a snapshot with no device server message. down keeps the transport connected but
  // adds one, so only that third field can explain its critical tone.
  auto snap = [](bool session, HostTransportState state) { return HostStatusSnapshot{session, state}; };
  const HostStatusSnapshot down{true, HostTransportState::connected, "device server unavailable"};
  // Each case holds the three inputs and the expected status, detail and tone, so it shows which
  // input wins when several could apply.
  struct Case {
    const char* name;
    PermissionState permission;
    std::optional<HostStatusSnapshot> snapshot;
    std::optional<std::string> error;
    std::string status;
    std::string detail;
    MenuBarTone tone;
  };
  // Read down the table: a start error beats everything, then a device server failure, then
  // missing permissions, then the transport state. With no snapshot the boot strings show.
  // Negotiating without a session reads as ready, the same as idle without a session.
  const Case cases[] = {
      {"error wins over everything", none, snap(true, HostTransportState::connected), "port in use",
       "Host failed to start", "port in use", MenuBarTone::critical},
      {"missing permission wins over the runtime", noScreen, snap(true, HostTransportState::connected),
       std::nullopt, "Permissions needed", L("guide.screen"), MenuBarTone::warning},
      {"both missing", none, std::nullopt, std::nullopt, "Permissions needed", L("guide.both"),
       MenuBarTone::warning},
      {"accessibility missing", {true, false}, std::nullopt, std::nullopt, "Permissions needed",
       L("guide.a11y"), MenuBarTone::warning},
      {"no snapshot yet", granted, std::nullopt, std::nullopt, L("host.boot.status"), L("host.boot.detail"),
       MenuBarTone::neutral},
      {"connected", granted, snap(true, HostTransportState::connected), std::nullopt, L("host.conn.status"),
       L("host.conn.detail"), MenuBarTone::positive},
      {"recovering", granted, snap(true, HostTransportState::recovering), std::nullopt, L("host.rec.status"),
       L("host.rec.detail"), MenuBarTone::warning},
      {"negotiating with a session", granted, snap(true, HostTransportState::negotiating), std::nullopt,
       L("host.neg.status"), L("host.neg.detail"), MenuBarTone::neutral},
      {"session idle", granted, snap(true, HostTransportState::idle), std::nullopt, L("host.sess.status"),
       L("host.sess.detail"), MenuBarTone::neutral},
      {"negotiating without a session", granted, snap(false, HostTransportState::negotiating), std::nullopt,
       L("host.ready.status"), L("host.ready.detail"), MenuBarTone::neutral},
      {"ready", granted, snap(false, HostTransportState::idle), std::nullopt, L("host.ready.status"),
       L("host.ready.detail"), MenuBarTone::neutral},
      // The host runs: not a start that failed.
      {"device server down after a certificate change", noScreen, down, std::nullopt, "Device server unavailable",
       "device server unavailable", MenuBarTone::critical},
      {"a failed start is shown before a device server failure", granted, down, "port in use",
       "Host failed to start", "port in use", MenuBarTone::critical},
  };
  // The symbol is the same for every case; only the text and tone vary.
  for (const auto& c : cases) {
    auto p = makeMenuPresentation(c.permission, c.snapshot, c.error);
    EXPECT_EQ(p.statusTitle, c.status) << c.name;
    EXPECT_EQ(p.detailTitle, c.detail) << c.name;
    EXPECT_EQ(p.tone, c.tone) << c.name;
    EXPECT_EQ(p.symbolName, "desktopcomputer") << c.name;
  }
  // The tooltip names the cause in turn: the raw error text, the permission guide, or the device
  // server message.
  EXPECT_EQ(makeMenuPresentation(none, std::nullopt, "boom").buttonToolTip, "Quillmere Host failed: boom");
  EXPECT_EQ(makeMenuPresentation(noScreen, std::nullopt, std::nullopt).buttonToolTip,
            "Quillmere Host needs permissions: " + L("guide.screen"));
  EXPECT_EQ(makeMenuPresentation(granted, down, std::nullopt).buttonToolTip,
            "Quillmere Host: device server unavailable");
  // After the override both critical titles come out in Japanese. The start error still wins over
  // the device server failure.
  HostAppL10n::setLanguageOverride("ja");
  EXPECT_EQ(makeMenuPresentation(granted, down, std::nullopt).statusTitle, "デバイス用サーバーを利用できません");
  EXPECT_EQ(makeMenuPresentation(granted, down, "boom").statusTitle, "ホストを起動できませんでした");
}

// The title lists a LAN line, then a Tailnet line, each with the given port. The fourth inventory
// value never appears in it. When neither route exists, the title falls back to the first address
// as Primary. With no inventory at all it is a single line.
TEST(StatusPresentation, RoutesTitle) {
  test::ScopedShellL10n scope;
  Inventory both{"192.168.1.20", "192.168.1.20", "100.100.1.2", "box.tail.ts.net", {}};
  Inventory tailOnly{"100.100.1.2", std::nullopt, "100.100.1.2", std::nullopt, {}};
  Inventory neither{"10.8.0.3", std::nullopt, std::nullopt, std::nullopt, {}};
  EXPECT_EQ(endpointMenuMultilineTitle(both, 47910), "Routes\n  LAN    192.168.1.20:47910\n  Tailnet 100.100.1.2:47910");
  EXPECT_EQ(endpointMenuMultilineTitle(tailOnly, 47910), "Routes\n  Tailnet 100.100.1.2:47910");
  EXPECT_EQ(endpointMenuMultilineTitle(neither, 5), "Routes\n  Primary 10.8.0.3:5");
  EXPECT_EQ(endpointMenuMultilineTitle(std::nullopt, 47910), "Routes · No non-loopback IPv4 address");
  HostAppL10n::setLanguageOverride("ja");
  // Only the heading is translated; the route labels and addresses stay as they are.
  EXPECT_EQ(endpointMenuMultilineTitle(neither, 5), "経路\n  Primary 10.8.0.3:5");
}

// The one-line form joins the routes with a middle dot and uses the same Primary fallback. No
// ScopedShellL10n is held here, and the expected text is English.
TEST(StatusPresentation, RouteSummary) {
  Inventory both{"192.168.1.20", "192.168.1.20", "100.100.1.2", std::nullopt, {}};
  EXPECT_EQ(pairingRouteSummary(both, 47910), "LAN 192.168.1.20:47910 \u00B7 Tailnet 100.100.1.2:47910");
  Inventory neither{"10.8.0.3", std::nullopt, std::nullopt, std::nullopt, {}};
  EXPECT_EQ(pairingRouteSummary(neither, 1), "Primary 10.8.0.3:1");
}

// All three cases fit 0.38 times the smaller argument, rounded down, with a minimum of 4. For
// example, 16 × 0.38 = 6.08 gives 6; 10 × 0.38 = 3.8 gives 3, raised to 4; 64 × 0.38 = 24.32 gives
// 24.
TEST(StatusPresentation, DotDiameter) {
  EXPECT_EQ(statusDotDiameter(22, 16), 6);   // floor(6.08)
  EXPECT_EQ(statusDotDiameter(10, 30), 4);   // floor(3.8) = 3, raised to 4
  EXPECT_EQ(statusDotDiameter(64, 64), 24);
}

}  // namespace
}  // namespace qmz
