#pragma once

// The file that keeps paired devices across restarts: "paired-devices.json",
// one compact JSON object mapping each device identifier to its record.
//
// The file is read once, when the pairing manager starts, and rewritten whole
// after every change: atomically (a 0600 temporary file, fsync, rename) in a
// folder restricted to the user (0700). A file that exists but cannot be read
// or decoded is reported on standard error and the host starts without
// devices; before the first write replaces it, it is moved aside as
// "paired-devices.json.corrupt-<UTC timestamp>" so nothing is lost silently.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/Clock.hpp"
#include "pairing/PairedDevice.hpp"

namespace qmz {

/// A failed write of the paired-device file (folder, move-aside, temporary
/// file or rename); the message names the path and the system error.
class PairedDeviceStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PairedDeviceStore {
 public:
  /// Device identifier to record, in the order the pairing manager iterates.
  using Devices = std::map<std::string, PairedDevice>;

  /// `clock` dates the name of a moved-aside corrupt file.
  explicit PairedDeviceStore(std::filesystem::path file, const Clock& clock = SystemClock::shared());

  PairedDeviceStore(const PairedDeviceStore&) = delete;
  PairedDeviceStore& operator=(const PairedDeviceStore&) = delete;

  /// "$XDG_DATA_HOME/QuillmereHost/paired-devices.json", the data home
  /// defaulting to "~/.local/share".
  static std::filesystem::path defaultLocation();

  const std::filesystem::path& file() const { return file_; }

  /// Removes temporary files an interrupted save left beside the file, then
  /// reads it. No file: no devices, silently. A file that cannot be
  /// read or decoded (any record) gives no devices, the line
  /// "[PairingManager] load failed: <reason>" on standard error, and is moved
  /// aside by the next save.
  Devices load();

  /// Replaces the file with `devices`. `revision` numbers the caller's
  /// in-memory state (higher is newer): saves are serialised here, and one
  /// older than the last written is skipped, so callers may save without
  /// holding their own lock while the file never goes back in time.
  /// Throws PairedDeviceStoreError.
  void save(const Devices& devices, std::uint64_t revision);

 private:
  void moveCorruptFileAside();

  const std::filesystem::path file_;  // the paired-device file
  const Clock& clock_;                // dates moved-aside files
  std::mutex writeMutex_;             // serialises save(); guards the two fields below
  bool corruptFilePending_ = false;   // load found an unusable file not yet moved aside
  std::uint64_t writtenRevision_ = 0; // newest revision on disk
};

}  // namespace qmz
