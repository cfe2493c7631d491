#pragma once

// The host's own certificate authority: a root and a server certificate on
// P-256 keys, kept as three DER files in the TLS folder.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.hpp"
#include "tls/TLSMaterial.hpp"

namespace qmz {

/// A failure to create the folder, build or sign a certificate, or read or
/// write a file.
class TLSError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One subjectAltName entry: a dNSName (the normalised text) or an
/// iPAddress (4 bytes, network order).
struct SubjectAlternativeName {
  enum class Kind { dnsName, ipAddress };

  Kind kind;
  std::string value;  // the name's text, or the 4 address bytes

  static SubjectAlternativeName dnsName(std::string name) { return {Kind::dnsName, std::move(name)}; }
  static SubjectAlternativeName ipAddress(const std::array<std::uint8_t, 4>& bytes) {
    return {Kind::ipAddress, std::string(bytes.begin(), bytes.end())};
  }

  friend auto operator<=>(const SubjectAlternativeName&, const SubjectAlternativeName&) = default;
};

/// Owns the TLS folder: "server-cert.der", "root-cert.der" and
/// "server-key.der". Keeps no state of its own; every call works on the files.
/// The root's key is never stored, so every issue makes a new root as well.
class TLSManager {
 public:
  /// Touches no file. `clock` dates the certificates issued.
  explicit TLSManager(std::filesystem::path directory, const Clock& clock = SystemClock::shared());

  /// "tls" in the host's data folder ($XDG_DATA_HOME/QuillmereHost).
  static const std::filesystem::path& defaultDirectory();

  /// The stored material when it is sound and its server certificate covers
  /// "localhost", "127.0.0.1" and the given hosts; otherwise new material,
  /// issued and stored over all three files. Stored files that are there but
  /// unusable (unreadable, damaged, one missing, not a set — a key or a root
  /// of another issue —, not of our making) are reported on standard error, naming the file, since the new
  /// pin makes every paired phone pair again; a missing set or a certificate
  /// that only lacks a new address is replaced quietly. Throws TLSError only
  /// when new material cannot be issued or stored.
  TLSMaterial loadOrCreate(const std::vector<std::string>& subjectAlternativeHosts) const;

  /// The given hosts, normalised, that the stored server certificate does not
  /// name, in order (repeats kept, empty ones skipped). Throws TLSError when
  /// that certificate cannot be read or parsed.
  std::vector<std::string> persistedLeafMissingSANLabels(const std::vector<std::string>& endpointHosts) const;

  const std::filesystem::path& directory() const { return directory_; }
  const std::filesystem::path& certificatePath() const { return certificatePath_; }
  const std::filesystem::path& rootCertificatePath() const { return rootCertificatePath_; }
  const std::filesystem::path& privateKeyPath() const { return privateKeyPath_; }

  /// Trimmed, lower case, trailing dots removed; nothing when that leaves
  /// nothing. The certificate refresher compares hosts by the same rule.
  static std::optional<std::string> normalizedHost(std::string_view host);
  /// "localhost", "127.0.0.1", then the given hosts, normalised, empty and
  /// repeated ones dropped (the first occurrence keeps its place).
  static std::vector<std::string> normalizedSubjectAlternativeHosts(const std::vector<std::string>& hosts);
  /// The entries for normalizedSubjectAlternativeHosts(hosts): an iPAddress
  /// for a dotted IPv4 address, a dNSName for anything else (IPv6 included).
  static std::vector<SubjectAlternativeName> subjectAlternativeNames(const std::vector<std::string>& hosts);
  /// The 4 bytes of a dotted-quad IPv4 address, or nothing.
  static std::optional<std::array<std::uint8_t, 4>> ipv4AddressBytes(std::string_view host);

 private:
  /// The stored set; nothing when no file of it exists yet. Throws why a
  /// stored set cannot be used, naming the file at fault.
  std::optional<TLSMaterial> loadExisting(const std::vector<SubjectAlternativeName>& required) const;
  TLSMaterial createAndPersist(const std::vector<SubjectAlternativeName>& names) const;

  std::filesystem::path directory_;            // the TLS folder
  std::filesystem::path certificatePath_;      // server-cert.der
  std::filesystem::path rootCertificatePath_;  // root-cert.der
  std::filesystem::path privateKeyPath_;       // server-key.der
  const Clock* clock_;                         // dates new certificates
};

}  // namespace qmz
