// A server for load tests with wrk (bench/http-bench): one trivial JSON
// route on a plain or TLS listener.
//
// usage: qmz_http_bench_server PORT IO_THREADS WORKER_THREADS [CERT.der ROOT.der KEY.der]
// Prints "ready <port>" and serves until standard input closes.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "http/HttpServer.hpp"

namespace {

struct Health {
  bool ok = true;
  std::int64_t queueDepth = 0;
  static Health fromJson(const qmz::JsonObjectReader& r) {
    return {r.required<bool>("ok"), r.required<std::int64_t>("queueDepth")};
  }
  void toJson(qmz::JsonObjectWriter& w) const {
    w.put("ok", ok);
    w.put("queueDepth", queueDepth);
  }
};

std::vector<std::uint8_t> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 7) {
    std::fprintf(stderr, "usage: %s PORT IO_THREADS WORKERS [CERT.der ROOT.der KEY.der]\n", argv[0]);
    return 2;
  }
  qmz::HttpServerOptions options;
  options.host = "127.0.0.1";
  options.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  options.ioThreads = static_cast<std::size_t>(std::atoi(argv[2]));
  options.workerThreads = static_cast<std::size_t>(std::atoi(argv[3]));
  options.name = "bench";
  if (argc == 7) {
    options.tls = qmz::TlsServerContext::fromDer({readFile(argv[4]), readFile(argv[5])},
                                                 readFile(argv[6]));
  }
  qmz::Router router;
  router.get("/v1/state", [](const qmz::Request&) { return Health{}; });
  qmz::HttpServer server(options, std::move(router));
  server.start();
  std::printf("ready %u\n", server.port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  return 0;
}
