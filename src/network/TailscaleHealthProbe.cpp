/*
 * Decides whether the mesh VPN is up, trying the cheap check first. An up interface holding a
 * 100.64/10 address means running with that address. Only without one is the command-line tool run
 * as "status --json", and its BackendState is mapped to a status. The runner tries each candidate
 * path in turn. It accepts output only from a run that ended with status 0 in time and wrote valid
 * UTF-8. No state is kept between probes.
 */
#include "network/TailscaleHealthProbe.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>

#include "base/ProcessRunner.hpp"
#include "base/Utf8.hpp"
#include "network/NetworkInfo.hpp"
#include "protocol/Json.hpp"

namespace qmz {
// ---- the tool --------------------------------------------------------------

std::vector<std::string> DefaultTailscaleCommandRunner::defaultCandidatePaths() {
  // Order matters: the first path that is executable and succeeds wins.
  return {
      "/usr/local/bin/tailscale",
      "/opt/homebrew/bin/tailscale",
      "/Applications/Tailscale.app/Contents/MacOS/Tailscale",
      "/usr/bin/tailscale",
      "/usr/sbin/tailscale",
      "/snap/bin/tailscale",
  };
}

std::optional<std::string> DefaultTailscaleCommandRunner::runTailscaleStatusJSON(
    std::chrono::duration<double> timeout) {
  for (const auto& path : candidatePaths_) {
    if (!ProcessRunner::isExecutableFile(path)) continue;
    // A path whose run fails or times out falls through to the next one, so the worst case is one
    // timeout per executable path.
    if (auto output = runCommand(path, {"status", "--json"}, timeout)) return output;
  }
  return std::nullopt;
}

std::optional<std::string> DefaultTailscaleCommandRunner::runCommand(const std::string& executable,
                                                                     const std::vector<std::string>& arguments,
                                                                     std::chrono::duration<double> timeout) {
  ProcessRunner::Options options;
  // 0.8 seconds becomes 800000000 ns.
  options.timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
  auto run = ProcessRunner::run(executable, arguments, options);
  if (!run.succeeded() || !isValidUtf8(run.standardOutput)) return std::nullopt;
  return std::move(run.standardOutput);
}

// ---- the probe -------------------------------------------------------------

TailscaleStatus TailscaleHealthProbe::probe(TailscaleCommandRunner& commandRunner) {
  return probe(commandRunner, &TailscaleHealthProbe::tailscaleInterfaceIPv4);
}

TailscaleStatus TailscaleHealthProbe::probe(TailscaleCommandRunner& commandRunner,
                                            const std::function<std::optional<std::string>()>& interfaceIPv4) {
  // A VPN address on an interface settles the question without running the tool.
  if (auto address = interfaceIPv4()) return TailscaleStatus::running(std::move(address));
  auto output = commandRunner.runTailscaleStatusJSON(std::chrono::duration<double>(cliTimeoutSeconds));
  // No usable tool output counts as stopped, whereas output that cannot be read is unknown.
  if (!output) return TailscaleStatus::stopped();
  return parseStatusJSON(*output);
}

std::optional<std::string> TailscaleHealthProbe::tailscaleInterfaceIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  // The loop stops at the first match. Only IFF_UP is required here, with no RUNNING or
  // virtual-interface filter as in NetworkInfo.
  for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    if (!(entry->ifa_flags & IFF_UP) || entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    char host[1025];
    if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    if (isTailscaleCGNAT(host)) found = std::string(host);
  }
  ::freeifaddrs(list);
  return found;
}

bool TailscaleHealthProbe::isTailscaleCGNAT(std::string_view address) {
  return NetworkInfo::isTailscaleIPv4Address(address);
}

TailscaleStatus TailscaleHealthProbe::parseStatusJSON(std::string_view text) {
  // Without exceptions, malformed text yields a discarded value instead of throwing.
  Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return TailscaleStatus::unknown();

  std::string state;
  // A missing or non-string BackendState leaves state empty, which ends as unknown.
  if (auto it = document.find("BackendState"); it != document.end() && it->is_string()) state = it->get<std::string>();

  if (state == "Running") {
    auto self = document.find("Self");
    // A running backend with no usable address list is still running, with no address; so is one
    // with any non-string entry.
    if (self == document.end() || !self->is_object()) return TailscaleStatus::running(std::nullopt);
    auto ips = self->find("TailscaleIPs");
    if (ips == self->end() || !ips->is_array() || ips->empty()) return TailscaleStatus::running(std::nullopt);
    std::vector<std::string> addresses;
    for (const auto& ip : *ips) {
      if (!ip.is_string()) return TailscaleStatus::running(std::nullopt);
      addresses.push_back(ip.get<std::string>());
    }
    // The first entry in 100.64/10 is preferred; if none is in range, the first entry is used as
    // written.
    for (const auto& address : addresses) {
      if (isTailscaleCGNAT(address)) return TailscaleStatus::running(address);
    }
    return TailscaleStatus::running(addresses.front());
  }
  // NeedsLogin and NoState both mean authentication is needed.
  if (state == "NeedsLogin" || state == "NoState") return TailscaleStatus::needsAuth();
  if (state == "Stopped") return TailscaleStatus::stopped();
  return TailscaleStatus::unknown();
}

}  // namespace qmz
