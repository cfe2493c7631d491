// How a full device server treats an honest client and a paired phone
// while many addresses attack it at once, and who gets a place when others
// fill the server. Rows:
// - 8, 20, 64 (any number): that many addresses each pipeline requests on
//   connections that never read, flood TLS handshakes and hold sessionless
//   event-socket upgrades they never read; the honest share of fresh HTTPS
//   requests answered within 1 s, those answered with a reset, and the
//   phone's connections the server closed.
// - idle-fresh, idle-keepalive: 140 addresses each hold two idle TLS
//   connections; a paired phone sends 100 requests, each on a fresh
//   connection, or in turn on two keep-alive connections.
// - burst: one address alone opens 32 fresh TLS connections at a time
//   (one request each, "Connection: close") for 4 s; with --old-server, the
//   same against that bench server program and this build's
//   (qmz_http_bench_server), in turns, three each: connections a second,
//   refused connects and server CPU per connection.
// - phone-address: a second program on the paired phone's own address
//   holds 300 idle TLS connections (reopened when closed); the phone and an
//   honest client at another address send 100 requests each, in turns, on
//   fresh connections.
// - phone-address-cycling: the same beside 400 TCP connections on the
//   phone's address that send nothing, each reset after 0.4 s and opened
//   again at once.
// - phone-address-hellos: the same, each connection having sent the first
//   bytes of a TLS hello.
// - session: a paired device holds 300 keep-alive connections, each proven
//   with its valid session; a second phone pairing and an honest client
//   send 100 requests each, in turns, on fresh connections.
// - local: 36 local connections like a web page's (one request answered
//   421 each, reopened when closed) beside an assistant with its token on a
//   loopback-only server.
// - local-preconnect: 400 local connections that never send a request
//   (a page's preconnects, reopened when closed) beside the assistant.
// Runs as root (it makes a private network namespace with only `lo`, at an
// Ethernet-sized MTU; nothing leaves the loopback).
//
//   build/bench/qmz_crowded_server_bench [--old-server PATH] [row...]
//
// Exit status 0 when every row met its goal (99 of 100 within 1 s, no reset
// or refusal, no lost phone connection; the burst at least 0.9 times the old
// server's rate), 1 when not, 77 when it cannot run here.
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/AdmissionScenes.hpp"
#include "http/NonReadingCrowd.hpp"
#include "http/ServerTestSupport.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

/// A bench server program (bench/HttpBenchServer.cpp) running with the test
/// certificates until destroyed.
class ServerProgram {
 public:
  explicit ServerProgram(const std::string& program) {
    const auto& folder = qmz::testing::TestCertificates::shared().folder;
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args{program,
                                  "0",
                                  "2",
                                  "8",
                                  (folder / "server.der").string(),
                                  (folder / "root.der").string(),
                                  (folder / "server.key.der").string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("ready ", 0) == 0) port_ = static_cast<std::uint16_t>(std::atoi(line.c_str() + 6));
  }
  ~ServerProgram() {
    if (stdin_ >= 0) ::close(stdin_);  // it stops when its input closes
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  std::uint16_t port() const { return port_; }
  /// User and system CPU time it has used, in seconds.
  double cpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::atof(field.c_str());
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

struct BurstRound {
  qmz::testing::BurstOutcome outcome;
  double cpuPerConnectionUs = 0;
};

BurstRound burstAgainst(const std::string& program) {
  BurstRound round;
  ServerProgram server(program);
  if (server.port() == 0) return round;
  const double before = server.cpuSeconds();
  round.outcome = qmz::testing::burstFrom("127.0.3.1", server.port(), "/v1/state", 32, 4s);
  if (round.outcome.answered > 0) {
    round.cpuPerConnectionUs = (server.cpuSeconds() - before) * 1e6 / static_cast<double>(round.outcome.answered);
  }
  return round;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

bool servedRow(const char* name, const qmz::testing::ServedOutcome& outcome) {
  const int within = outcome.answeredWithin(1s);
  std::printf("%s: %d of %d answered within 1 s, %d refused, %d lost | %s\n", name, within, outcome.requests,
              outcome.refused, outcome.lost, outcome.summary().c_str());
  std::fflush(stdout);
  return within >= 99 && outcome.lost == 0 && outcome.settled;
}

}  // namespace

int main(int argc, char** argv) {
  std::string oldServer;
  std::vector<std::string> rows;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--old-server" && i + 1 < argc) {
      oldServer = argv[++i];
    } else {
      rows.push_back(arg);
    }
  }
  if (rows.empty()) {
    rows = {"8",
            "20",
            "64",
            "idle-fresh",
            "idle-keepalive",
            "phone-address",
            "phone-address-cycling",
            "phone-address-hellos",
            "session",
            "burst",
            "local",
            "local-preconnect"};
  }
  const std::string newServer =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qmz_http_bench_server").string();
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
    for (const auto& row : rows) {
      bool met = true;
      if (row == "idle-fresh" || row == "idle-keepalive") {
        auto outcome = qmz::testing::idleCrowdWithPhone({.phoneKeepsAlive = row == "idle-keepalive"});
        met = servedRow(row == "idle-fresh" ? "140 addresses x 2 idle, phone on fresh connections"
                                            : "140 addresses x 2 idle, phone on two keep-alives",
                        outcome);
      } else if (row == "phone-address" || row == "phone-address-cycling" || row == "phone-address-hellos" ||
                 row == "session") {
        using Crowd = qmz::testing::PhoneAddressCrowdScene::Crowd;
        std::string name;
        qmz::testing::AskersOutcome outcome;
        if (row == "session") {
          name = "300 proven with a session";
          outcome = qmz::testing::sessionCrowd({.requests = 100});
        } else if (row == "phone-address") {
          name = "300 idle on the phone's address";
          outcome = qmz::testing::crowdOnPhoneAddress({.requests = 100});
        } else if (row == "phone-address-cycling") {
          name = "400 reset within their grace on the phone's address";
          outcome = qmz::testing::crowdOnPhoneAddress(
              {.crowd = Crowd::cyclingConnects, .connections = 400, .requests = 100});
        } else {
          name = "400 hellos begun, reset within their grace on the phone's address";
          outcome = qmz::testing::crowdOnPhoneAddress(
              {.crowd = Crowd::cyclingHellos, .connections = 400, .requests = 100});
        }
        if (!outcome.settled) std::printf("%s: the crowd never settled\n", name.c_str());
        met = outcome.settled;
        for (auto& [who, served] : outcome.askers) {
          served.settled = outcome.settled;
          served.crowdHeld = outcome.crowdHeld;
          met = servedRow((name + ", " + who).c_str(), served) && met;
        }
      } else if (row == "local") {
        auto outcome = qmz::testing::localCrowdWithAssistant({});
        met = servedRow("36 idle local connections, assistant beside", outcome);
      } else if (row == "local-preconnect") {
        auto outcome = qmz::testing::localCrowdWithAssistant(
            {.idle = 400, .page = qmz::testing::LocalCrowdScene::Page::preconnect});
        met = servedRow("400 local preconnects, assistant beside", outcome);
      } else if (row == "burst") {
        auto alone = qmz::testing::burstAlone(32, 4s);
        std::printf("one address alone, 32 fresh connections at a time (in process): %.0f a second, %zu refused\n",
                    alone.perSecond(), alone.refused);
        met = alone.refused == 0;
        if (!oldServer.empty()) {
          std::vector<double> oldRates, newRates, oldCpu, newCpu;
          std::size_t oldRefused = 0, newRefused = 0;
          for (int turn = 0; turn < 3; ++turn) {
            auto before = burstAgainst(oldServer);
            auto after = burstAgainst(newServer);
            oldRates.push_back(before.outcome.perSecond());
            newRates.push_back(after.outcome.perSecond());
            oldCpu.push_back(before.cpuPerConnectionUs);
            newCpu.push_back(after.cpuPerConnectionUs);
            oldRefused += before.outcome.refused;
            newRefused += after.outcome.refused;
            std::printf("  turn %d: old %.0f/s (%zu refused, %.0f us CPU each), new %.0f/s (%zu refused, %.0f us CPU each)\n",
                        turn + 1, before.outcome.perSecond(), before.outcome.refused, before.cpuPerConnectionUs,
                        after.outcome.perSecond(), after.outcome.refused, after.cpuPerConnectionUs);
          }
          const double ratio = median(oldRates) > 0 ? median(newRates) / median(oldRates) : 0;
          std::printf("one address alone, bench servers in turns: new/old rate %.2f (medians %.0f and %.0f a second), "
                      "refused %zu new and %zu old in 12 s each, CPU per connection %.0f and %.0f us\n",
                      ratio, median(newRates), median(oldRates), newRefused, oldRefused, median(newCpu),
                      median(oldCpu));
          met = met && newRefused == 0 && ratio >= 0.9;
        }
      } else {
        const int addresses = std::atoi(row.c_str());
        auto outcome = qmz::testing::crowdScene({.addresses = addresses,
                                                 .pipelining = 40,
                                                 .webSockets = 8,
                                                 .flooders = 2,
                                                 .phone = true,
                                                 .probes = 100,
                                                 .probeGap = std::chrono::milliseconds(250)});
        const int within = outcome.answeredWithin(1s);
        std::printf("%2d addresses: honest %d of %d answered within 1 s, %d reset, phone lost %d | %s%s\n",
                    addresses, within, outcome.probes, outcome.resets, outcome.phoneLost,
                    outcome.summary().c_str(), outcome.settled ? "" : " (the crowd never settled)");
        met = within >= 99 && outcome.resets == 0 && outcome.phoneLost == 0;
      }
      std::fflush(stdout);
      if (!met) status = 1;
    }
  });
  scene.join();
  return status;
}
