#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "network/NetworkInfo.hpp"

namespace qmz {
namespace {

constexpr int skipStatus = 77;

// Enters a new, empty network namespace: directly when privileged, else
// through a new user namespace in which this process is root.
bool enterNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) == 0) return true;
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  std::ofstream("/proc/self/setgroups") << "deny";
  std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
  std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  return true;
}

std::string describe(const std::optional<NetworkInfo::PairingEndpointInventory>& inventory) {
  if (!inventory) return "none";
  auto text = [](const std::optional<std::string>& s) { return s.value_or("-"); };
  return inventory->primaryHost + " " + text(inventory->lanHost) + " " + text(inventory->tailscaleHost) + " " +
         text(inventory->tailscaleHostname) + " " + std::string(rawValue(inventory->preferredRoute));
}

// The real interface listing, in a namespace of its own: addresses on lo, a
// container-style veth pair, a link without carrier.
TEST(NetworkInfoNamespace, InventoryFromRealInterfaces) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    if (!enterNetworkNamespace()) ::_exit(skipStatus);
    const char* setup =
        "exec >/dev/null 2>&1; "
        "ip link set lo up && "
        "ip addr add 100.100.1.2/32 dev lo && "
        "ip addr add 169.254.3.4/16 dev lo && "
        "ip link add eth9 type veth peer name docker0 && "
        "ip addr add 192.168.77.5/24 dev eth9 && "
        "ip addr add 10.1.2.3/24 dev docker0 && "
        "ip link set eth9 up && ip link set docker0 up && "
        "ip link add eth8 type veth peer name eth7 && "
        "ip addr add 10.0.0.1/24 dev eth8 && ip link set eth8 up && "  // its peer stays down: no carrier
        // The kernel marks a link running a moment after both ends are up
        // (later still on a busy machine): the inventory is read after that.
        "for i in $(seq 400); do ip -o link show eth9 | grep -q 'state UP' && break; sleep 0.05; done && "
        "ip -o link show eth9 | grep -q 'state UP'";
    if (std::system(setup) != 0) ::_exit(skipStatus);
    auto resolver = [](const std::string& ipv4) -> std::optional<std::string> { return "ns-" + ipv4 + ".ts.net"; };
    std::string result = describe(NetworkInfo::pairingEndpointInventory(NetworkInfo::systemInterfaces, resolver));
    if (::write(pipeFds[1], result.data(), result.size()) != static_cast<ssize_t>(result.size())) ::_exit(1);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string output;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == skipStatus) {
    GTEST_SKIP() << "cannot create a network namespace with addresses here (unshare, ip, veth)";
  }
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(output, "192.168.77.5 192.168.77.5 100.100.1.2 ns-100.100.1.2.ts.net lan");
}

}  // namespace
}  // namespace qmz
