// How fast a full device server answers another address while eight
// addresses hold every place with connections that pipeline requests and
// never read: 100 fresh HTTPS requests, each should be answered within 1 s.
// Runs as root (it makes a private network namespace with only `lo`, at an
// Ethernet-sized MTU; nothing leaves the loopback).
//
//   build/bench/qmz_crowded_server_bench
//
// Exit status 0 when at least 99 of 100 were answered within 1 s, 1 when
// not, 77 when it cannot run here.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>

#include "http/NonReadingCrowd.hpp"

int main() {
  // The crowd writes into sockets the server has closed: the error is enough.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  if (auto why = qmz::testing::enterCrowdNamespace(); !why.empty()) {
    std::fprintf(stderr, "cannot run: %s\n", why.c_str());
    return 77;
  }
  auto outcome = qmz::testing::crowdAndProbe(100);
  std::printf("%s\n", outcome.summary().c_str());
  if (outcome.stalled < outcome.places) {
    std::fprintf(stderr, "the crowd never filled the server\n");
    return 1;
  }
  return outcome.answeredWithin(std::chrono::seconds(1)) >= 99 ? 0 : 1;
}
