// Connection lifetime under hostile or careless clients: aborted answers,
// stalled headers, idle keep-alive, the per-server cap, stop().
#include "http/HttpServer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "ServerTestSupport.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::TestCertificates;
using testing::TlsRawClient;

/// Larger than what loopback socket buffers take in, so its write stays
/// outstanding while the client does not read.
const std::size_t kHugeAnswer = 16u << 20;

HttpServerOptions optionsFor(bool tls) {
  HttpServerOptions options;
  options.workerThreads = 2;
  options.shutdownGrace = 100ms;
  if (tls) options.tls = TestCertificates::shared().context();
  return options;
}

std::string pipelined(int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes += "GET /huge HTTP/1.1\r\nHost: x\r\n\r\n";
  return bytes;
}

TEST(ServerLifetime, AbortedAnswersReleaseTheConnectionsAndTheServer) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> watch = sentinel;
    {
      Router router;
      router.get("/huge", [sentinel](const Request&) {
        return Response(HttpStatus::ok, "text/plain", std::string(kHugeAnswer, 'x'));
      });
      sentinel.reset();
      HttpServer server(optionsFor(tls), std::move(router));
      server.start();
      // Clients that pipeline, read the start of the first answer and reset
      // while it is being written.
      for (int i = 0; i < 3; ++i) {
        if (tls) {
          TlsRawClient client(server.port());
          client.send(pipelined(3));
          ASSERT_EQ(client.readCount(8), "HTTP/1.1");
          client.reset();
        } else {
          RawClient client(server.port());
          client.send(pipelined(3));
          ASSERT_EQ(client.readCount(8), "HTTP/1.1");
          client.reset();
        }
      }
      // One that stalls while the server stops.
      RawClient plainStalled(server.port());
      std::unique_ptr<TlsRawClient> tlsStalled;
      if (tls) {
        tlsStalled = std::make_unique<TlsRawClient>(server.port());
        tlsStalled->send(pipelined(2));
        ASSERT_EQ(tlsStalled->readCount(8), "HTTP/1.1");
      } else {
        plainStalled.send(pipelined(2));
        ASSERT_EQ(plainStalled.readCount(8), "HTTP/1.1");
      }
      server.stop();
    }
    EXPECT_TRUE(watch.expired()) << "a connection still holds the server's routes";
  }
}

Router smallRoutes() {
  Router router;
  router.get("/v1/health", [](const Request&) { return HttpStatus::ok; });
  return router;
}

TEST(ServerLifetime, ATlsAnswerThatClosesEndsWithCloseNotify) {
  HttpServer server(optionsFor(true), smallRoutes());
  server.start();
  TlsRawClient client(server.port());
  client.send("GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string received;
  EXPECT_EQ(client.readToEnd(&received), TlsRawClient::Ending::closeNotify);
  EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << received;
  EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos) << received;
}

TEST(ServerLifetime, TooManyHeaderFieldsAnswer431) {
  HttpServer server(optionsFor(false), smallRoutes());
  server.start();
  std::string request = "GET /v1/health HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 1000; ++i) request += "A:\r\n";
  RawClient client(server.port());
  client.send(request + "\r\n");
  EXPECT_EQ(client.readUntil("\r\n").rfind("HTTP/1.1 431 ", 0), 0u);
}

}  // namespace
}  // namespace qmz
