// Memory of the real quillmere-host program: resident size when idle, then
// with one phone streaming the screen to an in-process WebRTC peer.
//
//   scripts/with-desktop -- build/bench/qmz_host_memory_bench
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

}  // namespace

int main() {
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

  const pid_t host = startHeadlessHost(QMZ_HOST_PROGRAM, folder);
  std::this_thread::sleep_for(2s);
  const double idleRss = statusMiB(host, "VmRSS");

  const std::string localToken = fileText(data / "ai_token");
  WireClient http(47911);
  const std::string link = http.request("GET", "/v1/qmz/pair/url", {{"x-qmz-local-token", localToken}}).body;
  const std::string code = link.substr(link.find("code=") + 5, 6);
  const std::string rootText = fileText(data / "tls" / "root-cert.der");
  const std::vector<std::uint8_t> root(rootText.begin(), rootText.end());
  WireClient https(47910, &root);
  Phone phone;
  const std::string token = pair(https, phone, "phone-1", code);
  qmz::Json opened = openSession(https, phone, "phone-1", token);
  LoopbackDevice stream;
  WireResponse answer = https.request(
      "POST", "/v1/webrtc/offer",
      {{"x-session-id", opened.at("session_id").get<std::string>()}, {"Content-Type", "application/json"}},
      qmz::Json{{"sdp", stream.createOffer()}, {"type", "offer"}}.dump());
  stream.setAnswer(qmz::Json::parse(answer.body).at("sdp"));
  // The virtual desktop stands still, and a still screen is sent at one
  // frame a second: a few frames show the stream is up.
  const bool streaming = stream.waitConnected(20s) && stream.waitFrames(3, 20s);
  std::this_thread::sleep_for(10s);
  const double streamingRss = statusMiB(host, "VmRSS");
  const double peak = statusMiB(host, "VmHWM");
  const int frames = stream.framesDecoded();

  ::kill(host, SIGTERM);
  ::waitpid(host, nullptr, 0);
  std::filesystem::remove_all(folder);
  if (!streaming) {
    std::fprintf(stderr, "the stream did not start\n");
    return 1;
  }
  std::printf("idle host: RSS %.1f MiB\n", idleRss);
  std::printf("one streaming session (%d frames decoded): RSS %.1f MiB, peak %.1f MiB\n", frames, streamingRss, peak);
  return 0;
}
