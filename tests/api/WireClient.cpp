/*
 * A small HTTP/1.1 and WebSocket test client that connects to a server on the loopback address,
 * optionally over TLS verified against a given root certificate. The constructor connects and
 * handshakes. request and upgrade write a whole message, then parse the reply from buffer_, which
 * fill appends to and readHead and readExactly consume, so bytes read past one message stay there
 * for the next. readFrame reads WebSocket frames once upgrade has succeeded. Setup failures are
 * reported with ADD_FAILURE and leave fd_ at -1 rather than throwing.
 */
#include "WireClient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

namespace qmz::testing {

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Names compare case-insensitively, so "content-length" finds "Content-Length". With duplicate
// headers, the first one listed wins.
std::optional<std::string> WireResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return std::nullopt;
}

// Only close frames (opcode 8) with at least two payload bytes carry a code, read big-endian:
// bytes 0x03 0xE8 give 1000.
std::optional<std::uint16_t> WireFrame::closeCode() const {
  if (opcode != 8 || payload.size() < 2) return std::nullopt;
  return static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                    static_cast<unsigned char>(payload[1]));
}

WireClient::WireClient(std::uint16_t port, const std::vector<std::uint8_t>* rootDER) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // A receive timeout makes fill return false when the server goes silent, instead of hanging the
  // test.
  timeval timeout{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect failed";
    ::close(fd_);
    fd_ = -1;
    return;
  }
  if (rootDER == nullptr) return;

  context_ = SSL_CTX_new(TLS_client_method());
  const unsigned char* cursor = rootDER->data();
  // The store takes its own reference to the certificate, so the parsed copy is released right
  // after adding it.
  X509* root = d2i_X509(nullptr, &cursor, static_cast<long>(rootDER->size()));
  X509_STORE_add_cert(SSL_CTX_get_cert_store(context_), root);
  X509_free(root);
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(context_), "127.0.0.1");
  ssl_ = SSL_new(context_);
  SSL_set_fd(ssl_, fd_);
  if (SSL_connect(ssl_) != 1 || SSL_get_verify_result(ssl_) != X509_V_OK) {
    ADD_FAILURE() << "TLS handshake or verification failed: " << ERR_error_string(ERR_get_error(), nullptr);
    SSL_free(ssl_);
    ssl_ = nullptr;
    ::close(fd_);
    fd_ = -1;
  }
}

WireClient::~WireClient() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (context_ != nullptr) SSL_CTX_free(context_);
  if (fd_ >= 0) ::close(fd_);
}

void WireClient::writeAll(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const long n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                                   : ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close early (413): read its answer anyway
    sent += static_cast<std::size_t>(n);
  }
}

// Each call does a single read of at most 16384 bytes. It returns false on close, error or the
// receive timeout.
bool WireClient::fill() {
  char chunk[16384];
  const long n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::string WireClient::readHead() {
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return {};
  }
  // The head keeps the last header line's CRLF, so every line ends in "\r\n" for the parser. The
  // blank line is consumed but not returned.
  std::string head = buffer_.substr(0, end + 2);
  buffer_.erase(0, end + 4);
  return head;
}

// If the connection ends early, fewer than count bytes come back.
std::string WireClient::readExactly(std::size_t count) {
  while (buffer_.size() < count) {
    if (!fill()) break;
  }
  std::string out = buffer_.substr(0, count);
  buffer_.erase(0, out.size());
  return out;
}

WireResponse WireClient::request(const std::string& method, const std::string& target,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::string& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  // Content-Length is always sent, 0 for an empty body.
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  writeAll(text);

  WireResponse response;
  const std::string head = readHead();
  // A status line such as "HTTP/1.1 200 OK" holds its three-digit code at offset 9. A missing or
  // shorter head leaves the response default.
  if (head.size() < 12) return response;
  response.status = std::stoi(head.substr(9, 3));
  // Parsing starts after the status line and stops at the end of the head.
  std::size_t line = head.find("\r\n") + 2;
  while (line < head.size()) {
    std::size_t next = head.find("\r\n", line);
    std::string field = head.substr(line, next - line);
    std::size_t colon = field.find(':');
    std::string value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.emplace_back(field.substr(0, colon), value);
    line = next + 2;
  }
  // Without Content-Length the body stays empty.
  if (auto length = response.header("Content-Length")) response.body = readExactly(std::stoul(*length));
  return response;
}

bool WireClient::upgrade(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers) {
  // Success is judged by the 101 status line alone.
  std::string text = "GET " + target +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  writeAll(text + "\r\n");
  const std::string head = readHead();
  return head.rfind("HTTP/1.1 101", 0) == 0;
}

WireFrame WireClient::readFrame() {
  WireFrame frame;
  std::string header = readExactly(2);
  if (header.size() < 2) return frame;
  const auto first = static_cast<unsigned char>(header[0]);
  // The low seven bits give the length. 126 means a 16-bit length follows and 127 a 64-bit one,
  // both big-endian: 0x7E then 0x01 0x00 gives 256.
  std::uint64_t length = static_cast<unsigned char>(header[1]) & 0x7F;
  if (length == 126) {
    std::string extended = readExactly(2);
    length = (static_cast<unsigned char>(extended[0]) << 8) | static_cast<unsigned char>(extended[1]);
  } else if (length == 127) {
    std::string extended = readExactly(8);
    length = 0;
    for (char c : extended) length = (length << 8) | static_cast<unsigned char>(c);
  }
  // Only the opcode is kept. The FIN bit and the other flag bits in the first byte are dropped.
  frame.opcode = first & 0x0F;
  frame.payload = readExactly(static_cast<std::size_t>(length));
  return frame;
}

}  // namespace qmz::testing
