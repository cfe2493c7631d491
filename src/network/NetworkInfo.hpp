#pragma once

// Where devices can reach the host: its IPv4 addresses, read afresh from the
// interfaces on every call, classified as LAN or mesh VPN.

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/PreferredRoute.hpp"

namespace qmz {

class NetworkInfo {
 public:
  using PreferredRoute = qmz::PreferredRoute;

  /// One IPv4 address of one interface, in dotted-quad text.
  struct IPv4Candidate {
    std::string interfaceName;
    std::string address;

    friend auto operator<=>(const IPv4Candidate&, const IPv4Candidate&) = default;
  };

  /// Where the host can be reached now.
  struct PairingEndpointInventory {
    std::string primaryHost;                       // the chosen address
    std::optional<std::string> lanHost;            // the first private-range address
    std::optional<std::string> tailscaleHost;      // the first tailnet address
    std::optional<std::string> tailscaleHostname;  // reverse name of tailscaleHost
    PreferredRoute preferredRoute;                 // route class of primaryHost

    friend bool operator==(const PairingEndpointInventory&, const PairingEndpointInventory&) = default;
  };

  /// One entry of the system's interface address list.
  struct InterfaceAddress {
    std::string name;                                      // the interface's system name
    unsigned int flags = 0;                                // IFF_* flags of the interface
    std::optional<std::array<std::uint8_t, 4>> ipv4;       // an IPv4 address, network order
    std::optional<std::array<std::uint8_t, 6>> linkLayer;  // a 6-byte hardware address
  };

  /// Lists interface addresses; tests pass synthetic lists.
  using InterfaceSource = std::function<std::vector<InterfaceAddress>()>;
  /// Answers the reverse name of a dotted quad, or nothing; may block.
  using ReverseResolver = std::function<std::optional<std::string>(const std::string& ipv4)>;

  static constexpr std::chrono::milliseconds reverseLookupTimeout{3000};

  /// The inventory of the machine now, or nothing when no address is eligible.
  /// Blocks while the interfaces are read and, when a tailnet address exists,
  /// for up to 3 seconds of reverse lookup.
  static std::optional<PairingEndpointInventory> pairingEndpointInventory();
  static std::optional<PairingEndpointInventory> pairingEndpointInventory(const InterfaceSource& interfaces,
                                                                          const ReverseResolver& resolver);
  /// The inventory of a given candidate list.
  static std::optional<PairingEndpointInventory> pairingEndpointInventory(
      const std::vector<IPv4Candidate>& candidates, const ReverseResolver& resolver = systemReverseLookup);

  /// 10/8, 172.16/12, 192.168/16 — on text split at "." with empty and
  /// non-numeric pieces dropped; exactly four numbers must remain.
  static bool isPrivateIPv4Address(std::string_view address);
  /// 100.64/10, the mesh VPN's range; same reading of the text.
  static bool isTailscaleIPv4Address(std::string_view address);

  /// The reverse name of a dotted quad, or nothing, waiting at most
  /// `timeout`. The lookup runs in a job of its own that may outlive the
  /// call; a late answer is dropped.
  static std::optional<std::string> reverseDNSLookup(const std::string& ipv4, std::chrono::milliseconds timeout,
                                                     ReverseResolver resolver = systemReverseLookup);

  /// The address bestIPv4Candidate picks from the machine's eligible addresses.
  static std::optional<std::string> bestIPv4Address();
  /// That candidate's interface hardware address, "aa:bb:cc:dd:ee:ff".
  static std::optional<std::string> bestMACAddress();

  // Building blocks, public so they can be checked on synthetic lists.

  /// The interface list from getifaddrs.
  static std::vector<InterfaceAddress> systemInterfaces();
  /// getnameinfo with the name-required flag; the name without leading and
  /// trailing dots, nothing when there is none or it is the address itself.
  static std::optional<std::string> systemReverseLookup(const std::string& ipv4);
  /// The resolver's answer as UTF-8 (invalid bytes replaced), without
  /// leading and trailing dots; nothing when empty or equal to `ipv4`.
  static std::optional<std::string> reverseNameFromAnswer(std::string_view answer, const std::string& ipv4);
  /// IPv4 addresses of interfaces that are up and running, leaving out the
  /// local bridges and links of containers and virtual machines (docker*,
  /// br-*, veth*, virbr*, lxcbr*, cni*, podman*); each interface/address pair
  /// once, sorted by address text.
  static std::vector<IPv4Candidate> ipv4Candidates(const std::vector<InterfaceAddress>& interfaces);
  /// Without 127.0.0.1, 0.0.0.0 and link-local 169.254.*; order kept.
  static std::vector<IPv4Candidate> eligibleIPv4Candidates(const std::vector<IPv4Candidate>& candidates);
  /// The first private candidate, else the first tailnet one, else the first.
  static std::optional<IPv4Candidate> bestIPv4Candidate(const std::vector<IPv4Candidate>& eligible);
};

}  // namespace qmz
