#pragma once

// The updater's only road to the network: plain GETs, to memory or to a
// file, each with a size cap. The backend is CurlHttpClient; tests of code
// above it use FakeHttpClient.

#include <cstdint>
#include <filesystem>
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
  /// Any status is returned, not thrown. Throws HttpClientError.
  virtual HttpReply get(const std::string& url, std::uint64_t maxBodyBytes) = 0;

  /// GET `url` into `file` (created or truncated); more than `maxBytes`
  /// fails. What was written stays on failure: the caller removes it.
  /// Throws HttpClientError.
  virtual HttpReply getToFile(const std::string& url, const std::filesystem::path& file,
                              std::uint64_t maxBytes) = 0;
};

/// A transfer that did not complete.
class HttpClientError : public UpdaterError {
 public:
  enum class Kind {
    unsupportedScheme,  // the URL's scheme is not one this client may use
    invalidURL,         // the text is no URL
    bodyTooLarge,       // the body passed the cap
    transport,          // connection, TLS, time-out, file: the library's message
  };

  static HttpClientError unsupportedScheme(std::string scheme);
  static HttpClientError invalidURL(std::string url);
  static HttpClientError bodyTooLarge(std::uint64_t limit);
  static HttpClientError transport(std::string message);

  Kind kind() const { return kind_; }

 private:
  HttpClientError(Kind kind, std::string description);
  Kind kind_;
};

}  // namespace qmz
