#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "network/NetworkPathMonitor.hpp"

namespace qmz {

/// A port the advertisement cannot carry.
class BonjourAdvertiserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The DNS-SD text record: keys and values in the order they are published.
using TextRecord = std::vector<std::pair<std::string, std::string>>;

/// Publishes the host on the local network as a DNS-SD service over
/// multicast DNS (through the Avahi daemon), with a text record carrying the
/// port, the primary IPv4 address, the certificate pin, the computer's name,
/// the user's name and the hardware identifier.
///
/// The text record is rebuilt in full at start, on every network path change
/// and on every pin update, and replaced in place on the published service.
/// Rebuilds may start on several threads at once; the one that started last
/// is what stays published. A missing or restarting daemon is survived: the
/// service is published (again) as soon as the daemon is there. A system bus
/// that cannot be reached at start is tried again after 0.5 s, then after
/// pauses doubling up to 30 s.
class BonjourAdvertiser {
 public:
  static constexpr const char* defaultName = "Quillmere Host";
  static constexpr const char* domain = "local";

  /// Where the text record's machine facts come from; replaceable for tests.
  struct Environment {
    /// The primary IPv4 address (eligible candidates: private, then VPN, then any).
    std::function<std::optional<std::string>()> primaryIPv4;
    /// The computer's name as shown to people, when the system has one.
    std::function<std::optional<std::string>()> localizedHostName;
    /// The login name of the user running the host.
    std::function<std::string()> userName;
    /// Makes the monitor whose reports rebuild the text record.
    PathMonitorFactory pathMonitorFactory;

    /// The machine's own answers and the netlink path monitor.
    static Environment system();
  };

  /// Stores the fields; publishes nothing yet. `type` may carry a trailing
  /// dot ("_qmzlink._tcp."). Throws BonjourAdvertiserError when `port` is not
  /// a TCP port.
  BonjourAdvertiser(int port, std::optional<std::string> pinSHA256, std::optional<std::string> hardwareID,
                    std::string type, std::string name, Environment environment = Environment::system());
  ~BonjourAdvertiser();

  BonjourAdvertiser(const BonjourAdvertiser&) = delete;
  BonjourAdvertiser& operator=(const BonjourAdvertiser&) = delete;

  /// Builds the text record, publishes the service, then starts watching
  /// network paths. Does nothing when already started.
  void start();
  /// Stops watching network paths, then withdraws the service.
  void stop();
  /// Replaces the pin and rebuilds the text record; before start() it only
  /// prepares the record.
  void updatePin(std::string pin);

  /// The text record as it would be built now.
  TextRecord currentTextRecord() const;

  /// The computer's name: PRETTY_HOSTNAME from `machineInfoPath` when set,
  /// else the host name, else nothing.
  static std::optional<std::string> localizedHostName(const std::string& machineInfoPath = "/etc/machine-info");
  /// The service name for a computer name: the name itself, or
  /// "Quillmere Host" when there is none.
  static std::string advertisedName(const std::optional<std::string>& localizedName);

 private:
  struct Publication;

  /// Builds the whole record and hands it to the publication, if any.
  void updateTXTRecord();
  void startNetworkMonitoring();

  const std::uint16_t port_;                  // the advertised TCP port
  const std::optional<std::string> hardwareID_;  // published as "hardware_id" when set
  const std::string type_;                    // service type without a trailing dot
  const std::string name_;                    // the wanted service name (Avahi may pick another on a conflict)
  const Environment environment_;             // machine facts and the monitor factory

  mutable std::mutex lock_;                   // guards the fields below
  std::optional<std::string> pinSHA256_;      // published as "pin_sha256" when set
  std::uint64_t rebuildCount_ = 0;            // numbers the rebuilds in the order they start
  std::uint64_t latestRecordNumber_ = 0;      // number of the rebuild that made `latestRecord_`
  TextRecord latestRecord_;                   // the newest record, handed to a publication at start
  std::shared_ptr<Publication> publication_;  // present between start() and stop()

  std::unique_ptr<PathMonitor> pathMonitor_;  // present between start() and stop(); touched by start/stop only
};

}  // namespace qmz
