#pragma once

// A loopback HTTPS server on our own web frame, with a certificate for
// 127.0.0.1 issued by a throwaway test root, and a client that trusts it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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

/// Counts requests that reached a route, so a test can act once a transfer
/// is really under way.
class RequestArrivals {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    arrived_.notify_all();
  }
  int seen() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  /// False when fewer than `wanted` arrived within 30 s.
  bool waitFor(int wanted) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= wanted; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  int count_ = 0;
};

}  // namespace qmz::testing
