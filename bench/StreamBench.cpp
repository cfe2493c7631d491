// The cost and latency of the screen stream at 1920x1080, 30 fps, next to
// ffmpeg's x11grab + libx264 (ultrafast, zerolatency) at the same size, rate
// and bitrate. Run on a private desktop:
//
//   scripts/with-desktop -- build/bench/qmz_stream_bench [seconds]
//
// A child process paints the screen (moving rectangles and a frame number
// drawn as 16 big black/white blocks along the top edge) and plays the
// phone: an in-process WebRTC device on 127.0.0.1 that decodes the stream
// and reads the frame number back. The parent is only the host: grab,
// convert, encode and send, so its CPU time is the host's.
//
// Reported: host CPU per encoded frame, ffmpeg CPU per frame, their ratio,
// and glass-to-photon latency (pixels on the X server -> decoded frame on
// the device) at p50/p90/max.

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <variant>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchScreenPeer.hpp"
#include "BenchSupport.hpp"
#include "streaming/LoopbackDevice.hpp"
#include "streaming/StreamingTestSupport.hpp"
#include "streaming/WebRTCPeer.hpp"

// Last: Xlib defines macros (ClientMessage, Status) that clash with our names.
#include <X11/Xlib.h>

namespace {

using namespace qmz::bench;
using Clock = std::chrono::steady_clock;
constexpr int width = 1920;
constexpr int height = 1080;
constexpr int fps = 30;
constexpr int bitrate = 6'000'000;  // the standard preset's display maximum
constexpr int bits = 16;
constexpr int block = 64;

// Shared between the two processes.
struct Shared {
  std::atomic<std::int64_t> paintedAt[1 << bits];  // steady-clock ns per frame number
  std::atomic<int> stop;
};

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Paints moving rectangles and the frame number at the frame rate.
void animate(Shared& shared) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  int screen = DefaultScreen(display);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display, screen);
  Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, width, height, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display, window);
  GC gc = XCreateGC(display, window, 0, nullptr);
  XSync(display, False);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> x(0, width - 300), y(block, height - 200), colour(0, 0xFFFFFF);
  unsigned number = 1;
  auto next = Clock::now();
  while (!shared.stop.load()) {
    for (int i = 0; i < 12; ++i) {
      XSetForeground(display, gc, static_cast<unsigned long>(colour(random)));
      XFillRectangle(display, window, gc, x(random), y(random), 300, 200);
    }
    for (int bit = 0; bit < bits; ++bit) {
      XSetForeground(display, gc, (number >> bit) & 1 ? 0xFFFFFF : 0x000000);
      XFillRectangle(display, window, gc, bit * block, 0, block, block);
    }
    XSync(display, False);
    shared.paintedAt[number % (1 << bits)].store(nowNs());
    number = number % ((1 << bits) - 1) + 1;
    next += std::chrono::microseconds(1'000'000 / fps);
    std::this_thread::sleep_until(next);
  }
  XFreeGC(display, gc);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
}

// The child: painter and phone. Prints the latencies (ms) it measured.
int runDevice(Shared& shared, int fromHost, int toHost) {
  std::thread painter([&] { animate(shared); });
  std::vector<double> latencies;
  std::mutex mutex;
  {
    qmz::testing::LoopbackDevice device;
    device.setFrameObserver([&](const std::uint8_t* luma, int stride, int w, int h) {
      unsigned number = 0;
      for (int bit = 0; bit < bits; ++bit) {
        int px = (bit * block + block / 2) * w / width;
        int py = (block / 2) * h / height;
        if (luma[py * stride + px] > 128) number |= 1u << bit;
      }
      std::int64_t painted = shared.paintedAt[number % (1 << bits)].load();
      if (number == 0 || painted == 0) return;
      double ms = static_cast<double>(nowNs() - painted) / 1e6;
      if (ms < 0 || ms > 2000) return;  // a misread number
      std::lock_guard lock(mutex);
      latencies.push_back(ms);
    });
    writeLine(toHost, device.createOffer());
    device.setAnswer(readLine(fromHost));
    device.waitConnected(std::chrono::seconds(10));
    readLine(fromHost);  // "done"
    std::lock_guard lock(mutex);
    std::string out;
    for (double ms : latencies) out += std::to_string(ms) + " ";
    writeLine(toHost, out);
  }
  shared.stop.store(1);
  painter.join();
  return 0;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// A number of the host's video "outbound-rtp" statistic.
std::optional<double> statNumber(const std::vector<qmz::RtcStatistic>& report, const std::string& key) {
  return qmz::testing::statNumber(report, "outbound-rtp", key);
}

// ffmpeg's CPU seconds for `seconds` of x11grab + libx264 at the same
// settings, or a negative number when it cannot run.
double runFfmpeg(int seconds) {
  const char* display = std::getenv("DISPLAY");
  std::string rate = std::to_string(bitrate);
  std::vector<std::string> args = {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab",
                                   "-draw_mouse", "1", "-video_size", std::to_string(width) + "x" + std::to_string(height),
                                   "-framerate", std::to_string(fps), "-i", std::string(display) + "+0,0",
                                   "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast",
                                   "-tune", "zerolatency", "-b:v", rate, "-maxrate", rate, "-bufsize", rate,
                                   "-pix_fmt", "yuv420p", "-f", "null", "-"};
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return cpuSeconds(usage);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "qmz_stream_bench: needs an X display; run it under scripts/with-desktop\n");
    return 77;
  }
  auto* shared = static_cast<Shared*>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  int toChild[2], toParent[2];
  if (pipe(toChild) != 0 || pipe(toParent) != 0) return 1;
  // Fork before any thread exists: the child is the painter and the phone.
  pid_t child = fork();
  if (child == 0) {
    close(toChild[1]);
    close(toParent[0]);
    _exit(runDevice(*shared, toChild[0], toParent[1]));
  }
  close(toChild[0]);
  close(toParent[1]);

  auto peer = makeScreenPeer();

  std::string answer = peer->answer(readLine(toParent[0]));
  writeLine(toChild[1], answer);

  std::this_thread::sleep_for(std::chrono::seconds(2));  // warm-up: connect, ramp the bitrate
  double cpuBefore = selfCpu();
  double framesBefore = statNumber(peer->statistics(), "framesEncoded").value_or(0);
  double bytesBefore = statNumber(peer->statistics(), "bytesSent").value_or(0);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu = selfCpu() - cpuBefore;
  auto report = peer->statistics();
  double frames = statNumber(report, "framesEncoded").value_or(0) - framesBefore;
  double bytes = statNumber(report, "bytesSent").value_or(0) - bytesBefore;
  auto frameWidth = statNumber(report, "frameWidth").value_or(0);
  auto frameHeight = statNumber(report, "frameHeight").value_or(0);

  writeLine(toChild[1], "done");
  std::vector<double> latencies;
  {
    std::string line = readLine(toParent[0]);
    std::size_t pos = 0;
    while (pos < line.size()) {
      std::size_t end = line.find(' ', pos);
      if (end == std::string::npos) end = line.size();
      if (end > pos) latencies.push_back(std::stod(line.substr(pos, end - pos)));
      pos = end + 1;
    }
  }
  peer->close();
  peer.reset();

  // ffmpeg on the same screen while the painter still runs.
  shared->stop.store(0);
  pid_t painter = fork();
  if (painter == 0) {
    animate(*shared);
    _exit(0);
  }
  double ffmpegCpu = runFfmpeg(seconds);
  shared->stop.store(1);
  waitpid(painter, nullptr, 0);
  waitpid(child, nullptr, 0);

  double hostMs = frames > 0 ? cpu * 1000 / frames : 0;
  double ffmpegMs = ffmpegCpu > 0 ? ffmpegCpu * 1000 / (seconds * fps) : 0;
  std::printf("stream %dx%d@%d, bitrate cap %d bit/s, %d s\n", width, height, fps, bitrate, seconds);
  std::printf("host:   %.0f frames encoded (%.0fx%.0f), %.2f Mbit/s, CPU %.2f s = %.2f ms/frame\n", frames,
              frameWidth, frameHeight, bytes * 8 / seconds / 1e6, cpu, hostMs);
  if (ffmpegCpu >= 0) {
    std::printf("ffmpeg: x11grab + libx264 ultrafast zerolatency, CPU %.2f s = %.2f ms/frame\n", ffmpegCpu, ffmpegMs);
    std::printf("ratio host/ffmpeg: %.2f (goal <= 1.2)\n", ffmpegMs > 0 ? hostMs / ffmpegMs : 0);
  } else {
    std::printf("ffmpeg: could not run (x11grab/libx264 missing?)\n");
  }
  std::printf("glass-to-photon (painted -> decoded), %zu frames: p50 %.1f ms, p90 %.1f ms, max %.1f ms (goal p50 <= 50)\n",
              latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.9), percentile(latencies, 1.0));
  return 0;
}
