#pragma once

// What the desktop program needs of the running host and of the permission
// checks. The program adapts the real services to these; tests pass fakes.

#include <optional>
#include <string>
#include <vector>

#include "network/NetworkInfo.hpp"
#include "pairing/PairedDevice.hpp"
#include "runtime/HostState.hpp"

namespace qmz {

/// Whether the two things the host needs of the desktop are there.
struct PermissionState {
  bool screenRecording = false;  // the screen can be captured
  bool accessibility = false;    // input can be injected
  friend bool operator==(const PermissionState&, const PermissionState&) = default;
};

/// The started host. Calls come from the main thread; each is short (the
/// host's state is read under its own locks).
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

/// The permission checks. `currentState` is cheap; the other two may talk to
/// the display server and run off the main thread.
class PermissionChecker {
 public:
  virtual ~PermissionChecker() = default;
  virtual PermissionState currentState() = 0;
  virtual PermissionState refreshedState() = 0;
  virtual bool refreshScreenRecordingConfirmation() = 0;
};

/// The line that sums up where devices reach the host: "LAN host:port",
/// "Tailnet host:port" joined by " · ", "Primary host:port" only when neither
/// exists; without an inventory "No non-loopback IPv4 address".
std::string pairingRouteSummary(const std::optional<NetworkInfo::PairingEndpointInventory>& inventory, int port);

}  // namespace qmz
