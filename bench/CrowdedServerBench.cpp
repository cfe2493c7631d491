// How a full device server treats an honest client and a paired phone
// while many addresses attack it at once: each address pipelines requests
// on connections that never read, floods TLS handshakes and holds
// sessionless event-socket upgrades it never reads. One row per number of
// attacking addresses (8, 20, 64): the honest share of fresh HTTPS requests
// answered within 1 s, the honest requests answered with a reset, and the
// phone's connections the server closed. Runs as root (it makes a private
// network namespace with only `lo`, at an Ethernet-sized MTU; nothing leaves
// the loopback).
//
//   build/bench/qmz_crowded_server_bench [addresses...]
//
// Exit status 0 when every row answered at least 99 of 100 within 1 s with
// no reset and no lost phone connection, 1 when not, 77 when it cannot run
// here.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "http/NonReadingCrowd.hpp"

int main(int argc, char** argv) {
  std::vector<int> rows;
  for (int i = 1; i < argc; ++i) rows.push_back(std::atoi(argv[i]));
  if (rows.empty()) rows = {8, 20, 64};
  int status = 0;
  std::thread scene([&] {
    // The crowd writes into sockets the server has closed: the error is
    // enough (every thread started here inherits this).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    if (auto why = qmz::testing::enterCrowdNamespace(); !why.empty()) {
      std::fprintf(stderr, "cannot run: %s\n", why.c_str());
      status = 77;
      return;
    }
    for (int addresses : rows) {
      auto outcome = qmz::testing::crowdScene({.addresses = addresses,
                                               .pipelining = 40,
                                               .webSockets = 8,
                                               .flooders = 2,
                                               .phone = true,
                                               .probes = 100,
                                               .probeGap = std::chrono::milliseconds(250)});
      const int within = outcome.answeredWithin(std::chrono::seconds(1));
      std::printf("%2d addresses: honest %d of %d answered within 1 s, %d reset, phone lost %d | %s%s\n",
                  addresses, within, outcome.probes, outcome.resets, outcome.phoneLost,
                  outcome.summary().c_str(), outcome.settled ? "" : " (the crowd never settled)");
      std::fflush(stdout);
      if (within < 99 || outcome.resets > 0 || outcome.phoneLost != 0) status = 1;
    }
  });
  scene.join();
  return status;
}
