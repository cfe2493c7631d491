// What the screen stream costs the host when the screen hardly changes, the
// common case of reading code or a terminal on the phone: 1920x1080 at
// 30 fps to an in-process WebRTC device, over three scenes in one run:
//
//   still   an xterm with a prompt and nothing happening
//   ticking the same xterm with one line changing every second
//   moving  moving rectangles over the whole screen
//
// and, for comparison, x11vnc serving the still xterm to one viewer (a
// minimal RFB client here that keeps asking for incremental updates).
//
//   scripts/with-desktop -- build/bench/qmz_still_screen_bench [seconds]
//
// Needs xterm; the x11vnc line needs x11vnc (a bench-only tool:
// `apt-get install xterm x11vnc`). The phone runs in a child process, so
// the parent's CPU time is the host's: grab, convert, encode and send.
// Everything stays on 127.0.0.1.
// Goals: still <= 5% of one core and <= 2x x11vnc; moving no worse than
// before (qmz_stream_bench measures the moving screen alone).

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

using namespace std::chrono_literals;
using namespace qmz::bench;
constexpr int width = 1920;
constexpr int height = 1080;

pid_t spawn(std::vector<std::string> args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A full-screen xterm: a prompt and nothing more, or one line rewritten
// every second.
pid_t xterm(bool ticking) {
  const std::string script = ticking ? "while :; do printf '\\r%s' \"$(date +%T.%N)\"; sleep 1; done"
                                     : "printf 'user@host:~/src$ '; sleep 100000";
  return spawn({"xterm", "-geometry", "240x70+0+0", "-fa", "Monospace", "-fs", "10", "-e", "sh", "-c", script});
}

// Moving rectangles over the whole screen at 30 fps, in a child process.
pid_t moving() {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  Display* display = XOpenDisplay(nullptr);
  if (!display) _exit(1);
  const int screen = DefaultScreen(display);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display, screen);
  Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, width, height, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display, window);
  GC gc = XCreateGC(display, window, 0, nullptr);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> x(0, width - 300), y(0, height - 200), colour(0, 0xFFFFFF);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < 12; ++i) {
      XSetForeground(display, gc, static_cast<unsigned long>(colour(random)));
      XFillRectangle(display, window, gc, x(random), y(random), 300, 200);
    }
    XSync(display, False);
    next += std::chrono::microseconds(1'000'000 / 30);
    std::this_thread::sleep_until(next);
  }
}

// The phone: decodes the stream until told to stop.
int runDevice(int fromHost, int toHost) {
  qmz::testing::LoopbackDevice device;
  writeLine(toHost, device.createOffer());
  device.setAnswer(readLine(fromHost));
  device.waitConnected(std::chrono::seconds(10));
  readLine(fromHost);  // "done"
  writeLine(toHost, std::to_string(device.framesDecoded()));
  return 0;
}

bool readExactly(int fd, void* buffer, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t got = read(fd, bytes, size);
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// One RFB viewer of x11vnc at `port`: raw encoding, incremental updates of
// the whole screen, as fast as they come, until `stop`.
void vncViewer(int port, const std::atomic<bool>& stop) {
  int fd = -1;
  for (int attempt = 0; attempt < 100 && !stop; ++attempt) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    close(fd);
    fd = -1;
    std::this_thread::sleep_for(100ms);
  }
  if (fd < 0) return;
  timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char version[12];
  if (!readExactly(fd, version, 12)) return;
  (void)!write(fd, "RFB 003.008\n", 12);
  std::uint8_t count = 0;
  if (!readExactly(fd, &count, 1) || count == 0) return;
  std::vector<std::uint8_t> types(count);
  if (!readExactly(fd, types.data(), count)) return;
  const std::uint8_t none = 1;
  (void)!write(fd, &none, 1);
  std::uint32_t result = 0;
  if (!readExactly(fd, &result, 4) || result != 0) return;
  const std::uint8_t shared = 1;
  (void)!write(fd, &shared, 1);
  std::uint8_t init[24];
  if (!readExactly(fd, init, 24)) return;
  const int w = (init[0] << 8) | init[1];
  const int h = (init[2] << 8) | init[3];
  const int bytesPerPixel = init[4] / 8;
  const std::uint32_t nameLength = (std::uint32_t(init[20]) << 24) | (init[21] << 16) | (init[22] << 8) | init[23];
  std::vector<std::uint8_t> name(nameLength);
  if (!readExactly(fd, name.data(), nameLength)) return;
  const std::uint8_t encodings[] = {2, 0, 0, 1, 0, 0, 0, 0};  // raw only
  (void)!write(fd, encodings, sizeof encodings);
  std::vector<std::uint8_t> pixels;
  auto request = [&](bool incremental) {
    const std::uint8_t message[] = {3, std::uint8_t(incremental), 0, 0, 0, 0, std::uint8_t(w >> 8), std::uint8_t(w),
                                    std::uint8_t(h >> 8), std::uint8_t(h)};
    (void)!write(fd, message, sizeof message);
  };
  request(false);
  while (!stop) {
    std::uint8_t type = 0;
    if (!readExactly(fd, &type, 1)) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      break;
    }
    if (type == 0) {
      std::uint8_t header[3];
      if (!readExactly(fd, header, 3)) break;
      const int rects = (header[1] << 8) | header[2];
      for (int i = 0; i < rects; ++i) {
        std::uint8_t rect[12];
        if (!readExactly(fd, rect, 12)) return;
        const std::size_t rw = (rect[4] << 8) | rect[5];
        const std::size_t rh = (rect[6] << 8) | rect[7];
        pixels.resize(rw * rh * static_cast<std::size_t>(bytesPerPixel));
        if (!readExactly(fd, pixels.data(), pixels.size())) return;
      }
      request(true);
    } else if (type == 2) {
      // bell: nothing more
    } else if (type == 3) {
      std::uint8_t header[7];
      if (!readExactly(fd, header, 7)) break;
      const std::uint32_t length = (std::uint32_t(header[3]) << 24) | (header[4] << 16) | (header[5] << 8) | header[6];
      std::vector<std::uint8_t> text(length);
      if (!readExactly(fd, text.data(), length)) break;
    } else {
      break;  // colour maps and the like: not expected at 24 bits
    }
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 10;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "qmz_still_screen_bench: needs an X display; run it under scripts/with-desktop\n");
    return 77;
  }
  if (std::system("command -v xterm >/dev/null") != 0) {
    std::fprintf(stderr, "qmz_still_screen_bench: needs xterm (apt-get install xterm)\n");
    return 77;
  }
  int toChild[2], toParent[2];
  if (pipe(toChild) != 0 || pipe(toParent) != 0) return 1;
  // Fork before any thread exists: the child is the phone.
  const pid_t child = fork();
  if (child == 0) {
    close(toChild[1]);
    close(toParent[0]);
    _exit(runDevice(toChild[0], toParent[1]));
  }
  close(toChild[0]);
  close(toParent[1]);

  auto peer = makeScreenPeer();
  writeLine(toChild[1], peer->answer(readLine(toParent[0])));
  std::this_thread::sleep_for(2s);  // connect, ramp the bitrate

  struct Scene {
    const char* name;
    std::function<pid_t()> start;
  };
  const Scene scenes[] = {
      {"still xterm", [] { return xterm(false); }},
      {"one line a second", [] { return xterm(true); }},
      {"moving screen", [] { return moving(); }},
  };
  std::printf("stream %dx%d@30, %d s per scene, host CPU in %% of one core\n", width, height, seconds);
  for (const auto& scene : scenes) {
    const pid_t pid = scene.start();
    std::this_thread::sleep_for(2s);  // drawn and settled
    const double framesBefore = qmz::testing::statNumber(peer->statistics(), "outbound-rtp", "framesEncoded").value_or(0);
    const double before = selfCpu();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = selfCpu() - before;
    const double frames =
        qmz::testing::statNumber(peer->statistics(), "outbound-rtp", "framesEncoded").value_or(0) - framesBefore;
    std::printf("host, %-18s %5.1f%%  (%.0f frames encoded)\n", scene.name, cpu * 100 / seconds, frames);
    std::fflush(stdout);
    end(pid);
    std::this_thread::sleep_for(500ms);
  }
  writeLine(toChild[1], "done");
  readLine(toParent[0]);
  peer->close();
  peer.reset();
  waitpid(child, nullptr, 0);

  // x11vnc with one viewer on the same still xterm.
  std::fflush(stdout);
  if (std::system("command -v x11vnc >/dev/null") != 0) {
    std::printf("x11vnc: not installed (apt-get install x11vnc), no comparison\n");
    return 0;
  }
  const pid_t terminal = xterm(false);
  // A port nobody uses now.
  int port = 5977;
  {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    close(probe);
  }
  const pid_t server = spawn({"x11vnc", "-quiet", "-localhost", "-rfbport", std::to_string(port), "-nopw", "-shared",
                              "-forever", "-nocmds", "-nosel", "-o", "/dev/null"});
  std::atomic<bool> stop{false};
  std::thread viewer([&] { vncViewer(port, stop); });
  std::this_thread::sleep_for(3s);  // listening, first full update sent
  if (server > 0) {
    const double before = processCpu(server);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = processCpu(server) - before;
    std::printf("x11vnc, still xterm, one viewer %5.1f%%\n", cpu * 100 / seconds);
    std::fflush(stdout);
  } else {
    std::printf("x11vnc: did not start\n");
  }
  stop = true;
  viewer.join();
  end(server);
  end(terminal);
  return 0;
}
