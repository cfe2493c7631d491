// Snapshot cost on X11: the full snapshot of a 1920×1080 display at width
// 1920, quality 85 (capture, pointer, scale, encode, through the engine's
// thread) next to the raw cost of one grab plus one encode, both measured in
// the same run on the same screen content. Needs an X server; run it on a
// private one:
//
//   scripts/with-desktop -- build/bench/qmz_capture_bench [iterations]

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "capture/JpegEncoder.hpp"
#include "capture/SnapshotSizing.hpp"
#include "capture/X11Capture.hpp"
#include "capture/X11DisplayManager.hpp"
#include "capture/X11ScreenGrabber.hpp"

namespace {

using Clock = std::chrono::steady_clock;

/// Covers the screen with something like a desktop: soft gradients and many
/// small dark blocks standing in for text.
Window paintBusyScreen(Display* display) {
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Each pixel is 0x00RRGGBB. Red runs from 200 to 254 across the width, green from 210 to 249
      // down the height, and blue stays 230. At x = width/2, red is 200 + 27 = 227.
      pixels[static_cast<std::size_t>(y) * width + x] =
          (static_cast<std::uint32_t>(200 + x * 55 / width) << 16) | (static_cast<std::uint32_t>(210 + y * 40 / height) << 8) | 230u;
    }
  }
  // A fixed seed places the same text blocks on every run, so timings from different runs compare.
  std::mt19937 random(7);
  for (int line = 0; line < 1400; ++line) {
    // The 12 and 300 margins keep each 9-row block inside the screen and give the first word room.
    // Later words are clipped to the width by the inner std::min.
    const int top = static_cast<int>(random() % static_cast<unsigned>(height - 12));
    int left = static_cast<int>(random() % static_cast<unsigned>(width - 300));
    const int words = 3 + static_cast<int>(random() % 8);
    for (int word = 0; word < words; ++word) {
      const int length = 10 + static_cast<int>(random() % 40);
      for (int y = top; y < top + 9; ++y) {
        for (int x = left; x < std::min(width, left + length); ++x) {
          // Pixels where (x + y) % 3 == 0 are skipped, which leaves a dotted texture instead of
          // flat blocks and gives the JPEG encoder fine detail to compress.
          if ((x + y) % 3 != 0) pixels[static_cast<std::size_t>(y) * width + x] = 0x202020u + (random() % 0x40);
        }
      }
      left += length + 6;
    }
  }
  // Wraps the vector's memory without copying it, as an image of depth 24 stored at 32 bits per
  // pixel. A bytes-per-line of 0 lets Xlib work the row size out from the width.
  XImage* image = XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 32, 0);
  const Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), 24);
  XPutImage(display, pixmap, DefaultGC(display, screen), image, 0, 0, 0, 0, static_cast<unsigned>(width),
            static_cast<unsigned>(height));
  image->data = nullptr;  // the vector owns the pixels
  XDestroyImage(image);
  XSetWindowAttributes attributes{};
  attributes.background_pixmap = pixmap;
  // Override-redirect keeps a window manager from moving or decorating the window, so it covers
  // the whole screen from 0,0.
  attributes.override_redirect = True;
  const Window window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                      CWBackPixmap | CWOverrideRedirect, &attributes);
  XMapRaised(display, window);
  // The pointer sits at a fixed spot, so the pointer step of every snapshot works on the same
  // position.
  XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, 700, 400);
  XSync(display, False);
  return window;
}

struct Percentiles {
  double p50;
  double p99;
};

Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    // Uses a nearest-rank index clamped to the last sample. With 300 samples, p50 is index 150 and
    // p99 is index 297. With a single sample, both are index 0.
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
  };
  return {at(0.50), at(0.99)};
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // A count below 10 on the command line is raised to 10, so the percentiles have samples to work
  // from. With no argument, the benchmark runs 300 iterations.
  const int iterations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "qmz_capture_bench: no X display (run it under scripts/with-desktop)\n");
    // Returns 77 rather than 1 when no display opens, so a missing X server can be told apart from
    // a failed run.
    return 77;
  }
  paintBusyScreen(display);
  const int width = DisplayWidth(display, DefaultScreen(display));
  const int height = DisplayHeight(display, DefaultScreen(display));

  auto displays = std::make_shared<qmz::X11DisplayManager>();
  auto engine = qmz::makeX11CaptureEngine(displays);
  const std::uint32_t mainID = displays->activeMainDisplayID();
  qmz::X11ScreenGrabber grabber;
  qmz::JpegEncoder encoder;
  const qmz::DesktopRect bounds{0, 0, static_cast<double>(width), static_cast<double>(height)};

  // Warm both paths (segments, encoder buffers, redirection).
  std::size_t bytes = 0;
  // Five untimed rounds of each path run first, so one-time setup costs stay out of the samples.
  for (int i = 0; i < 5; ++i) {
    bytes = encoder.encode(grabber.grabDisplay(bounds, qmz::CursorStyle::none).image, qmz::snapshotJpegQuality(85)).size();
    engine->snapshot(1920, 85, qmz::CaptureTarget::display(), mainID);
  }

  std::vector<double> raw;
  std::vector<double> full;
  std::size_t fullBytes = 0;
  // Raw and full costs are timed in turns within one loop, so both see the same screen content and
  // similar system load.
  for (int i = 0; i < iterations; ++i) {
    auto start = Clock::now();
    const auto frame = grabber.grabDisplay(bounds, qmz::CursorStyle::none);
    bytes = encoder.encode(frame.image, qmz::snapshotJpegQuality(85)).size();
    raw.push_back(millisecondsSince(start));

    start = Clock::now();
    // Asks for width 1920 at quality 85 on the main display, the same quality the raw path passes
    // to the encoder.
    fullBytes = engine->snapshot(1920, 85, qmz::CaptureTarget::display(), mainID).data.size();
    full.push_back(millisecondsSince(start));
  }
  const Percentiles rawCost = percentiles(raw);
  const Percentiles fullCost = percentiles(full);
  std::printf("screen %dx%d, %d iterations, JPEG %zu bytes (raw) / %zu bytes (snapshot)\n", width, height,
              iterations, bytes, fullBytes);
  std::printf("raw grab + encode      p50 %6.2f ms  p99 %6.2f ms\n", rawCost.p50, rawCost.p99);
  std::printf("full snapshot          p50 %6.2f ms  p99 %6.2f ms\n", fullCost.p50, fullCost.p99);
  // Compares the two medians. For example, 12 ms for the full snapshot against 9 ms raw prints
  // 1.33x, which is inside the 1.5x goal.
  std::printf("snapshot / raw (p50)   %.2fx   goal: <= 1.5x and p50 <= 15 ms\n", fullCost.p50 / rawCost.p50);
  XCloseDisplay(display);
  return 0;
}
