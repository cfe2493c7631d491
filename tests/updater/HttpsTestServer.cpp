#include "HttpsTestServer.hpp"

#include "http/ServerTestSupport.hpp"

namespace qmz::testing {

HttpsTestServer::HttpsTestServer(Router router, bool tls) : tls_(tls) {
  HttpServerOptions options;
  options.host = "127.0.0.1";
  // Port 0 lets the system choose a free port; url() reads the chosen one back from the server.
  options.port = 0;
  if (tls) options.tls = TestCertificates::shared().context();
  server_ = std::make_unique<HttpServer>(std::move(options), std::move(router));
  server_->start();
}

HttpsTestServer::~HttpsTestServer() { server_->stop(); }

std::string HttpsTestServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(server_->port()) +
         path;
}

std::shared_ptr<CurlHttpClient> HttpsTestServer::trustingClient(std::chrono::seconds idleTimeout) {
  CurlHttpClientOptions options;
  // Trusting the test root's PEM lets the loopback certificate verify without turning verification
  // off.
  options.caFile = TestCertificates::shared().rootPem;
  options.idleTimeout = idleTimeout;
  return std::make_shared<CurlHttpClient>(options);
}

std::shared_ptr<CurlHttpClient> HttpsTestServer::systemTrustClient() {
  return std::make_shared<CurlHttpClient>();
}

}  // namespace qmz::testing
