/*
 * Builds the texts and tone that the tray icon, its tooltip and the routes item of its menu show.
 * makeMenuPresentation walks a fixed priority order and returns the first matching case, using row
 * for the plain states and permissionGuidance for missing permissions. pairingRouteSummary and
 * endpointMenuMultilineTitle both turn the same endpoint inventory into route texts, one on a
 * single line and one as an indented list. Every function here is pure: it reads only its
 * arguments and the localized strings.
 */
#include "shell/StatusPresentation.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "shell/HostAppL10n.hpp"

namespace qmz {
namespace {

// Derives all three texts from one key prefix, so "host.conn" looks up "host.conn.status",
// "host.conn.detail" and "host.conn.tooltip"; every state shown this way needs all three keys.
MenuPresentation row(std::string_view prefix, MenuBarTone tone) {
  std::string p(prefix);
  return {"desktopcomputer", tone, L(p + ".status"), L(p + ".detail"), L(p + ".tooltip")};
}

// Strips only spaces and tabs from both ends; newlines and other whitespace stay.
std::string trimBlanks(std::string text) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && isBlank(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && isBlank(text[start])) ++start;
  return text.substr(start);
}

}  // namespace

// The primary host is a fallback used only when there is neither a LAN nor a tailnet host. With
// both present and port 7000, the result is "LAN <lan>:7000 · Tailnet <tailnet>:7000".
std::string pairingRouteSummary(const std::optional<NetworkInfo::PairingEndpointInventory>& inventory, int port) {
  if (!inventory) return "No non-loopback IPv4 address";
  const std::string suffix = ":" + std::to_string(port);
  std::vector<std::string> parts;
  if (inventory->lanHost) parts.push_back("LAN " + *inventory->lanHost + suffix);
  if (inventory->tailscaleHost) parts.push_back("Tailnet " + *inventory->tailscaleHost + suffix);
  if (parts.empty()) parts.push_back("Primary " + inventory->primaryHost + suffix);
  std::string joined;
  for (const auto& part : parts) joined += (joined.empty() ? "" : " \u00B7 ") + part;
  return joined;
}

std::string permissionGuidance(const PermissionState& permission) {
  // Both missing gets its own combined text. Otherwise screen recording is checked first, and
  // every remaining case, including both granted, gets the accessibility text.
  if (!permission.screenRecording && !permission.accessibility) return L("guide.both");
  if (!permission.screenRecording) return L("guide.screen");
  return L("guide.a11y");
}

MenuPresentation makeMenuPresentation(const PermissionState& permission,
                                      const std::optional<HostStatusSnapshot>& snapshot,
                                      const std::optional<std::string>& lastRuntimeError) {
  if (lastRuntimeError) {
    return {"desktopcomputer", MenuBarTone::critical, L("host.err.status"), *lastRuntimeError,
            HostAppL10n::format("host.err.tooltip_fmt", {*lastRuntimeError})};
  }
  // The host runs, but its device server went down (a rebuild after a
  // certificate change failed): as grave as a failed start, since no device
  // can reach it, yet not a start that failed.
  if (snapshot && snapshot->deviceServerFailure) {
    const std::string& failure = *snapshot->deviceServerFailure;
    return {"desktopcomputer", MenuBarTone::critical, L("host.dev_server.status"), failure,
            HostAppL10n::format("host.dev_server.tooltip_fmt", {failure})};
  }
  if (!permission.screenRecording || !permission.accessibility) {
    std::string guidance = permissionGuidance(permission);
    return {"desktopcomputer", MenuBarTone::warning, L("host.perm_req.status"), guidance,
            HostAppL10n::format("host.perm_req.tooltip_fmt", {guidance})};
  }
  // Reached only with both permissions granted and no error. No snapshot at all means the host has
  // not reported yet.
  if (!snapshot) return row("host.boot", MenuBarTone::neutral);
  switch (snapshot->transportState) {
    case HostTransportState::connected:
      return row("host.conn", MenuBarTone::positive);
    case HostTransportState::recovering:
      return row("host.rec", MenuBarTone::warning);
    case HostTransportState::negotiating:
      // Negotiating without a session falls through to the checks below and shows ready. Idle with
      // an active session shows the session row.
      if (snapshot->hasActiveSession) return row("host.neg", MenuBarTone::neutral);
      break;
    case HostTransportState::idle:
      break;
  }
  if (snapshot->hasActiveSession) return row("host.sess", MenuBarTone::neutral);
  return row("host.ready", MenuBarTone::neutral);
}

std::string endpointMenuMultilineTitle(const std::optional<NetworkInfo::PairingEndpointInventory>& inventory,
                                       int port) {
  if (!inventory) return HostAppL10n::format("routes.line_format", {pairingRouteSummary(std::nullopt, port)});
  const std::string suffix = ":" + std::to_string(port);
  std::vector<std::string> lines;
  if (inventory->lanHost) lines.push_back("LAN    " + *inventory->lanHost + suffix);
  if (inventory->tailscaleHost) lines.push_back("Tailnet " + *inventory->tailscaleHost + suffix);
  if (lines.empty()) lines.push_back("Primary " + inventory->primaryHost + suffix);

  // The heading is the line format filled with an empty value, then stripped of blanks and of a
  // trailing middle dot. A format such as "Routes · %@" gives "Routes · ", then "Routes ·", then
  // "Routes", so only the format's fixed text remains.
  std::string heading = trimBlanks(HostAppL10n::format("routes.line_format", {std::string()}));
  const std::string middleDot = "\u00B7";
  if (heading.size() >= middleDot.size() && heading.ends_with(middleDot)) {
    heading = trimBlanks(heading.substr(0, heading.size() - middleDot.size()));
  }
  std::string out = heading;
  for (const auto& line : lines) out += "\n  " + line;
  return out;
}

int statusDotDiameter(double width, double height) {
  // The result is floor(min * 0.38) with a floor of 4: a 22×22 icon gives floor(8.36) = 8, and a
  // 10×10 icon gives floor(3.8) = 3, which is raised to 4.
  return std::max(static_cast<int>(std::floor(std::min(width, height) * 0.38)), 4);
}

}  // namespace qmz
