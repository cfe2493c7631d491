/*
 * Builds the server-side TLS context from DER bytes. An asio TLS server context is limited to TLS
 * 1.2 and later, with compression and renegotiation turned off. It is loaded with the leaf
 * certificate, its issuers and the private key, and the key is checked against the certificate.
 * The context is then wrapped in the Impl of a new TlsServerContext. Each failure throws
 * TlsContextError, carrying OpenSSL's queued error text when there is one.
 */
#include "http/TlsServerContext.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "http/detail/TlsServerContextImpl.hpp"

namespace qmz {
namespace {

// Takes the earliest queued OpenSSL error and clears the rest of the queue, so old errors cannot
// show up in a later message. With an empty queue, only `what` is returned.
std::string lastOpenSslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return what + ": " + text;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Parses exactly one DER certificate. d2i_X509 moves `p` past what it read, so a `p` that stops
// short of the end means trailing bytes, and that input is refused too.
std::unique_ptr<X509, X509Free> readCertificate(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr || p != der.data() + der.size()) {
    X509_free(cert);
    throw TlsContextError(lastOpenSslError("certificate is not DER"));
  }
  return std::unique_ptr<X509, X509Free>(cert);
}

}  // namespace

TlsServerContext::TlsServerContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsServerContext::~TlsServerContext() = default;

std::shared_ptr<TlsServerContext> TlsServerContext::fromDer(
    const std::vector<std::vector<std::uint8_t>>& chainDer,
    const std::vector<std::uint8_t>& privateKeyDer) {
  if (chainDer.empty()) throw TlsContextError("certificate chain is empty");
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    throw TlsContextError(lastOpenSslError("cannot set the minimum TLS version"));
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

  auto leaf = readCertificate(chainDer.front());
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    throw TlsContextError(lastOpenSslError("server certificate refused"));
  }
  // Entries after the first are issuers, added after the leaf in the order given.
  for (std::size_t i = 1; i < chainDer.size(); ++i) {
    auto issuer = readCertificate(chainDer[i]);
    // add1 takes its own reference.
    if (SSL_CTX_add1_chain_cert(ctx, issuer.get()) != 1) {
      throw TlsContextError(lastOpenSslError("chain certificate refused"));
    }
  }

  const unsigned char* p = privateKeyDer.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(privateKeyDer.size())));
  if (!key) throw TlsContextError(lastOpenSslError("private key is not DER"));
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    throw TlsContextError(lastOpenSslError("private key refused"));
  }
  // Runs only after both the certificate and the key are set, because it compares the two.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    throw TlsContextError(lastOpenSslError("private key does not match the certificate"));
  }
  auto impl = std::make_unique<Impl>();
  impl->context = std::move(context);
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<TlsServerContext>(new TlsServerContext(std::move(impl)));
}

}  // namespace qmz
