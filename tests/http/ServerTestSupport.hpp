#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http/TlsServerContext.hpp"

namespace qmz::testing {

/// A throwaway root and a server certificate for 127.0.0.1 made with the
/// openssl command in a temporary folder.
struct TestCertificates {
  std::filesystem::path folder;
  std::filesystem::path rootPem;
  std::vector<std::uint8_t> serverDer;
  std::vector<std::uint8_t> rootDer;
  std::vector<std::uint8_t> keyDer;

  static const TestCertificates& shared();
  std::shared_ptr<TlsServerContext> context() const;
};

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output (and error when asked for)
};

/// Runs a shell command and collects its output.
CommandResult runCommand(const std::string& command);

/// A blocking loopback TCP client for hand-made requests and frames.
class RawClient {
 public:
  /// Connects to 127.0.0.1:`port`, from `source` (another loopback address,
  /// "127.0.0.2", stands for a second peer) when given.
  explicit RawClient(std::uint16_t port, const char* source = nullptr);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(const std::string& bytes);
  /// Reads until `predicate` holds for what has arrived, the peer closes or
  /// a minute passes without data. Returns everything read so far.
  std::string readUntil(const std::string& marker);
  std::string readCount(std::size_t bytes);
  /// Reads until the peer closes (or a minute of silence).
  std::string readAll();
  void close();
  /// Closes with a reset (RST) instead of an orderly FIN.
  void reset();
  /// Reads and drops whatever comes until the server closes the connection
  /// (true) or `limit` passes first (false).
  bool waitForClose(std::chrono::milliseconds limit);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

/// A blocking loopback TLS client (no certificate check: the tests look at
/// the server's framing, not its identity).
class TlsRawClient {
 public:
  explicit TlsRawClient(std::uint16_t port);
  ~TlsRawClient();
  TlsRawClient(const TlsRawClient&) = delete;
  TlsRawClient& operator=(const TlsRawClient&) = delete;

  void send(const std::string& bytes);
  std::string readCount(std::size_t bytes);
  /// How the stream ended after reading everything (a minute of silence ends too).
  enum class Ending { closeNotify, abrupt, timeout };
  Ending readToEnd(std::string* received = nullptr);
  /// Closes the TCP connection with a reset, no close_notify.
  void reset();

 private:
  RawClient tcp_;
  void* ctx_ = nullptr;  // SSL_CTX
  void* ssl_ = nullptr;  // SSL
};

/// The upgrade request a WebSocket client sends.
std::string upgradeRequest(const std::string& path);

/// A masked client frame.
std::string clientFrame(std::uint8_t first, const std::string& payload, bool masked = true);

/// The Content-Length-framed answers in `bytes`, split.
std::vector<std::string> splitResponses(const std::string& bytes);

}  // namespace qmz::testing
