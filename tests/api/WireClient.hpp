#pragma once

// A blocking loopback client for the end-to-end tests: HTTP/1.1 requests and
// WebSocket frames over plain TCP or TLS, the TLS side verified with
// OpenSSL against a given root certificate and the address 127.0.0.1.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace qmz::testing {

struct WireResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  std::optional<std::string> header(const std::string& name) const;
};

struct WireFrame {
  int opcode = -1;      // 1 text, 8 close; -1 when the connection ended
  std::string payload;  // a close frame's payload starts with the code
  std::optional<std::uint16_t> closeCode() const;
};

class WireClient {
 public:
  /// Connects to 127.0.0.1:port; with `rootDER` speaks TLS and fails the
  /// test unless the server's chain verifies against that root.
  explicit WireClient(std::uint16_t port, const std::vector<std::uint8_t>* rootDER = nullptr);
  ~WireClient();
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  /// Sends one request (keep-alive) and reads its answer.
  WireResponse request(const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = {});

  /// Sends the upgrade request; true when the server answers 101.
  bool upgrade(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {});
  /// The next frame from the server (waits up to 10 s).
  WireFrame readFrame();

 private:
  void writeAll(const std::string& bytes);
  /// Reads more bytes into buffer_; false at the end of the stream.
  bool fill();
  std::string readHead();
  std::string readExactly(std::size_t count);

  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;  // received and not yet consumed
};

}  // namespace qmz::testing
