#pragma once

// The updater's only road to the network: plain GETs, to memory or to a
// file, each with a size cap, each cancellable through a stop token. The
// backend is CurlHttpClient; tests of code above it use FakeHttpClient.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "updater/UpdaterError.hpp"

namespace qmz {

/// What came back. `isHttp` is false for a response that is not an HTTP
/// one (a file URL a test configuration allows); it then has no status.
struct HttpReply {
  long status = 0;
  bool isHttp = true;
  std::string body;  // empty for getToFile
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  /// GET `url` and keep the body in memory; more than `maxBodyBytes` fails.
  /// Any status is returned, not thrown. Throws HttpClientError; a stop
  /// requested on `stop` before or during the transfer ends it within about
  /// a second with `HttpClientError::cancelled()`.
  virtual HttpReply get(const std::string& url, std::uint64_t maxBodyBytes, std::stop_token stop = {}) = 0;

  /// GET `url` into `file` (created or truncated); more than `maxBytes`
  /// fails. What was written stays on failure: the caller removes it.
  /// Throws HttpClientError; `stop` as for get().
  virtual HttpReply getToFile(const std::string& url, const std::filesystem::path& file,
                              std::uint64_t maxBytes, std::stop_token stop = {}) = 0;
};

/// A transfer that did not complete.
class HttpClientError : public UpdaterError {
 public:
  enum class Kind {
    unsupportedScheme,  // the URL's scheme is not one this client may use
    invalidURL,         // the text is no URL
    bodyTooLarge,       // the body passed the cap
    transport,          // connection, TLS, time-out, file: the library's message
    cancelled,          // the caller asked the transfer to stop
  };

  static HttpClientError unsupportedScheme(std::string scheme);
  static HttpClientError invalidURL(std::string url);
  /// `declaredBytes`: the body's size as the server announced it, when it did.
  static HttpClientError bodyTooLarge(std::uint64_t limit, std::optional<std::uint64_t> declaredBytes = std::nullopt);
  static HttpClientError transport(std::string message);
  static HttpClientError cancelled();

  Kind kind() const { return kind_; }
  /// For bodyTooLarge: the size the server announced, if any.
  const std::optional<std::uint64_t>& declaredBytes() const { return declaredBytes_; }

 private:
  HttpClientError(Kind kind, std::string description);
  Kind kind_;
  std::optional<std::uint64_t> declaredBytes_;
};

}  // namespace qmz
