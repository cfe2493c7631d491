// What an idle host costs the X server: the server's CPU time over a fixed
// animation (ordinary managed windows repainted at 60 frames per second),
// first without the host, then with the real quillmere-host running idle
// (no phone), then, for reference, with every top-level window kept off
// screen the way a grabber that redirects everything would.
//
//   scripts/with-desktop -- build/bench/qmz_idle_cost_bench [seconds]
//
// Runs the host in a network namespace of its own with only loopback
// (root needed), so it reaches nothing outside this machine.
// Goal: host idle within 10% of no host.

#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qmz::bench;

/// The X server's process: the one holding the listening socket of $DISPLAY.
pid_t xServerPid() {
  const char* display = std::getenv("DISPLAY");
  if (!display || display[0] != ':') return -1;
  const std::string number = std::string(display + 1).substr(0, std::string(display + 1).find('.'));
  const std::string path = "/tmp/.X11-unix/X" + number;
  const std::string abstractPath = "@" + path;
  std::vector<std::string> inodes;
  std::istringstream table(fileText("/proc/net/unix"));
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, inode, name;
    fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> name;
    if (name == path || name == abstractPath) inodes.push_back("socket:[" + inode + "]");
  }
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  pid_t found = -1;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
      const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
      for (const auto& inode : inodes) {
        if (target == inode) found = pid;
      }
    }
    if (found > 0) break;
  }
  closedir(proc);
  return found;
}

/// Eight managed windows, repainted with moving rectangles at 60 frames a
/// second until `stop`; the same sequence every run.
void animate(const std::atomic<bool>& stop) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  const int screen = DefaultScreen(display);
  std::vector<Window> windows;
  for (int i = 0; i < 8; ++i) {
    Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 40 + (i % 4) * 460, 60 + (i / 4) * 480,
                                        420, 400, 0, 0, BlackPixel(display, screen));
    XMapWindow(display, window);
    windows.push_back(window);
  }
  GC gc = XCreateGC(display, RootWindow(display, screen), 0, nullptr);
  XSync(display, False);
  std::this_thread::sleep_for(500ms);  // let the window manager frame them
  std::mt19937 random(11);
  std::uniform_int_distribution<int> position(0, 320), colour(0, 0xFFFFFF);
  auto next = std::chrono::steady_clock::now();
  while (!stop.load()) {
    for (Window window : windows) {
      for (int i = 0; i < 6; ++i) {
        XSetForeground(display, gc, static_cast<unsigned long>(colour(random)));
        XFillRectangle(display, window, gc, position(random), position(random), 100, 80);
      }
    }
    XSync(display, False);
    next += std::chrono::microseconds(1'000'000 / 60);
    std::this_thread::sleep_until(next);
  }
  XFreeGC(display, gc);
  XCloseDisplay(display);
}

/// The X server's CPU seconds over `seconds` of the animation.
double serverCpuOverAnimation(pid_t server, int seconds) {
  std::atomic<bool> stop{false};
  std::thread painter([&] { animate(stop); });
  std::this_thread::sleep_for(1s);  // windows up
  const double before = processCpu(server);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double used = processCpu(server) - before;
  stop.store(true);
  painter.join();
  std::this_thread::sleep_for(500ms);
  return used;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 10;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "qmz_idle_cost_bench: needs an X display; run it under scripts/with-desktop\n");
    return 77;
  }
  const pid_t server = xServerPid();
  if (server <= 0) {
    std::fprintf(stderr, "qmz_idle_cost_bench: cannot find the X server's process\n");
    return 1;
  }
  if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up 2>/dev/null") != 0) {
    std::fprintf(stderr, "qmz_idle_cost_bench: needs a network namespace of its own (root)\n");
    return 77;
  }

  const double without = serverCpuOverAnimation(server, seconds);

  char pattern[] = "/tmp/qmz-idle-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path folder = pattern;
  const pid_t host = startHeadlessHost(QMZ_HOST_PROGRAM, folder);
  std::this_thread::sleep_for(2s);  // the warm-up is done
  const double withHost = serverCpuOverAnimation(server, seconds);
  ::kill(host, SIGTERM);
  ::waitpid(host, nullptr, 0);
  std::filesystem::remove_all(folder);

  // Reference: every top-level window kept off screen for as long as it runs.
  double redirected = -1;
  if (Display* display = XOpenDisplay(nullptr)) {
    XCompositeRedirectSubwindows(display, DefaultRootWindow(display), CompositeRedirectAutomatic);
    XSync(display, False);
    redirected = serverCpuOverAnimation(server, seconds);
    XCloseDisplay(display);
  }

  std::printf("X server CPU over %d s of the animation (8 windows at 60 fps)\n", seconds);
  std::printf("no host:             %.2f s\n", without);
  std::printf("host idle:           %.2f s  (%+.1f%%, goal within 10%%)\n", withHost,
              without > 0 ? (withHost / without - 1) * 100 : 0);
  if (redirected >= 0) {
    std::printf("all windows kept off screen (reference): %.2f s  (%+.1f%%)\n", redirected,
                without > 0 ? (redirected / without - 1) * 100 : 0);
  }
  return 0;
}
