/*
 * Tests the parts of NetworkInfo that can run without the network: classing IPv4 text as private
 * or tailnet, turning interface addresses into sorted candidates, choosing the pairing inventory,
 * the time-bounded reverse lookup, cleanup of reverse-DNS answers, and the wire texts of
 * PreferredRoute. Interfaces and resolvers are injected. FakeResolver answers with a fixed value
 * and records every address it is asked about, so tests check both the result and exactly which
 * lookups were made. The PrintTo overloads only make gtest failure messages readable.
 */
#include <gtest/gtest.h>
#include <net/if.h>

#include <atomic>
#include <future>

#include "network/NetworkInfo.hpp"

namespace qmz {

// Readable failure messages.
void PrintTo(const NetworkInfo::IPv4Candidate& c, std::ostream* os) { *os << c.interfaceName << "|" << c.address; }
// Absent optionals print as "-" so an empty field is visible in a failure message.
void PrintTo(const NetworkInfo::PairingEndpointInventory& i, std::ostream* os) {
  auto text = [](const std::optional<std::string>& s) { return s.value_or("-"); };
  *os << "{" << i.primaryHost << " lan=" << text(i.lanHost) << " tailnet=" << text(i.tailscaleHost) << " name="
      << text(i.tailscaleHostname) << " route=" << rawValue(i.preferredRoute) << "}";
}

namespace {

using Candidate = NetworkInfo::IPv4Candidate;
using Inventory = NetworkInfo::PairingEndpointInventory;
using Interface = NetworkInfo::InterfaceAddress;

// These are the flags a running interface carries; the candidate test drops each bit in turn to
// show both are needed.
constexpr unsigned upAndRunning = IFF_UP | IFF_RUNNING;

// Builds an interface with an IPv4 address and leaves the last member, a six-byte array, empty.
Interface ipv4(std::string name, std::array<std::uint8_t, 4> bytes, unsigned flags = upAndRunning) {
  return Interface{std::move(name), flags, bytes, std::nullopt};
}

// Names interfaces en0, en1 and so on in list order, so the inventory tests depend only on the
// addresses.
std::vector<Candidate> candidates(std::initializer_list<const char*> addresses) {
  std::vector<Candidate> result;
  int n = 0;
  for (const char* address : addresses) result.push_back({"en" + std::to_string(n++), address});
  return result;
}

// Answers from a table and remembers what it was asked; never touches the network.
struct FakeResolver {
  // Held by shared_ptr so the record survives copies of the function returned below and stays
  // readable from the test.
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  std::optional<std::string> answer = "workstation.tail1234.ts.net";
  NetworkInfo::ReverseResolver function() const {
    // The lambda captures copies of the pointer and the answer, so setting answer after function()
    // does not affect a resolver already made.
    return [asked = asked, answer = answer](const std::string& ipv4) {
      asked->push_back(ipv4);
      return answer;
    };
  }
};

TEST(NetworkInfo, AddressClassesReadTheTextLeniently) {
  const std::tuple<const char*, bool, bool> cases[] = {
      // text, private, tailnet
      {"10.0.0.1", true, false},         {"172.15.0.1", false, false},      {"172.16.0.1", true, false},
      {"172.31.255.255", true, false},   {"172.32.0.1", false, false},      {"192.168.0.1", true, false},
      {"192.169.0.1", false, false},     {"100.63.255.255", false, false},  {"100.64.0.0", false, true},
      {"100.127.255.255", false, true},  {"100.128.0.1", false, false},     {"8.8.8.8", false, false},
      {"10.0.1", false, false},          {"10.0.0.1.5", false, false},      {"10.x.0.0.1", true, false},
      {"10..0.0.1", true, false},        {"10.0.0.999", true, false},       {"100.64.a.b.1.1", false, true},
      {"::ffff:10.0.0.1", false, false}, {"", false, false},                {"localhost", false, false},
  };
  for (const auto& [text, isPrivate, isTailnet] : cases) {
    EXPECT_EQ(NetworkInfo::isPrivateIPv4Address(text), isPrivate) << text;
    EXPECT_EQ(NetworkInfo::isTailscaleIPv4Address(text), isTailnet) << text;
  }
}

TEST(NetworkInfo, CandidatesComeFromRunningPhysicalInterfacesSortedAsText) {
  // The expected list keeps loopback, tailscale0 and the user's br0. It drops container, VM and
  // veth interfaces, interfaces lacking either UP or RUNNING, and entries without an IPv4 address.
  // Only exact duplicates of interface plus address are removed.
  std::vector<Interface> interfaces = {
      ipv4("wlan0", {192, 168, 0, 1}),
      ipv4("eth0", {10, 0, 0, 9}),
      ipv4("eth0", {10, 0, 0, 10}),
      ipv4("eth0", {10, 0, 0, 10}),  // listed twice: counted once
      ipv4("eth1", {10, 0, 0, 10}),  // same address elsewhere: kept
      ipv4("tailscale0", {100, 64, 0, 1}),
      ipv4("br0", {172, 16, 0, 2}),  // a user's own LAN bridge is real
      ipv4("lo", {127, 0, 0, 1}, upAndRunning | IFF_LOOPBACK),
      ipv4("eth2", {10, 1, 1, 1}, IFF_UP),       // up, no carrier
      ipv4("eth3", {10, 2, 2, 2}, IFF_RUNNING),  // administratively down
      ipv4("docker0", {172, 17, 0, 1}),
      ipv4("br-3f2a9c", {172, 18, 0, 1}),
      ipv4("veth12ab", {169, 254, 1, 1}),
      ipv4("virbr0", {192, 168, 122, 1}),
      ipv4("lxcbr0", {10, 0, 3, 1}),
      ipv4("cni0", {10, 88, 0, 1}),
      ipv4("podman1", {10, 89, 0, 1}),
      Interface{"eth0", upAndRunning, std::nullopt, std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 1}},
  };
  EXPECT_EQ(NetworkInfo::ipv4Candidates(interfaces), (std::vector<Candidate>{
                                                         {"eth0", "10.0.0.10"},
                                                         {"eth1", "10.0.0.10"},
                                                         {"eth0", "10.0.0.9"},
                                                         {"tailscale0", "100.64.0.1"},
                                                         {"lo", "127.0.0.1"},
                                                         {"br0", "172.16.0.2"},
                                                         {"wlan0", "192.168.0.1"},
                                                     }));
  // No interfaces give no candidates.
  EXPECT_TRUE(NetworkInfo::ipv4Candidates({}).empty());
}

TEST(NetworkInfo, InventoryChoosesThePrimaryAndRoute) {
  struct Case {
    std::vector<Candidate> list;
    std::optional<Inventory> expected;
  };
  const std::string name = "workstation.tail1234.ts.net";
  const Case cases[] = {
      {candidates({"127.0.0.1", "169.254.10.20", "0.0.0.0"}), std::nullopt},
      {candidates({}), std::nullopt},
      {candidates({"10.0.0.5", "192.168.1.20"}),
       Inventory{"10.0.0.5", "10.0.0.5", std::nullopt, std::nullopt, PreferredRoute::lan}},
      {candidates({"192.168.1.10", "192.168.1.9"}),
       Inventory{"192.168.1.10", "192.168.1.10", std::nullopt, std::nullopt, PreferredRoute::lan}},
      {candidates({"100.100.1.2", "8.8.8.8"}),
       Inventory{"100.100.1.2", std::nullopt, "100.100.1.2", name, PreferredRoute::tailscale}},
      {candidates({"100.100.1.2", "100.64.0.7", "172.20.1.1"}),
       Inventory{"172.20.1.1", "172.20.1.1", "100.100.1.2", name, PreferredRoute::lan}},
      {candidates({"8.8.8.8"}), Inventory{"8.8.8.8", std::nullopt, std::nullopt, std::nullopt, PreferredRoute::automatic}},
      {candidates({"127.0.0.1", "127.0.1.1"}),  // only 127.0.0.1 itself is left out
       Inventory{"127.0.1.1", std::nullopt, std::nullopt, std::nullopt, PreferredRoute::automatic}},
  };
  for (const auto& c : cases) {
    FakeResolver resolver;
    auto inventory = NetworkInfo::pairingEndpointInventory(c.list, resolver.function());
    // The message names the first address so a failing case can be told apart.
    EXPECT_EQ(inventory, c.expected) << (c.list.empty() ? "empty" : c.list.front().address);
    // The name is asked for exactly when there is a tailnet address, and for that address.
    auto tailnet = c.expected ? c.expected->tailscaleHost : std::nullopt;
    EXPECT_EQ(*resolver.asked, tailnet ? std::vector<std::string>{*tailnet} : std::vector<std::string>{});
  }

  // A resolver with no answer still leaves the tailnet address in place; only the hostname stays
  // empty.
  FakeResolver silent;
  silent.answer = std::nullopt;
  auto inventory = NetworkInfo::pairingEndpointInventory(candidates({"100.100.1.2"}), silent.function());
  ASSERT_TRUE(inventory);
  EXPECT_EQ(inventory->tailscaleHost, "100.100.1.2");
  EXPECT_EQ(inventory->tailscaleHostname, std::nullopt);
}

TEST(NetworkInfo, InventoryFromTheInterfaceSource) {
  auto source = [] {
    return std::vector<Interface>{ipv4("docker0", {172, 17, 0, 1}), ipv4("eth0", {203, 0, 113, 7}),
                                  ipv4("tailscale0", {100, 101, 102, 103})};
  };
  FakeResolver resolver;
  auto inventory = NetworkInfo::pairingEndpointInventory(source, resolver.function());
  EXPECT_EQ(inventory, (Inventory{"100.101.102.103", std::nullopt, "100.101.102.103", "workstation.tail1234.ts.net",
                                  PreferredRoute::tailscale}));
  // Unchanged interfaces, same answers: equal inventories.
  EXPECT_EQ(NetworkInfo::pairingEndpointInventory(source, resolver.function()), inventory);

  // This machine's own interfaces read twice compare equal too.
  FakeResolver local;
  // This passes only if the machine's interfaces stay the same between the two reads.
  EXPECT_EQ(NetworkInfo::pairingEndpointInventory(NetworkInfo::systemInterfaces, local.function()),
            NetworkInfo::pairingEndpointInventory(NetworkInfo::systemInterfaces, local.function()));
}

// The resolver is called only for text that parses as a full IPv4 address: "not-an-address" and
// "100.100.1" return nothing without a lookup, as the single entry in asked shows.
TEST(NetworkInfo, ReverseLookupReturnsTheAnswerOrNothingWithoutWaitingForALateOne) {
  FakeResolver resolver;
  EXPECT_EQ(NetworkInfo::reverseDNSLookup("100.100.1.2", std::chrono::seconds(5), resolver.function()),
            "workstation.tail1234.ts.net");
  EXPECT_EQ(NetworkInfo::reverseDNSLookup("not-an-address", std::chrono::seconds(5), resolver.function()),
            std::nullopt);
  EXPECT_EQ(NetworkInfo::reverseDNSLookup("100.100.1", std::chrono::seconds(5), resolver.function()), std::nullopt);
  EXPECT_EQ(*resolver.asked, std::vector<std::string>{"100.100.1.2"}) << "text that is no address is not looked up";

  // A resolver that throws yields nothing instead of passing the exception on.
  EXPECT_EQ(NetworkInfo::reverseDNSLookup(
                "100.100.1.2", std::chrono::seconds(5),
                [](const std::string&) -> std::optional<std::string> { throw std::runtime_error("resolver broke"); }),
            std::nullopt);

  // A resolver that answers only after the caller has given up: the caller
  // gets nothing, and the late answer lands safely in the abandoned box.
  std::promise<void> release;
  // finished lets the test wait for the abandoned call to end, so slow does not touch finished
  // after the test returns.
  std::promise<void> finished;
  auto released = release.get_future().share();
  // released is a shared_future captured by value, so the worker can wait on it on its own copy.
  auto slow = [released, &finished](const std::string&) -> std::optional<std::string> {
    released.wait();
    finished.set_value();
    return "late.example";
  };
  // With a 20 ms limit and a resolver blocked until release, the lookup must return nothing before
  // any answer exists.
  EXPECT_EQ(NetworkInfo::reverseDNSLookup("100.100.1.2", std::chrono::milliseconds(20), slow), std::nullopt);
  release.set_value();
  finished.get_future().wait();
  // The default limit for reverse lookups is three seconds.
  EXPECT_EQ(NetworkInfo::reverseLookupTimeout, std::chrono::seconds(3));
}

TEST(NetworkInfo, ReverseAnswerIsCleanedUp) {
  // Leading and trailing dots are stripped, so "..host.." becomes host.
  EXPECT_EQ(NetworkInfo::reverseNameFromAnswer("host.example.", "10.0.0.1"), "host.example");
  EXPECT_EQ(NetworkInfo::reverseNameFromAnswer("..host..", "10.0.0.1"), "host");
  // An answer that is just the queried address, with or without a final dot, gives no name; so do
  // an answer of dots only and an empty one.
  EXPECT_EQ(NetworkInfo::reverseNameFromAnswer("10.0.0.1", "10.0.0.1"), std::nullopt);
  EXPECT_EQ(NetworkInfo::reverseNameFromAnswer("10.0.0.1.", "10.0.0.1"), std::nullopt);
  EXPECT_EQ(NetworkInfo::reverseNameFromAnswer("...", "10.0.0.1"), std::nullopt);
  EXPECT_EQ(NetworkInfo::reverseNameFromAnswer("", "10.0.0.1"), std::nullopt);
  // Valid multibyte text is kept, and the stray byte is replaced by the UTF-8 replacement
  // character.
  EXPECT_EQ(NetworkInfo::reverseNameFromAnswer("caf\xc3\xa9\xff.lan", "10.0.0.1"), "caf\xc3\xa9\xef\xbf\xbd.lan");
}

TEST(NetworkInfo, PreferredRouteWireTexts) {
  // Raw values are lower case, and fromRawValue matches them exactly: a different case or an
  // unknown text gives nothing.
  EXPECT_EQ(rawValue(PreferredRoute::automatic), "automatic");
  EXPECT_EQ(rawValue(PreferredRoute::lan), "lan");
  EXPECT_EQ(rawValue(PreferredRoute::tailscale), "tailscale");
  EXPECT_EQ(fromRawValue<PreferredRoute>("lan"), PreferredRoute::lan);
  EXPECT_EQ(fromRawValue<PreferredRoute>("LAN"), std::nullopt);
  EXPECT_EQ(fromRawValue<PreferredRoute>("wifi"), std::nullopt);
}

}  // namespace
}  // namespace qmz
