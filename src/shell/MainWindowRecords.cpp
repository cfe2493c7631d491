/*
 * Builds the values the main window shows. It maps raw tab numbers and language codes to enums and
 * localized titles, turns stored paired devices into rows, and merges a host status snapshot with
 * an endpoint inventory into one connection snapshot. It also formats the host line, the site
 * locale and relative times. Text goes through L and HostAppL10n::format, so results follow the
 * current language. hostLineFrom, siteLocalePath and ConnectionSnapshot::make take every input as
 * an argument, while currentHostLine reads the machine-info file, the host name and the user
 * record and hands them to hostLineFrom.
 */
#include "shell/MainWindowRecords.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "base/PrivateFiles.hpp"
#include "shell/HostAppL10n.hpp"
#include "shell/PairedDeviceTitle.hpp"

namespace qmz {

std::optional<MainWindowTab> mainWindowTabFromRawValue(int rawValue) {
  // Only 0 through 5, the raw values of the six enumerators, convert; 6 or -1 give nothing.
  if (rawValue < 0 || rawValue > 5) return std::nullopt;
  return static_cast<MainWindowTab>(rawValue);
}

std::string_view titleKey(MainWindowTab tab) {
  switch (tab) {
    case MainWindowTab::connection: return "main.section.connection";
    case MainWindowTab::pairing: return "main.section.pairing";
    case MainWindowTab::devices: return "main.section.devices";
    case MainWindowTab::updates: return "main.section.updates";
    case MainWindowTab::permissions: return "main.section.permissions";
    case MainWindowTab::settings: return "main.section.settings";
  }
  // Reached only for a value outside the enumerators, such as one cast from an unchecked integer.
  return "main.section.connection";
}

std::string title(MainWindowTab tab) { return L(titleKey(tab)); }

LanguageOption languageOptionFromCode(const std::optional<std::string>& code) {
  if (code && *code == "en") return LanguageOption::english;
  if (code && *code == "ja") return LanguageOption::japanese;
  return LanguageOption::system;
}

std::optional<std::string> overrideCode(LanguageOption option) {
  switch (option) {
    case LanguageOption::english: return "en";
    case LanguageOption::japanese: return "ja";
    case LanguageOption::system: break;
  }
  return std::nullopt;
}

std::string_view optionId(LanguageOption option) {
  switch (option) {
    case LanguageOption::english: return "en";
    case LanguageOption::japanese: return "ja";
    case LanguageOption::system: break;
  }
  // Unlike overrideCode, system gets an id of its own here, so every option has a non-empty id.
  return "system";
}

std::string localizedTitle(LanguageOption option) {
  switch (option) {
    case LanguageOption::english: return L("menu.lang_en");
    case LanguageOption::japanese: return L("menu.lang_ja");
    case LanguageOption::system: break;
  }
  return L("menu.lang_system");
}

PairedDeviceRow PairedDeviceRow::make(const PairedDevice& device, Date now) {
  PairedDeviceRow row;
  row.id = device.deviceID;
  row.deviceID = device.deviceID;
  row.macAddress = device.macAddress;
  row.pairedAt = device.pairedAt;
  auto resolution =
      PairedDeviceTitle::resolve(device.deviceName, device.modelIdentifier, L("paired.unknown_device"));
  row.title = resolution.title;
  // A title taken from the device name leaves the model unshown, so the subtitle gives its
  // marketing name or, when the table lacks it, the raw identifier; otherwise the title already
  // came from the model or the fallback and the subtitle is plain "iPhone".
  if (resolution.usesDeviceName && device.modelIdentifier) {
    row.subtitle = PairedDeviceTitle::marketingName(*device.modelIdentifier).value_or(*device.modelIdentifier);
  } else {
    row.subtitle = "iPhone";
  }
  if (device.lastConnectedAt) {
    // Strictly under 300 s: 299 s ago counts as recent, 300 s does not; without lastConnectedAt
    // the flag stays false.
    row.connectedRecently = (now - *device.lastConnectedAt) < std::chrono::seconds(300);
  }
  return row;
}

ConnectionSnapshot ConnectionSnapshot::make(const std::optional<HostStatusSnapshot>& snapshot,
                                            const std::optional<NetworkInfo::PairingEndpointInventory>& inventory,
                                            int port, const std::optional<std::string>& runtimeError,
                                            std::string hostLine) {
  ConnectionSnapshot result;
  // Checks run in priority order: a start failure, then a device server failure, then no snapshot
  // (boot), then the transport state.
  if (runtimeError) {
    result.status = {Kind::error, *runtimeError};
  } else if (snapshot && snapshot->deviceServerFailure) {
    // The runtime runs but devices cannot reach it: as bad as a failed start.
    result.status = {Kind::error, *snapshot->deviceServerFailure};
  } else if (!snapshot) {
    result.status = {Kind::boot, {}};
  } else if (snapshot->transportState == HostTransportState::connected) {
    result.status = {Kind::connected, {}};
  } else if (snapshot->transportState == HostTransportState::recovering) {
    result.status = {Kind::recovering, {}};
  } else {
    // Neither connected nor recovering: an active session means negotiation is under way,
    // otherwise nothing is connected.
    result.status = {snapshot->hasActiveSession ? Kind::negotiating : Kind::notConnected, {}};
  }
  result.hostLine = std::move(hostLine);
  if (inventory) {
    // Every route value carries the port, e.g. a LAN host h with port 47910 gives "h:47910".
    const std::string suffix = ":" + std::to_string(port);
    if (inventory->lanHost) result.routes.push_back({"lan", "LAN", *inventory->lanHost + suffix});
    if (inventory->tailscaleHostname || inventory->tailscaleHost) {
      result.routes.push_back(
          {"tailnet", "Tailnet", inventory->tailscaleHostname.value_or(inventory->tailscaleHost.value_or("")) + suffix});
    }
    // The primary host is listed only when neither a LAN nor a tailnet route was found.
    if (result.routes.empty()) result.routes.push_back({"primary", "Primary", inventory->primaryHost + suffix});
  }
  return result;
}

std::string hostLineFrom(std::string_view machineInfoText, std::string_view hostName, std::string_view loginName) {
  std::string computer;
  std::size_t start = 0;
  while (start < machineInfoText.size()) {
    auto end = machineInfoText.find('\n', start);
    if (end == std::string_view::npos) end = machineInfoText.size();
    auto line = machineInfoText.substr(start, end - start);
    if (line.starts_with("PRETTY_HOSTNAME=")) {
      auto value = std::string(line.substr(16));
      // Strips one pair of matching quotes, so PRETTY_HOSTNAME='Studio' gives Studio; a lone quote
      // or a mismatched pair stays.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      // Each matching line overwrites the last, so the final one wins; an empty value falls back
      // to hostName below.
      computer = value;
    }
    start = end + 1;
  }
  if (computer.empty()) computer = std::string(hostName);
  if (computer.empty()) computer = "Computer";
  return computer + " \u00B7 " + std::string(loginName);
}

std::string currentHostLine() {
  std::string machineInfo;
  try {
    // A read failure is swallowed and leaves the text empty, so the host name is used instead.
    machineInfo = readFileIfPresent("/etc/machine-info").value_or("");
  } catch (const std::exception&) {
  }
  char host[256] = {};
  // Passing one byte less than the buffer keeps its last byte zero, so a truncated name still
  // ends; on failure the name is emptied.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::string login;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // If the user record can't be read, the login part stays empty.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    login = found->pw_name;
  }
  return hostLineFrom(machineInfo, host, login);
}

std::string siteLocalePath(const std::optional<std::string>& overrideCode,
                           const std::vector<std::string>& preferredLanguages) {
  static constexpr std::array<std::string_view, 11> kLocales{"en", "ja", "zh-Hans", "zh-Hant", "ko", "es",
                                                             "fr", "de", "pt",      "it",      "ru"};
  auto known = [](std::string_view code) { return std::find(kLocales.begin(), kLocales.end(), code) != kLocales.end(); };
  // An override beats the preferred languages; only the first preferred language is tried, and an
  // empty list gives "en".
  std::string candidate = overrideCode ? *overrideCode : (preferredLanguages.empty() ? "en" : preferredLanguages.front());
  // An exact match keeps regional locales such as "zh-Hans" whole.
  if (known(candidate)) return candidate;
  std::string first;
  // Takes the first non-empty dash-separated segment: "pt-BR" gives "pt" and "-ja" gives "ja";
  // "zh-HK" gives "zh", which is not listed and so ends as "en".
  for (std::size_t start = 0; start <= candidate.size();) {
    auto end = candidate.find('-', start);
    if (end == std::string::npos) end = candidate.size();
    if (end > start) {
      first = candidate.substr(start, end - start);
      break;
    }
    start = end + 1;
  }
  if (first.empty()) first = "en";
  return known(first) ? first : "en";
}

std::string relativeTimeText(Date then, Date now) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
  // A negative difference, from a `then` in the future, also lands here.
  if (seconds < 5) return L("time.relative.now");
  if (seconds < 60) return HostAppL10n::format("time.relative.seconds_fmt", {static_cast<long long>(seconds)});
  // Units are truncated: 90 s shows 1 minute and 7199 s shows 1 hour.
  if (seconds < 3600) return HostAppL10n::format("time.relative.minutes_fmt", {static_cast<long long>(seconds / 60)});
  if (seconds < 86400) return HostAppL10n::format("time.relative.hours_fmt", {static_cast<long long>(seconds / 3600)});
  // From 86400 up to 172799 s the single-day text is used; 200000 s shows 2 days.
  if (seconds < 2 * 86400) return L("time.relative.one_day");
  return HostAppL10n::format("time.relative.days_fmt", {static_cast<long long>(seconds / 86400)});
}

}  // namespace qmz
