#pragma once

// A stable identifier of this machine that the host may publish.

#include <filesystem>
#include <optional>
#include <string>

namespace qmz {

/// The machine's identifier as upper-case hyphenated UUID text. The host
/// broadcasts it (pairing link, session answer, local-network advertisement),
/// so it must never be the confidential /etc/machine-id itself.
class HardwareID {
 public:
  /// Where the identifier comes from; tests point these at temporary files.
  struct Sources {
    std::filesystem::path productUUID = "/sys/class/dmi/id/product_uuid";
    std::filesystem::path machineID = "/etc/machine-id";
  };

  /// The firmware's product UUID when it is readable and not a placeholder;
  /// otherwise an id derived for this application from the machine id (the
  /// machine id cannot be recovered from it); absent when neither exists.
  static std::optional<std::string> platformUUID();
  static std::optional<std::string> platformUUID(const Sources& sources);
};

}  // namespace qmz
