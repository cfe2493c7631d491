// Memory of the real quillmere-host program: resident size when idle, then
// with one phone streaming the screen to an in-process WebRTC peer, then idle
// again after many streams: two phones take turns (each one's session ends
// the other's stream), 2 s of streaming each, and the idle size is read
// after the 2nd and the 40th stream (the second must stay within 32 MiB of
// the first).
//
//   scripts/with-desktop -- build/bench/qmz_host_memory_bench [sessions] [program]
//
// `sessions` (default 40) is how many streams in a row; `program` another
// build of quillmere-host to measure (default: the one built with this).
// Exits with status 3 when the idle size grew past the goal.
//
// Runs inside a network namespace of its own (root needed) with a veth pair
// for the host's LAN address, so the stream stays on this machine and the
// host's STUN requests go nowhere.

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "BenchSupport.hpp"
#include "api/WireClient.hpp"
#include "base/ProcessRunner.hpp"
#include "host/HostTestSupport.hpp"
#include "streaming/LoopbackDevice.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qmz::testing;
using namespace qmz::bench;

/// "VmRSS" or "VmHWM" of `pid` in MiB.
double statusMiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return -1;
}

bool ip(const std::vector<std::string>& arguments) {
  return qmz::ProcessRunner::run("/usr/sbin/ip", arguments, {.timeout = std::chrono::seconds(10)}).succeeded() ||
         qmz::ProcessRunner::run("/sbin/ip", arguments, {.timeout = std::chrono::seconds(10)}).succeeded();
}

/// One phone of the benchmark: paired once, a new session and stream each turn.
struct TurnPhone {
  std::string id;
  Phone phone;
  std::string token;
  std::string session;
  std::unique_ptr<LoopbackDevice> stream;
};

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 40;
  const char* program = argc > 2 ? argv[2] : QMZ_HOST_PROGRAM;
  if (sessions < 2) {
    std::fprintf(stderr, "usage: qmz_host_memory_bench [sessions >= 2] [program]\n");
    return 2;
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "run under scripts/with-desktop\n");
    return 77;
  }
  if (::unshare(CLONE_NEWNET) != 0 || !ip({"link", "set", "lo", "up"}) ||
      !ip({"link", "add", "qmz0", "type", "veth", "peer", "name", "qmz1"}) ||
      !ip({"addr", "add", "10.20.30.40/24", "dev", "qmz0"}) || !ip({"link", "set", "qmz0", "up"}) ||
      !ip({"link", "set", "qmz1", "up"})) {
    std::fprintf(stderr, "needs a network namespace with a veth pair (root)\n");
    return 77;
  }
  char pattern[] = "/tmp/qmz-memory-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path folder = pattern;
  const auto data = folder / "data";

  const pid_t host = startHeadlessHost(program, folder);
  std::this_thread::sleep_for(2s);
  const double idleRss = statusMiB(host, "VmRSS");

  const std::string localToken = fileText(data / "ai_token");
  WireClient http(47911);
  const std::string rootText = fileText(data / "tls" / "root-cert.der");
  const std::vector<std::uint8_t> root(rootText.begin(), rootText.end());
  // A connection for each step: the server may close one that sat idle
  // while a phone streamed.
  auto https = [&] { return WireClient(47910, &root); };
  TurnPhone phones[2];
  for (int i = 0; i < 2; ++i) {
    phones[i].id = "phone-" + std::to_string(i + 1);
    const std::string link = http.request("GET", "/v1/qmz/pair/url", {{"x-qmz-local-token", localToken}}).body;
    WireClient client = https();
    phones[i].token = pair(client, phones[i].phone, phones[i].id, link.substr(link.find("code=") + 5, 6));
  }
  auto openTurn = [&](TurnPhone& phone) {
    WireClient client = https();
    phone.session = openSession(client, phone.phone, phone.id, phone.token).at("session_id").get<std::string>();
  };
  auto streamTurn = [&](TurnPhone& phone) {
    phone.stream = std::make_unique<LoopbackDevice>();
    WireResponse answer = https().request("POST", "/v1/webrtc/offer",
                                        {{"x-session-id", phone.session}, {"Content-Type", "application/json"}},
                                        qmz::Json{{"sdp", phone.stream->createOffer()}, {"type", "offer"}}.dump());
    if (answer.status != 200) return false;
    phone.stream->setAnswer(qmz::Json::parse(answer.body).at("sdp"));
    // The virtual desktop stands still, and a still screen is sent at one
    // frame a second: a few frames show the stream is up.
    return phone.stream->waitConnected(20s) && phone.stream->waitFrames(2, 20s);
  };
  // What the host holds once a stream has ended (the other phone's session
  // opened) and the host has had a moment to let go of it.
  auto settledIdleRss = [&] {
    std::this_thread::sleep_for(5s);
    return statusMiB(host, "VmRSS");
  };

  // The first stream, looked at while it runs.
  openTurn(phones[0]);
  bool streaming = streamTurn(phones[0]);
  std::this_thread::sleep_for(10s);
  const double streamingRss = statusMiB(host, "VmRSS");
  const double peak = statusMiB(host, "VmHWM");
  const int frames = phones[0].stream->framesDecoded();

  // The rest, taking turns.
  double idleAfterTwo = 0;
  int streamed = 1;
  for (int turn = 1; streaming && turn < sessions; ++turn) {
    TurnPhone& phone = phones[turn % 2];
    openTurn(phone);  // ends the other phone's stream
    phones[1 - turn % 2].stream.reset();
    if (turn == 2) idleAfterTwo = settledIdleRss();
    streaming = streamTurn(phone);
    if (streaming) ++streamed;
    std::this_thread::sleep_for(2s);
  }
  openTurn(phones[sessions % 2]);
  phones[1 - sessions % 2].stream.reset();
  const double idleAfterAll = settledIdleRss();
  const double peakAfterAll = statusMiB(host, "VmHWM");

  ::kill(host, SIGTERM);
  ::waitpid(host, nullptr, 0);
  std::filesystem::remove_all(folder);
  if (!streaming) {
    std::fprintf(stderr, "stream %d did not start\n", streamed + 1);
    return 1;
  }
  std::printf("idle host: RSS %.1f MiB\n", idleRss);
  std::printf("one streaming session (%d frames decoded): RSS %.1f MiB, peak %.1f MiB\n", frames, streamingRss, peak);
  std::printf("idle after 2 streams: RSS %.1f MiB\n", idleAfterTwo);
  const double growth = idleAfterAll - idleAfterTwo;
  std::printf("idle after %d streams: RSS %.1f MiB (%+.1f MiB; goal at most +32: %s), peak %.1f MiB\n", sessions,
              idleAfterAll, growth, growth <= 32 ? "met" : "missed", peakAfterAll);
  return growth <= 32 ? 0 : 3;
}
