#pragma once

// The one current copy of the pin that every request handler reads.

#include <mutex>
#include <string>

namespace qmz {

/// Holds the pin of the certificate the device server presents. The
/// certificate refresher and the rebuild write it; the session-open and
/// pairing-link handlers read it. Readers see the old or the new pin, never a
/// mix. The text is stored as given, unchecked.
class TLSPinHolder {
 public:
  explicit TLSPinHolder(std::string initial);

  TLSPinHolder(const TLSPinHolder&) = delete;
  TLSPinHolder& operator=(const TLSPinHolder&) = delete;

  /// The pin now.
  std::string current() const;
  /// Replaces the pin. Notifies nobody: whoever must also tell the
  /// advertisement does so itself.
  void update(std::string pin);
  /// Same as current().
  std::string snapshot() const;

 private:
  mutable std::mutex mutex_;  // guards current_
  std::string current_;       // the pin handed to readers
};

}  // namespace qmz
