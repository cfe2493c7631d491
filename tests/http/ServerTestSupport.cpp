/*
 * Helpers for tests that talk to an HTTP server over raw sockets: running shell commands, making a
 * throwaway certificate chain once per process, plain and TLS clients, and builders for WebSocket
 * upgrade requests, client frames and split pipelined responses. RawClient's read methods share
 * the pending_ buffer, so bytes read past a marker or count are handed out by the next read.
 * TlsRawClient runs TLS over a RawClient's socket but reads straight from the TLS session, never
 * through pending_. The certificate folder lives in /tmp and is deleted when the program exits.
 */
#include "ServerTestSupport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace qmz::testing {
namespace {

/// How long a read waits for the next bytes before it gives up. An answer
/// of many megabytes can take seconds to be made and copied on a busy
/// machine; only a server that never answers should run into this.
constexpr timeval kSilenceLimit{60, 0};

// Returns the whole file as bytes; a file that cannot be opened yields an empty vector.
std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Runs the command through the shell and collects its standard output; if popen fails the
// default-constructed result is returned.
CommandResult runCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> chunk{};
  std::size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.output.append(chunk.data(), n);
  int status = pclose(pipe);
  // A child that did not exit normally, for example one killed by a signal, is reported as -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

const TestCertificates& TestCertificates::shared() {
  // The static is built once, on the first call; if the lambda throws, the next call tries again.
  static const TestCertificates certificates = [] {
    TestCertificates c;
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/qmz-http-certs-XXXXXX";
    c.folder = mkdtemp(pattern);
    std::string d = c.folder.string();
    std::ofstream(c.folder / "server.ext")
        << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=critical,CA:FALSE\n"
           "extendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature\n";
    // Creates a P-256 root key and self-signed root valid two days, then a server key and request
    // signed by that root, then DER copies of both certificates and the server key; 2>&1 puts
    // openssl's errors into the output used by the exception below.
    std::string script =
        "(cd " + d + " && "
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out root.key && "
        "openssl req -x509 -new -key root.key -subj '/CN=Test Root' -days 2 -out root.pem "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign && "
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out server.key && "
        "openssl req -new -key server.key -subj '/CN=127.0.0.1' -out server.csr && "
        "openssl x509 -req -in server.csr -CA root.pem -CAkey root.key -CAcreateserial -days 2 "
        "-extfile server.ext -out server.pem && "
        "openssl x509 -in server.pem -outform DER -out server.der && "
        "openssl x509 -in root.pem -outform DER -out root.der && "
        "openssl pkey -in server.key -outform DER -out server.key.der) 2>&1";
    auto made = runCommand(script);
    if (made.exitCode != 0) throw std::runtime_error("openssl failed: " + made.output);
    c.rootPem = c.folder / "root.pem";
    c.serverDer = readFile(c.folder / "server.der");
    c.rootDer = readFile(c.folder / "root.der");
    c.keyDer = readFile(c.folder / "server.key.der");
    return c;
  }();
  // Removes the temporary folder when the test program ends.
  static const struct Remover {
    std::filesystem::path folder;
    // The error_code overload keeps a failed removal from throwing out of a destructor during
    // program exit.
    ~Remover() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } remover{certificates.folder};
  return certificates;
}

// The chain is passed leaf first, then the root that signed it.
std::shared_ptr<TlsServerContext> TestCertificates::context() const {
  return TlsServerContext::fromDer({serverDer, rootDer}, keyDer);
}

// A non-null source is an IPv4 address bound before connecting, with port 0 so the system picks
// the port; the peer is always 127.0.0.1.
RawClient::RawClient(std::uint16_t port, const char* source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (source != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      throw std::runtime_error("bind failed");
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect failed");
  }
  // TCP_NODELAY sends small writes at once; SO_RCVTIMEO makes recv fail with EAGAIN after
  // kSilenceLimit of silence, which every read loop here treats as the end of input.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &kSilenceLimit, sizeof kSilenceLimit);
}

RawClient::~RawClient() { close(); }

// fd_ of -1 marks the socket closed, so repeated calls and the destructor do nothing more.
void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Linger on with a zero timeout makes close send a reset instead of an orderly FIN.
void RawClient::reset() {
  if (fd_ < 0) return;
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close();
}

// Reads and discards data until the peer closes or the socket fails with an error other than a
// timeout or interrupt, shrinking the receive timeout each round so the whole wait stays within
// limit; discarded bytes never reach pending_.
bool RawClient::waitForClose(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  char chunk[4096];
  bool closed = false;
  while (!closed) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // For 1500 ms left, the timeout is 1 s and 500000 µs.
    timeval timeout{static_cast<time_t>(left.count() / 1000000),
                    static_cast<suseconds_t>(left.count() % 1000000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      closed = true;
    }
  }
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &kSilenceLimit, sizeof kSilenceLimit);
  return closed;
}

// Loops over partial sends; MSG_NOSIGNAL avoids SIGPIPE on a closed peer, and any error stops
// sending silently, leaving the rest unsent.
void RawClient::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Returns everything up to and including the first marker, keeping later bytes in pending_; if the
// stream ends first, all buffered bytes are returned. With pending_ "HEAD\r\n\r\nabc" and marker
// "\r\n\r\n", "HEAD\r\n\r\n" is returned and "abc" stays.
std::string RawClient::readUntil(const std::string& marker) {
  char chunk[4096];
  while (pending_.find(marker) == std::string::npos) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
  auto at = pending_.find(marker);
  std::size_t end = at == std::string::npos ? pending_.size() : at + marker.size();
  std::string out = pending_.substr(0, end);
  pending_.erase(0, end);
  return out;
}

// Returns exactly bytes characters, or fewer if the stream ends first; extra received bytes stay
// in pending_.
std::string RawClient::readCount(std::size_t bytes) {
  char chunk[4096];
  while (pending_.size() < bytes) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
  std::string out = pending_.substr(0, bytes);
  pending_.erase(0, out.size());
  return out;
}

// Reads until close, error or silence timeout and returns all buffered bytes, leaving pending_
// empty.
std::string RawClient::readAll() {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
  return std::exchange(pending_, {});
}

// tcp_ connects first; verification is off, so the self-signed test chain is accepted.
TlsRawClient::TlsRawClient(std::uint16_t port) : tcp_(port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, tcp_.fd());
  ctx_ = ctx;
  ssl_ = ssl;
  if (SSL_connect(ssl) != 1) throw std::runtime_error("TLS handshake failed");
}

// No close_notify is sent; the tcp_ member closes the socket after this body runs.
TlsRawClient::~TlsRawClient() {
  SSL_free(static_cast<SSL*>(ssl_));
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsRawClient::send(const std::string& bytes) {
  if (!bytes.empty()) SSL_write(static_cast<SSL*>(ssl_), bytes.data(), static_cast<int>(bytes.size()));
}

std::string TlsRawClient::readCount(std::size_t bytes) {
  std::string out;
  char chunk[4096];
  while (out.size() < bytes) {
    // want is capped at the remaining count because bytes read past it would have nowhere to be
    // kept.
    int want = static_cast<int>(std::min(sizeof chunk, bytes - out.size()));
    int n = SSL_read(static_cast<SSL*>(ssl_), chunk, want);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

// Classifies the end of the stream: closeNotify for a TLS close alert, timeout when the receive
// timeout fired, abrupt for any other end such as a bare TCP close or reset.
TlsRawClient::Ending TlsRawClient::readToEnd(std::string* received) {
  char chunk[4096];
  for (;;) {
    // Cleared so a stale EAGAIN from an earlier call is not taken for a timeout.
    errno = 0;
    int n = SSL_read(static_cast<SSL*>(ssl_), chunk, sizeof chunk);
    if (n > 0) {
      if (received != nullptr) received->append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    int error = SSL_get_error(static_cast<SSL*>(ssl_), n);
    // Empties the thread's OpenSSL error queue so later calls do not see this error.
    ERR_clear_error();
    if (error == SSL_ERROR_ZERO_RETURN) return Ending::closeNotify;
    if (error == SSL_ERROR_WANT_READ || errno == EAGAIN) return Ending::timeout;
    return Ending::abrupt;
  }
}

// Resets the TCP socket under the TLS session without any TLS alert.
void TlsRawClient::reset() { tcp_.reset(); }

// The key is fixed, so the expected accept value is the same in every test.
std::string upgradeRequest(const std::string& path) {
  return "GET " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// first is written verbatim as the FIN and opcode byte. Only the 7-bit and 16-bit length forms are
// written, and the 16-bit form keeps the low 16 bits of the size. With masked set, "Hi" under
// first 0x81 becomes 0x81 0x82, the key, then 0x42 0x62.
std::string clientFrame(std::uint8_t first, const std::string& payload, bool masked) {
  std::string frame;
  frame.push_back(static_cast<char>(first));
  std::uint8_t maskBit = masked ? 0x80 : 0;
  std::size_t n = payload.size();
  if (n < 126) {
    frame.push_back(static_cast<char>(maskBit | n));
  } else {
    frame.push_back(static_cast<char>(maskBit | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  }
  const char key[4] = {0x0A, 0x0B, 0x0C, 0x0D};
  if (masked) frame.append(key, 4);
  for (std::size_t i = 0; i < n; ++i) {
    frame.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  }
  return frame;
}

// Cuts back-to-back responses at each blank line plus Content-Length body bytes; a head without
// that exact header is taken to have no body, and trailing bytes without a complete head are
// dropped.
std::vector<std::string> splitResponses(const std::string& bytes) {
  std::vector<std::string> responses;
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto headEnd = bytes.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) break;
    std::string head = bytes.substr(at, headEnd + 4 - at);
    std::size_t length = 0;
    auto cl = head.find("Content-Length: ");
    // The offset 16 is the length of "Content-Length: "; stoul stops at the following CR.
    if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
    responses.push_back(bytes.substr(at, headEnd + 4 - at + length));
    at = headEnd + 4 + length;
  }
  return responses;
}

}  // namespace qmz::testing
