#pragma once

// What the desktop program needs of the running host. The program adapts the
// real runtime to this; tests pass a fake.

#include <optional>
#include <string>
#include <vector>

#include "capture/PermissionManager.hpp"
#include "network/NetworkInfo.hpp"
#include "pairing/PairedDevice.hpp"
#include "runtime/HostState.hpp"

namespace qmz {

/// The started host. Calls come from the main thread and are short (the
/// host's state is read under its own locks), except removePairedDevice,
/// which writes the store and runs on a background thread.
class ShellRuntime {
 public:
  virtual ~ShellRuntime() = default;
  virtual HostStatusSnapshot statusSnapshot() = 0;
  /// Most recently paired first.
  virtual std::vector<PairedDevice> listPairedDevices() = 0;
  /// Throws when the store cannot be saved; an unknown id changes nothing.
  virtual void removePairedDevice(const std::string& deviceID) = 0;
  /// The assistant server's token.
  virtual std::string localAPIToken() = 0;
  /// The device-facing port.
  virtual int lanPort() = 0;
  /// The loopback assistant server's port.
  virtual int aiPort() = 0;
};

/// The line that sums up where devices reach the host: "LAN host:port",
/// "Tailnet host:port" joined by " · ", "Primary host:port" only when neither
/// exists; without an inventory "No non-loopback IPv4 address".
std::string pairingRouteSummary(const std::optional<NetworkInfo::PairingEndpointInventory>& inventory, int port);

}  // namespace qmz
