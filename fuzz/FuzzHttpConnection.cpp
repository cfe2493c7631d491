// One connection driven by a hostile peer over a fake transport: bytes in
// random pieces or long runs (past the header and body limits), writes that
// complete or fail, the peer or the server closing, the server stopping.
// Whatever happens, nothing may be left behind: no connection, WebSocket,
// handler or transport once the server core is closed down.
//
// Everything runs on this thread: handlers run inline (no worker threads)
// and nothing waits for a clock, so an input takes microseconds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "FakeTransport.hpp"
#include "http/Router.hpp"
#include "http/WebSocket.hpp"
#include "http/detail/HttpConnection.hpp"
#include "http/detail/ServerCore.hpp"
#include "protocol/SessionRecords.hpp"

namespace {

using namespace qmz;

const Router& sharedRouter() {
  static const Router router = [] {
  Router router;
  router.get("/v1/health", [](const Request&) { return HttpStatus::ok; });
  router.post("/v1/challenge", [](const Request& r) { return r.decodeBody<SessionChallengeRequest>(); });
  router.get("/v1/big", [](const Request&) {
    return Response(HttpStatus::ok, "text/plain", std::string(40000, 'b'));
  });
  router.post("/v1/boom", [](const Request&) -> Response { throw std::runtime_error("boom"); });
  router.webSocket("/v1/events", [](const Request&, const std::shared_ptr<WebSocket>& socket) {
    socket->sendText(R"({"type":"connected"})");
    std::weak_ptr<WebSocket> weak = socket;
    socket->setTextHandler([weak](std::string text) {
      auto s = weak.lock();
      if (!s) return;
      if (text == "bye") s->close(1000);
      else s->sendText(std::move(text));
    });
  });
  return router;
  }();
  return router;
}

/// Runs the I/O context until it has nothing left to do (outstanding reads
/// and writes wait for the peer; handlers run inline).
void settle(asio::io_context& io) {
  for (int round = 0; round < 100000; ++round) {
    if (io.poll() == 0) return;
  }
  __builtin_trap();  // the connection never comes to rest
}

/// Hands `bytes` to the connection as fast as it reads them.
void deliverAll(fuzz::FakeTransport& transport, asio::io_context& io, std::string_view bytes) {
  while (!bytes.empty()) {
    auto taken = transport.deliver(bytes);
    if (taken == 0) break;
    bytes.remove_prefix(taken);
    settle(io);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // One I/O context for every input: each input runs it until nothing is
  // left, so none of its handlers reach the next one.
  static const auto io = std::make_shared<asio::io_context>();
  static const auto guard = asio::make_work_guard(*io);
  HttpServerOptions options;
  options.name = "fuzz";
  // Real-time deadlines never fire here; the harness plays every ending.
  options.headerTimeout = std::chrono::hours(1);
  options.idleTimeout = std::chrono::hours(1);
  auto core = std::make_shared<detail::ServerCore>(options, sharedRouter(), true);
  auto transport = std::make_shared<fuzz::FakeTransport>(io, (input[0] & 0x80) != 0);
  std::weak_ptr<fuzz::FakeTransport> watchTransport = transport;
  std::weak_ptr<detail::HttpConnection> watchConnection;
  {
    auto connection = std::make_shared<detail::HttpConnection>(core, transport);
    watchConnection = connection;
    if (connection->admit() == detail::HttpConnection::Admission::admitted) connection->start();
  }
  settle(*io);

  std::size_t at = 1;
  while (at < input.size()) {
    auto op = static_cast<unsigned char>(input[at++]);
    switch (op % 8) {
      case 0:
      case 1: {  // the next piece of bytes, 1 to 64 long
        std::size_t length = 1 + op / 8 % 64;
        std::string_view piece = input.substr(at, length);
        at += piece.size();
        deliverAll(*transport, *io, piece);
        break;
      }
      case 2: {  // the next byte repeated 1 to 32 KiB: headers and bodies past their limits
        if (at >= input.size()) break;
        std::string run(1024 * (1 + op / 8 % 32), input[at++]);
        deliverAll(*transport, *io, run);
        break;
      }
      case 3:
        transport->finishWrite(false);
        break;
      case 4:
        transport->finishWrite(true);
        break;
      case 5:
        transport->peerCloses();
        break;
      case 6:
        for (auto& live : core->registry.live()) live->forceClose();
        break;
      default:
        for (auto& live : core->registry.live()) live->beginShutdown();
        break;
    }
    settle(*io);
  }

  // Close down as stop() does: close what is open, let the worker finish,
  // run the completions, then end the I/O for good.
  core->stopping.store(true);
  for (auto& live : core->registry.live()) live->forceClose();
  settle(*io);
  core->workers.stop();
  settle(*io);
  core->endIo();
  settle(*io);
  transport.reset();
  if (core->registry.size() != 0) __builtin_trap();
  if (!watchConnection.expired()) __builtin_trap();
  if (!watchTransport.expired()) __builtin_trap();
  if (core.use_count() != 1) __builtin_trap();
  return 0;
}
