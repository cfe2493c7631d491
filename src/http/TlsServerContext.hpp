#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace qmz {

/// A certificate chain or key that TLS cannot use.
class TlsContextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The TLS settings of one HTTPS listener: certificate chain, private key,
/// TLS 1.2 at least. Shared: a rebuilt server gets a new one while
/// connections of the old server keep theirs.
class TlsServerContext {
 public:
  /// `chainDer` is the server certificate first, then its issuers (the root);
  /// `privateKeyDer` is the server key (PKCS#8 or the traditional form).
  static std::shared_ptr<TlsServerContext> fromDer(
      const std::vector<std::vector<std::uint8_t>>& chainDer,
      const std::vector<std::uint8_t>& privateKeyDer);

  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  struct Impl;
  /// The network layer's view (an asio::ssl::context inside).
  Impl& impl() const { return *impl_; }

 private:
  explicit TlsServerContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;  // holds the shared ssl context
};

}  // namespace qmz
