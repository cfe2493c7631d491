/*
 * Turns the machine's interface list into the addresses devices can use to reach it. Entries from
 * getifaddrs become IPv4 candidates: the interface must be up and running and not a container or
 * VM link, the address becomes numeric text, each interface/address pair is kept once, and the
 * list is sorted by text. Loopback, the any-address and link-local addresses are then dropped, and
 * a private address is preferred over a tailnet one. The inventory also takes the reverse name of
 * the first tailnet address from a detached thread with a bounded wait. Nothing is cached, so
 * every public call reads the interfaces again.
 */
#include "network/NetworkInfo.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/ThreadName.hpp"

namespace qmz {
namespace {

// Shared by numericHost and systemReverseLookup for getnameinfo's host text.
constexpr std::size_t hostBufferSize = 1025;  // NI_MAXHOST

// Bridges and links that container and virtual-machine managers create for
// their guests. Their addresses are private, so without this they would be
// chosen as the LAN address on many desktops although no device can reach
// them. tailscale0 and real bridges such as br0 are kept.
constexpr std::string_view virtualInterfacePrefixes[] = {"docker", "br-", "veth", "virbr", "lxcbr", "cni", "podman"};

// The match is by prefix only: "docker0" and "br-3f2a" match, but "br0" does not, because "br-"
// needs the hyphen.
bool isVirtualInterface(std::string_view name) {
  return std::any_of(std::begin(virtualInterfacePrefixes), std::end(virtualInterfacePrefixes),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// The four numbers of a dotted quad, read leniently: pieces that are empty or
// not integers are dropped, numbers are not range-checked.
std::optional<std::array<long long, 4>> dottedQuad(std::string_view text) {
  // Pieces that parse are collected, and only then is the count checked, so a bad piece in the
  // middle does not stop the scan.
  std::vector<long long> numbers;
  std::size_t start = 0;
  // Using <= visits the piece after the last '.'; on "1.2.3.4." it is empty and dropped, and empty
  // text yields one empty piece and no numbers.
  while (start <= text.size()) {
    std::size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      // from_chars takes no leading '+', so one is stripped here, but not from "+-5", which then
      // fails to parse and is dropped.
      if (piece.front() == '+' && piece.size() > 1 && piece[1] != '-') piece.remove_prefix(1);
      long long value = 0;
      auto [ptr, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      // Out-of-range values, trailing junk and "-" alone are dropped; "-1" is kept as -1. Example:
      // "10..0.0.1" leaves 10,0,0,1 and is accepted.
      if (error == std::errc() && ptr == piece.data() + piece.size()) numbers.push_back(value);
    }
    // When no '.' remains, end is size(), so start moves past size() and the loop ends.
    start = end + 1;
  }
  if (numbers.size() != 4) return std::nullopt;
  return std::array<long long, 4>{numbers[0], numbers[1], numbers[2], numbers[3]};
}

// The bytes are already in network order, so they are copied into sin_addr unchanged; if
// getnameinfo fails the candidate is skipped.
std::optional<std::string> numericHost(const std::array<std::uint8_t, 4>& bytes) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  std::memcpy(&address.sin_addr.s_addr, bytes.data(), 4);
  char host[hostBufferSize] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return std::nullopt;
  }
  return std::string(host);
}

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string repairedUtf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
    // 11110xxx is 4; a continuation byte or 0xF8 and above gives 0, which is invalid.
    std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the text is invalid; for example, a trailing lone "\xC3"
    // becomes one U+FFFD.
    bool valid = length > 0 && i + length <= bytes.size();
    char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; valid && k < length; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    // No overlong forms, surrogates or values past U+10FFFF.
    valid = valid && !(length == 2 && c < 0x80) && !(length == 3 && c < 0x800) && !(length == 4 && c < 0x10000) &&
            !(c >= 0xD800 && c <= 0xDFFF) && c <= 0x10FFFF;
    // An invalid start costs one replacement and advances a single byte, so its leftover
    // continuation bytes each get their own U+FFFD. The overlong "\xE0\x80\x80" becomes three of
    // them.
    if (valid) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// Maps an address to the route class stored as the inventory's preferredRoute.
PreferredRoute routeFor(std::string_view address) {
  std::string text(address);
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The IPv4-mapped prefix is matched case-insensitively, but the rest is cut from the original
  // text.
  if (lower.starts_with("::ffff:")) {
    std::string rest = text.substr(7);
    std::size_t pieces = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] != '.' && (i == 0 || rest[i - 1] == '.')) ++pieces;
    }
    if (pieces == 4) text = rest;
  }
  // The private check runs first; an address that is neither private nor tailnet, such as a public
  // one, is automatic.
  if (NetworkInfo::isPrivateIPv4Address(text)) return PreferredRoute::lan;
  if (NetworkInfo::isTailscaleIPv4Address(text)) return PreferredRoute::tailscale;
  return PreferredRoute::automatic;
}

// Shared by the waiting caller and the lookup job, which may outlive it.
struct ReverseDNSResultBox {
  std::mutex mutex;                   // guards the fields below
  std::condition_variable answered;   // signalled once the job has stored its result
  bool done = false;                  // the job has finished
  std::optional<std::string> value;   // its result
};

}  // namespace

std::optional<NetworkInfo::PairingEndpointInventory> NetworkInfo::pairingEndpointInventory() {
  return pairingEndpointInventory(systemInterfaces, systemReverseLookup);
}

std::optional<NetworkInfo::PairingEndpointInventory> NetworkInfo::pairingEndpointInventory(
    const InterfaceSource& interfaces, const ReverseResolver& resolver) {
  return pairingEndpointInventory(ipv4Candidates(interfaces()), resolver);
}

std::optional<NetworkInfo::PairingEndpointInventory> NetworkInfo::pairingEndpointInventory(
    const std::vector<IPv4Candidate>& candidates, const ReverseResolver& resolver) {
  auto eligible = eligibleIPv4Candidates(candidates);
  auto primary = bestIPv4Candidate(eligible);
  if (!primary) return std::nullopt;

  PairingEndpointInventory inventory{primary->address, std::nullopt, std::nullopt, std::nullopt,
                                     routeFor(primary->address)};
  for (const auto& candidate : eligible) {
    if (isTailscaleIPv4Address(candidate.address)) {
      inventory.tailscaleHost = candidate.address;
      // Only the first tailnet address is looked up, which blocks this call for up to
      // reverseLookupTimeout.
      inventory.tailscaleHostname = reverseDNSLookup(candidate.address, reverseLookupTimeout, resolver);
      break;
    }
  }
  for (const auto& candidate : eligible) {
    if (isPrivateIPv4Address(candidate.address)) {
      inventory.lanHost = candidate.address;
      break;
    }
  }
  return inventory;
}

bool NetworkInfo::isPrivateIPv4Address(std::string_view address) {
  auto quad = dottedQuad(address);
  if (!quad) return false;
  auto [a, b, c, d] = *quad;
  // 172.16–172.31 is 172.16/12. The fourth number is not range-checked.
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

bool NetworkInfo::isTailscaleIPv4Address(std::string_view address) {
  auto quad = dottedQuad(address);
  if (!quad) return false;
  auto [a, b, c, d] = *quad;
  // 100.64–100.127 is 100.64/10.
  return a == 100 && b >= 64 && b <= 127;
}

std::optional<std::string> NetworkInfo::reverseDNSLookup(const std::string& ipv4, std::chrono::milliseconds timeout,
                                                         ReverseResolver resolver) {
  in_addr parsed{};
  // Text that is not a dotted quad returns at once and starts no thread.
  if (::inet_pton(AF_INET, ipv4.c_str(), &parsed) != 1) return std::nullopt;

  auto box = std::make_shared<ReverseDNSResultBox>();
  try {
    // The thread holds its own copies of the box pointer, the address and the resolver, so it can
    // keep running after the caller returns on timeout.
    std::thread([box, ipv4, resolver = std::move(resolver)] {
      setCurrentThreadName("qmz-reverse-dns");
      std::optional<std::string> name;
      try {
        name = resolver(ipv4);
      } catch (...) {
        // A failing resolver counts as no answer.
      }
      {
        std::lock_guard lock(box->mutex);
        box->value = std::move(name);
        // value and done are set together under the lock, so a caller that timed out never sees a
        // half-stored result.
        box->done = true;
      }
      box->answered.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;  // no thread for the lookup: no name
  }

  std::unique_lock lock(box->mutex);
  // The predicate covers spurious wakeups and a notify that came before the wait; a zero timeout
  // checks it once.
  box->answered.wait_for(lock, timeout, [&] { return box->done; });
  return box->value;
}

std::optional<std::string> NetworkInfo::bestIPv4Address() {
  auto best = bestIPv4Candidate(eligibleIPv4Candidates(ipv4Candidates(systemInterfaces())));
  if (!best) return std::nullopt;
  return best->address;
}

std::optional<std::string> NetworkInfo::bestMACAddress() {
  auto interfaces = systemInterfaces();
  // One snapshot of the interfaces serves both the choice and the hardware-address search, so the
  // MAC belongs to the same reading.
  auto best = bestIPv4Candidate(eligibleIPv4Candidates(ipv4Candidates(interfaces)));
  if (!best) return std::nullopt;
  for (const auto& entry : interfaces) {
    // getifaddrs lists the hardware address as a separate AF_PACKET entry under the same name, so
    // entries are matched by name. The first with a link-layer address wins; if none has one, the
    // result is nothing.
    if (entry.name != best->interfaceName || !entry.linkLayer) continue;
    // 17 characters plus the terminator.
    char text[18];
    const auto& m = *entry.linkLayer;
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return std::string(text);
  }
  return std::nullopt;
}

std::vector<NetworkInfo::InterfaceAddress> NetworkInfo::systemInterfaces() {
  std::vector<InterfaceAddress> result;
  ifaddrs* list = nullptr;
  // On failure the list is empty, and callers then find no candidate.
  if (::getifaddrs(&list) != 0) return result;
  // Each entry becomes one InterfaceAddress, even one with no address or another family, which
  // then carries neither ipv4 nor linkLayer.
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    InterfaceAddress address;
    address.name = entry->ifa_name ? entry->ifa_name : "";
    address.flags = entry->ifa_flags;
    if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      std::array<std::uint8_t, 4> bytes{};
      std::memcpy(bytes.data(), &in->sin_addr.s_addr, 4);
      address.ipv4 = bytes;
    } else if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      if (link->sll_halen == 6) {
        std::array<std::uint8_t, 6> bytes{};
        std::memcpy(bytes.data(), link->sll_addr, 6);
        address.linkLayer = bytes;
      }
    }
    result.push_back(std::move(address));
  }
  ::freeifaddrs(list);
  return result;
}

std::optional<std::string> NetworkInfo::systemReverseLookup(const std::string& ipv4) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  if (::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) return std::nullopt;
  char host[hostBufferSize] = {};
  // NI_NAMEREQD makes getnameinfo fail instead of returning the numeric text when there is no
  // name.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0) {
    return std::nullopt;
  }
  return reverseNameFromAnswer(std::string_view(host, ::strnlen(host, sizeof host)), ipv4);
}

std::optional<std::string> NetworkInfo::reverseNameFromAnswer(std::string_view answer, const std::string& ipv4) {
  std::string name = repairedUtf8(answer);
  std::size_t first = name.find_first_not_of('.');
  if (first == std::string::npos) return std::nullopt;
  // Strips dots at both ends: ".host.example." becomes "host.example". Text that is all dots or
  // empty returned nothing above.
  name = name.substr(first, name.find_last_not_of('.') - first + 1);
  if (name == ipv4) return std::nullopt;
  return name;
}

std::vector<NetworkInfo::IPv4Candidate> NetworkInfo::ipv4Candidates(const std::vector<InterfaceAddress>& interfaces) {
  std::vector<IPv4Candidate> candidates;
  std::set<std::string> seen;
  for (const auto& entry : interfaces) {
    // Both IFF_UP and IFF_RUNNING are needed.
    if ((entry.flags & IFF_UP) == 0 || (entry.flags & IFF_RUNNING) == 0) continue;
    if (!entry.ipv4 || isVirtualInterface(entry.name)) continue;
    auto address = numericHost(*entry.ipv4);
    if (!address) continue;
    // The key joins name and address, so the same address on two interfaces stays twice, while a
    // repeated pair is kept once.
    if (!seen.insert(entry.name + "|" + *address).second) continue;
    candidates.push_back({entry.name, *address});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const IPv4Candidate& a, const IPv4Candidate& b) { return a.address < b.address; });
  return candidates;
}

std::vector<NetworkInfo::IPv4Candidate> NetworkInfo::eligibleIPv4Candidates(
    const std::vector<IPv4Candidate>& candidates) {
  std::vector<IPv4Candidate> eligible;
  for (const auto& candidate : candidates) {
    const auto& a = candidate.address;
    // Loopback and the any-address are matched by exact text, link-local by prefix.
    if (a == "127.0.0.1" || a == "0.0.0.0" || a.starts_with("169.254.")) continue;
    eligible.push_back(candidate);
  }
  return eligible;
}

std::optional<NetworkInfo::IPv4Candidate> NetworkInfo::bestIPv4Candidate(const std::vector<IPv4Candidate>& eligible) {
  if (eligible.empty()) return std::nullopt;
  for (const auto& candidate : eligible) {
    if (isPrivateIPv4Address(candidate.address)) return candidate;
  }
  for (const auto& candidate : eligible) {
    if (isTailscaleIPv4Address(candidate.address)) return candidate;
  }
  // With no private or tailnet address, the first by text order is used.
  return eligible.front();
}

}  // namespace qmz
