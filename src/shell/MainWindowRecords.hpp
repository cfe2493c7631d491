#pragma once

// The small values the main window shows: its tabs, the language choice,
// one row per paired device and the connection snapshot.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.hpp"
#include "network/NetworkInfo.hpp"
#include "pairing/PairedDevice.hpp"
#include "shell/ShellRuntime.hpp"

namespace qmz {

enum class MainWindowTab { connection = 0, pairing = 1, devices = 2, updates = 3, permissions = 4, settings = 5 };

inline constexpr std::array<MainWindowTab, 6> kAllMainWindowTabs{
    MainWindowTab::connection, MainWindowTab::pairing,     MainWindowTab::devices,
    MainWindowTab::updates,    MainWindowTab::permissions, MainWindowTab::settings};

std::optional<MainWindowTab> mainWindowTabFromRawValue(int rawValue);
std::string_view titleKey(MainWindowTab tab);
std::string title(MainWindowTab tab);

enum class LanguageOption { system, english, japanese };

inline constexpr std::array<LanguageOption, 3> kAllLanguageOptions{LanguageOption::system, LanguageOption::english,
                                                                   LanguageOption::japanese};

/// "en" gives english, "ja" japanese, anything else (or nothing) system.
LanguageOption languageOptionFromCode(const std::optional<std::string>& code);
/// The override code the option stands for; nothing for system.
std::optional<std::string> overrideCode(LanguageOption option);
std::string_view optionId(LanguageOption option);
std::string localizedTitle(LanguageOption option);

enum class StatusTone { neutral, positive, warning, critical };

struct PairedDeviceRow {
  std::string id;
  std::string title;
  std::string subtitle;
  std::string deviceID;
  std::optional<std::string> macAddress;
  bool connectedRecently = false;  // last connection began less than 300 s ago
  Date pairedAt;
  friend bool operator==(const PairedDeviceRow&, const PairedDeviceRow&) = default;

  static PairedDeviceRow make(const PairedDevice& device, Date now);
};

struct ConnectionSnapshot {
  enum class Kind { error, boot, notConnected, connected, negotiating, recovering };
  struct Status {
    Kind kind = Kind::boot;
    std::string message;  // only for error
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Route {
    std::string id;
    std::string label;
    std::string value;
    friend bool operator==(const Route&, const Route&) = default;
  };

  Status status;
  std::string hostLine = "\u2014";
  std::vector<Route> routes;
  friend bool operator==(const ConnectionSnapshot&, const ConnectionSnapshot&) = default;

  static ConnectionSnapshot boot() { return {}; }
  /// `hostLine` is passed in (see `currentHostLine`) so the rule stays pure.
  static ConnectionSnapshot make(const std::optional<HostStatusSnapshot>& snapshot,
                                 const std::optional<NetworkInfo::PairingEndpointInventory>& inventory, int port,
                                 const std::optional<std::string>& runtimeError, std::string hostLine);
};

/// "<computer name> · <login name>": PRETTY_HOSTNAME of `machineInfoText`
/// (the text of /etc/machine-info), else `hostName`, else "Computer".
std::string hostLineFrom(std::string_view machineInfoText, std::string_view hostName, std::string_view loginName);
/// The same for this machine and user.
std::string currentHostLine();

/// The web site's locale segment for an override code or, without one, the
/// preferred languages; one of the eleven site locales, else "en".
std::string siteLocalePath(const std::optional<std::string>& overrideCode,
                           const std::vector<std::string>& preferredLanguages);

/// "just now", "3 min ago", … in the current language.
std::string relativeTimeText(Date then, Date now);

}  // namespace qmz
