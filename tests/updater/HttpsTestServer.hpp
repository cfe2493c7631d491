#pragma once

// A loopback HTTPS server on our own web frame, with a certificate for
// 127.0.0.1 issued by a throwaway test root, and a client that trusts it.

#include <atomic>
#include <memory>
#include <string>

#include "http/HttpServer.hpp"
#include "http/Router.hpp"
#include "updater/CurlHttpClient.hpp"

namespace qmz::testing {

class HttpsTestServer {
 public:
  /// Serves `router` over HTTPS (or plain HTTP when `tls` is false) on an
  /// ephemeral loopback port.
  explicit HttpsTestServer(Router router, bool tls = true);
  ~HttpsTestServer();

  /// "https://127.0.0.1:<port><path>" (or http).
  std::string url(const std::string& path) const;

  /// A client that trusts the test root, with a short idle limit.
  static std::shared_ptr<CurlHttpClient> trustingClient(
      std::chrono::seconds idleTimeout = std::chrono::seconds{60});
  /// A client with the system's trust anchors only.
  static std::shared_ptr<CurlHttpClient> systemTrustClient();

 private:
  bool tls_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace qmz::testing
