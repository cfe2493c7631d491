/*
 * Runs a real TLS handshake over loopback between an OpenSSL server built from the files
 * TLSManager stores and a client that trusts only the stored root. `serverContext` loads the leaf,
 * root and key from disk, and `Listener` reserves an ephemeral port on 127.0.0.1. Per protocol
 * version, a thread accepts one connection while the main thread connects, verifies the chain and
 * the IP address, and checks the pin. The test also checks that the peer chain is the stored leaf
 * followed by the root, and reads the server's two-byte reply.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/ThreadName.hpp"
#include "pairing/IdentityTestSupport.hpp"
#include "tls/TLSManager.hpp"
#include "tls/TLSTestSupport.hpp"

namespace qmz {
namespace {

// Deleters so that contexts and connections are freed by unique_ptr on every exit path, including
// failed assertions.
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// The device server's context as the runtime builds it from the stored files:
// server certificate, then root, minimum TLS 1.2.
CtxPtr serverContext(const TLSManager& manager) {
  // Protocol versions below TLS 1.2 are refused.
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Turns the file's text into a DER byte vector for the parsers.
  auto read = [](const std::filesystem::path& path) {
    auto text = testing::readFile(path);
    return DERBytes(text.begin(), text.end());
  };
  auto leaf = testing::parseX509(read(manager.certificatePath()));
  auto root = testing::parseX509(read(manager.rootCertificatePath()));
  auto key = testing::parseKey(read(manager.privateKeyPath()));
  // EXPECT rather than ASSERT, because the function must still return a context. With a null part,
  // the setup calls below are expected to fail visibly.
  EXPECT_TRUE(leaf && root && key);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), leaf.get()), 1);
  // Adding the root as a chain certificate makes the server send it after the leaf, which is why
  // the client sees a chain of two.
  EXPECT_EQ(SSL_CTX_add1_chain_cert(ctx.get(), root.get()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key.get()), 1);
  // Fails if the loaded key does not match the leaf.
  EXPECT_EQ(SSL_CTX_check_private_key(ctx.get()), 1);
  return ctx;
}

// A loopback listening socket whose port the kernel chooses. It is closed when the object goes out
// of scope.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address leaves port 0, so bind picks a free port. getsockname then reads back the
    // chosen port into the same struct. A backlog of 1 is enough for the single connection.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
};

int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Each pass caps the client at one version, and requires the negotiated version to equal that cap.
TEST(TLSHandshake, ADeviceOverLoopbackSeesTheChainAndComputesThePin) {
  testing::TempDir dir;
  TLSManager manager(dir / "tls");
  auto material = manager.loadOrCreate({"192.168.1.20"});
  auto server = serverContext(manager);

  for (int clientMaximum : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(clientMaximum == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    Listener listener;
    // The serving thread handles exactly one connection. It replies "ok" only after a successful
    // handshake and always closes the accepted socket.
    std::thread serving([&] {
      setCurrentThreadName("qmz-test-tls");
      int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      SslPtr ssl(SSL_new(server.get()));
      SSL_set_fd(ssl.get(), fd);
      if (SSL_accept(ssl.get()) == 1) {
        SSL_write(ssl.get(), "ok", 2);
        SSL_shutdown(ssl.get());
      }
      ::close(fd);
    });

    // The client trusts the root and checks the address the certificate names.
    CtxPtr client(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(client.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(client.get(), clientMaximum);
    auto root = testing::parseX509(material.rootCertificateDER);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client.get()), root.get());
    // No callback is given, so any chain verification failure aborts SSL_connect.
    SSL_CTX_set_verify(client.get(), SSL_VERIFY_PEER, nullptr);
    SslPtr ssl(SSL_new(client.get()));
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
    int fd = connectTo(listener.port);
    SSL_set_fd(ssl.get(), fd);
    int connected = SSL_connect(ssl.get());
    // On failure, the first queued OpenSSL error is printed with the test output.
    EXPECT_EQ(connected, 1) << ERR_error_string(ERR_get_error(), nullptr);
    if (connected == 1) {
      EXPECT_EQ(SSL_version(ssl.get()), clientMaximum);
      STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get());
      // On the client, the peer chain includes the leaf itself, so two entries mean exactly leaf
      // plus root.
      ASSERT_EQ(sk_X509_num(chain), 2);
      DERBytes presentedLeaf = testing::derOf(sk_X509_value(chain, 0));
      EXPECT_EQ(presentedLeaf, material.certificateDER);
      EXPECT_EQ(testing::derOf(sk_X509_value(chain, 1)), material.rootCertificateDER);
      // The pin computed from the bytes actually presented on the wire must equal the one stored
      // with the material.
      EXPECT_EQ(TLSMaterial::pinForCertificate(presentedLeaf), material.pinSHA256Hex);
      char reply[2] = {};
      EXPECT_EQ(SSL_read(ssl.get(), reply, 2), 2);
      EXPECT_EQ(std::string(reply, 2), "ok");
    }
    // The connection is freed before its socket is closed. Joining afterwards waits for the server
    // thread, which ends whether or not the handshake succeeded.
    ssl.reset();
    ::close(fd);
    serving.join();
  }
}

}  // namespace
}  // namespace qmz
