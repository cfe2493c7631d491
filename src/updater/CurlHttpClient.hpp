#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "updater/HttpClient.hpp"

namespace qmz {

struct CurlHttpClientOptions {
  /// Trust anchors instead of the system's (tests use their own CA).
  std::optional<std::filesystem::path> caFile;
  /// Also accept "file" URLs (test configurations only). Redirects stay
  /// HTTPS-only whatever this says.
  bool allowFileURLs = false;
  std::chrono::seconds connectTimeout{60};
  /// A transfer that moves less than one byte per second for this long ends;
  /// a slow but moving download is never cut short.
  std::chrono::seconds idleTimeout{60};
};

/// HttpClient over libcurl: HTTPS only (redirects included, at most 10),
/// peer and host verified, no cookies, no proxies beyond the environment's.
/// Each call is one blocking transfer on the calling thread; the object holds
/// no state beyond its options and may be used from any thread. A stop is
/// seen through libcurl's progress callback, which runs at least about once a
/// second even while nothing arrives.
class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(CurlHttpClientOptions options = {});

  HttpReply get(const std::string& url, std::uint64_t maxBodyBytes, std::stop_token stop = {}) override;
  HttpReply getToFile(const std::string& url, const std::filesystem::path& file, std::uint64_t maxBytes,
                      std::stop_token stop = {}) override;

  /// One client with the default options for the whole process.
  static std::shared_ptr<CurlHttpClient> shared();

 private:
  CurlHttpClientOptions options_;  // fixed at construction
};

}  // namespace qmz
