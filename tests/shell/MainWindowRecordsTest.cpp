/*
 * Checks the plain record builders behind the main window. They cover device titles from a
 * reported name or model identifier, tab and language-option mappings, paired-device rows,
 * connection status and route lists, the host line, the site locale path, relative times and
 * release-note lines. Most are pure functions fed fixed values. Those that produce visible text
 * run inside ScopedShellL10n, and the relative-time test switches to Japanese through the language
 * override.
 */
#include <gtest/gtest.h>

#include "shell/MainWindowRecords.hpp"
#include "shell/PairedDeviceTitle.hpp"
#include "shell/ShellTestSupport.hpp"
#include "shell/UpdateNotes.hpp"

namespace qmz {
namespace {

using Inventory = NetworkInfo::PairingEndpointInventory;

TEST(PairedDeviceTitle, Resolution) {
  using PairedDeviceTitle::resolve;
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> model;
    std::string title;
    bool usesName;
  };
  // A name with non-white text after trimming wins and sets usesDeviceName. Otherwise a known
  // model identifier gives its marketing name, and an unknown one is shown trimmed. With neither,
  // the fallback is used, and only the name case sets the flag.
  const Case cases[] = {
      {"  Office phone\n", "iPhone16,2", "Office phone", true},
      {"   ", "iPad14,1", "iPad mini (6th gen)", false},
      {std::nullopt, "  iPhone17,5 ", "iPhone 16e", false},
      {std::nullopt, " iphone17,5", "iphone17,5", false},  // case-sensitive: shown trimmed as reported
      {std::nullopt, "Pixel 9", "Pixel 9", false},
      {"\u3000", "\t", "fallback", false},  // ideographic space counts as white space
      {std::nullopt, std::nullopt, "fallback", false},
      {"Ünïcode ", std::nullopt, "Ünïcode", true},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.name, c.model, "fallback");
    EXPECT_EQ(r.title, c.title) << c.name.value_or("-") << "/" << c.model.value_or("-");
    EXPECT_EQ(r.usesDeviceName, c.usesName) << c.title;
  }
  EXPECT_EQ(PairedDeviceTitle::marketingName("iPad13,2"), "iPad Air (4th gen)");
  // The lookup is exact: an identifier absent from the table gives nullopt, not a nearby model's
  // name.
  EXPECT_EQ(PairedDeviceTitle::marketingName("iPad13,3"), std::nullopt);
}

TEST(MainWindowRecords, TabsAndLanguageOptions) {
  test::ScopedShellL10n scope;
  // Raw values outside the enum, such as 6 and -1, give nullopt; 4 is permissions.
  EXPECT_EQ(mainWindowTabFromRawValue(6), std::nullopt);
  EXPECT_EQ(mainWindowTabFromRawValue(-1), std::nullopt);
  EXPECT_EQ(mainWindowTabFromRawValue(4), MainWindowTab::permissions);
  EXPECT_EQ(title(MainWindowTab::devices), "Devices");
  EXPECT_EQ(languageOptionFromCode("en"), LanguageOption::english);
  EXPECT_EQ(languageOptionFromCode("ja"), LanguageOption::japanese);
  // Codes match exactly and in lowercase, so "EN", an unknown code, an empty code and no code all
  // mean system.
  for (auto code : {std::optional<std::string>("EN"), std::optional<std::string>("fr"),
                    std::optional<std::string>(""), std::optional<std::string>()}) {
    EXPECT_EQ(languageOptionFromCode(code), LanguageOption::system) << code.value_or("(none)");
  }
  EXPECT_EQ(overrideCode(LanguageOption::system), std::nullopt);
  EXPECT_EQ(overrideCode(LanguageOption::japanese), "ja");
  EXPECT_EQ(localizedTitle(LanguageOption::system), "System language");
}

// Fixes deviceID and pairedAt, so each case varies only the name, the model and the last
// connection.
PairedDevice device(std::optional<std::string> name, std::optional<std::string> model,
                    std::optional<Date> lastConnected) {
  PairedDevice d;
  d.deviceID = "DEV-1";
  d.pairedAt = Date{std::chrono::seconds(1'600'000'000)};
  d.deviceName = std::move(name);
  d.modelIdentifier = std::move(model);
  d.lastConnectedAt = lastConnected;
  return d;
}

TEST(MainWindowRecords, PairedDeviceRows) {
  test::ScopedShellL10n scope;
  const Date now{std::chrono::seconds(1'700'000'000)};
  struct Case {
    PairedDevice device;
    std::string title;
    std::string subtitle;
    bool recent;
  };
  // Recent means under 300 seconds ago (299 counts, 300 does not), and a future time counts as
  // recent. The subtitle is the marketing name, or else the raw identifier. It falls back to the
  // generic "iPhone" when the title already came from the model or no model is known.
  const Case cases[] = {
      {device("Office phone", "iPhone16,2", now - std::chrono::seconds(299)), "Office phone", "iPhone 15 Pro Max",
       true},
      {device("Office phone", "Pixel9,1", now - std::chrono::seconds(300)), "Office phone", "Pixel9,1", false},
      {device(" ", "iPhone15,4", std::nullopt), "iPhone 15", "iPhone", false},
      {device("Named", std::nullopt, now + std::chrono::seconds(30)), "Named", "iPhone", true},
      {device(std::nullopt, std::nullopt, std::nullopt), "Unknown device", "iPhone", false},
  };
  for (const auto& c : cases) {
    auto row = PairedDeviceRow::make(c.device, now);
    EXPECT_EQ(row.title, c.title);
    EXPECT_EQ(row.subtitle, c.subtitle) << c.title;
    EXPECT_EQ(row.connectedRecently, c.recent) << c.title;
    EXPECT_EQ(row.id, "DEV-1");
    EXPECT_EQ(row.deviceID, "DEV-1");
  }
}

TEST(MainWindowRecords, ConnectionSnapshot) {
  using Kind = ConnectionSnapshot::Kind;
  // Only the host snapshot and the start error vary; the inventory is absent and the port and host
  // are fixed.
  auto status = [](std::optional<HostStatusSnapshot> s, std::optional<std::string> error) {
    return ConnectionSnapshot::make(s, std::nullopt, 47910, error, "h").status;
  };
  // A start error outranks every host state, even a connected one.
  EXPECT_EQ(status(HostStatusSnapshot{true, HostTransportState::connected}, "bad"),
            (ConnectionSnapshot::Status{Kind::error, "bad"}));
  // No snapshot yet gives boot. A snapshot not running gives notConnected whatever its transport,
  // and a running host still idle gives negotiating.
  EXPECT_EQ(status(std::nullopt, std::nullopt).kind, Kind::boot);
  EXPECT_EQ(status(HostStatusSnapshot{false, HostTransportState::negotiating}, std::nullopt).kind, Kind::notConnected);
  EXPECT_EQ(status(HostStatusSnapshot{true, HostTransportState::idle}, std::nullopt).kind, Kind::negotiating);
  EXPECT_EQ(status(HostStatusSnapshot{true, HostTransportState::recovering}, std::nullopt).kind, Kind::recovering);
  EXPECT_EQ(status(HostStatusSnapshot{true, HostTransportState::connected}, std::nullopt).kind, Kind::connected);
  // A device server that went down is an error like a failed start (which
  // still comes first).
  const HostStatusSnapshot down{true, HostTransportState::connected, "device server unavailable"};
  EXPECT_EQ(status(down, std::nullopt), (ConnectionSnapshot::Status{Kind::error, "device server unavailable"}));
  EXPECT_EQ(status(down, "bad"), (ConnectionSnapshot::Status{Kind::error, "bad"}));

  // Flattens each route to "id label value" for comparison.
  auto routes = [](std::optional<Inventory> inventory) {
    std::vector<std::string> out;
    for (const auto& r : ConnectionSnapshot::make(std::nullopt, inventory, 47910, std::nullopt, "h").routes) {
      out.push_back(r.id + " " + r.label + " " + r.value);
    }
    return out;
  };
  // Inventory fields are given by position. A tailnet name is preferred over the tailnet address,
  // and the first field shows as a primary route only when neither a LAN nor a tailnet route
  // exists, as the last two cases show.
  EXPECT_EQ(routes(Inventory{"192.168.1.5", "192.168.1.5", "100.64.0.9", "box.ts.net", {}}),
            (std::vector<std::string>{"lan LAN 192.168.1.5:47910", "tailnet Tailnet box.ts.net:47910"}));
  EXPECT_EQ(routes(Inventory{"192.168.1.5", "192.168.1.5", "100.64.0.9", std::nullopt, {}}),
            (std::vector<std::string>{"lan LAN 192.168.1.5:47910", "tailnet Tailnet 100.64.0.9:47910"}));
  EXPECT_EQ(routes(Inventory{"x", std::nullopt, std::nullopt, "only.ts.net", {}}),
            (std::vector<std::string>{"tailnet Tailnet only.ts.net:47910"}));
  EXPECT_EQ(routes(Inventory{"10.0.0.1", std::nullopt, std::nullopt, std::nullopt, {}}),
            (std::vector<std::string>{"primary Primary 10.0.0.1:47910"}));
  EXPECT_TRUE(routes(std::nullopt).empty());
  // The boot snapshot shows an em dash as its host line.
  EXPECT_EQ(ConnectionSnapshot::boot().hostLine, "\u2014");
}

TEST(MainWindowRecords, HostLine) {
  // A quoted PRETTY_HOSTNAME wins, then the plain hostname, then "Computer"; the user name follows
  // a middle dot.
  EXPECT_EQ(hostLineFrom("PRETTY_HOSTNAME=\"Studio Desk\"\nCHASSIS=desktop\n", "studio", "ana"),
            "Studio Desk \u00B7 ana");
  EXPECT_EQ(hostLineFrom("CHASSIS=laptop\n", "studio", "ana"), "studio \u00B7 ana");
  EXPECT_EQ(hostLineFrom("", "", "ana"), "Computer \u00B7 ana");
}

TEST(MainWindowRecords, SiteLocale) {
  struct Case {
    std::optional<std::string> override;
    std::vector<std::string> preferred;
    std::string expected;
  };
  // A supported override wins, while an unsupported one ("xx") gives en without consulting the
  // system. Otherwise the preferred language is cut to its language code unless a script variant
  // has its own path. So pt-BR gives pt and zh-Hant stays whole, while zh-Hans-CN gives en.
  const Case cases[] = {
      {"ja", {"de-DE"}, "ja"},     {std::nullopt, {"pt-BR"}, "pt"},      {std::nullopt, {"zh-Hant"}, "zh-Hant"},
      {std::nullopt, {"zh-Hans-CN"}, "en"}, {std::nullopt, {}, "en"}, {"xx", {"ja"}, "en"},
      {std::nullopt, {"ko-KR", "ja"}, "ko"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siteLocalePath(c.override, c.preferred), c.expected)
        << c.override.value_or("-") << (c.preferred.empty() ? "" : c.preferred.front());
  }
}

TEST(MainWindowRecords, RelativeTimeInBothLanguages) {
  test::ScopedShellL10n scope;
  const Date now{std::chrono::seconds(1'700'000'000)};
  // 2 s is "just now"; 150 s floors to 2 min; 30 h floors to 1 day; 72 h gives the plural 3 days.
  EXPECT_EQ(relativeTimeText(now - std::chrono::seconds(2), now), "just now");
  EXPECT_EQ(relativeTimeText(now - std::chrono::seconds(150), now), "2 min ago");
  EXPECT_EQ(relativeTimeText(now - std::chrono::hours(5), now), "5 hr ago");
  EXPECT_EQ(relativeTimeText(now - std::chrono::hours(30), now), "1 day ago");
  EXPECT_EQ(relativeTimeText(now - std::chrono::hours(72), now), "3 days ago");
  // The override takes effect for the very next call, with no re-creation of anything.
  HostAppL10n::setLanguageOverride("ja");
  EXPECT_EQ(relativeTimeText(now - std::chrono::seconds(150), now), "2分前");
  EXPECT_EQ(relativeTimeText(now - std::chrono::hours(30), now), "1日前");
  EXPECT_EQ(relativeTimeText(now - std::chrono::hours(72), now), "3日前");
}

TEST(UpdateNotes, Lines) {
  // Whitespace around the whole text is trimmed and blank or whitespace-only lines dropped. Inner
  // lines keep their indentation, as "  - second" shows, while "  a" loses it only because it
  // starts the text.
  EXPECT_TRUE(releaseNoteLines(std::nullopt).empty());
  EXPECT_TRUE(releaseNoteLines(std::string(" \n\t\n  ")).empty());
  EXPECT_EQ(releaseNoteLines(std::string("- first\n\n  - second")),
            (std::vector<std::string>{"- first", "  - second"}));
  EXPECT_EQ(releaseNoteLines(std::string("\n\n  a\n \t \nb  \n")), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace qmz
