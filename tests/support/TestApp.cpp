// A stand-in application for the tests of the application catalogue: one
// top-level window with the class, title, type and icon given on the command
// line. It writes a "ready" file once its window is shown and then serves
// its window until it is ended by a signal.
//
//   qmz_test_app --class NAME [--title TEXT] [--icon RRGGBB] [--skip-taskbar]
//                [--type normal|dialog|utility|dock] [--width W] [--height H]
//                [--ready FILE]

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Settings from the command line. Each field keeps its default when its flag is absent, and type
// holds the upper-cased suffix of a _NET_WM_WINDOW_TYPE_ atom.
struct Options {
  std::string className = "QmzTestApp";
  std::string title;
  std::string icon;
  std::string type = "NORMAL";
  bool skipTaskbar = false;
  int width = 320;
  int height = 240;
  std::string ready;
};

// Reads flags left to right, so a repeated flag keeps its last value. An unknown flag, or one
// lacking its value, ends the process with status 2.
Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    // Consumes the next argument as the value by advancing the loop index, so the loop resumes
    // after it.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "qmz_test_app: %s needs a value\n", flag.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    // For --width and --height below, std::atoi yields 0 for text that is not a number.
    if (flag == "--class") options.className = value();
    else if (flag == "--title") options.title = value();
    else if (flag == "--icon") options.icon = value();
    else if (flag == "--type") {
      options.type = value();
      // Upper-casing turns "--type dialog" into "DIALOG", which main joins into
      // _NET_WM_WINDOW_TYPE_DIALOG. Any text is accepted, not just the listed types.
      for (auto& c : options.type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (flag == "--skip-taskbar") options.skipTaskbar = true;
    else if (flag == "--width") options.width = std::atoi(value().c_str());
    else if (flag == "--height") options.height = std::atoi(value().c_str());
    else if (flag == "--ready") options.ready = value();
    else {
      std::fprintf(stderr, "qmz_test_app: unknown argument %s\n", flag.c_str());
      std::exit(2);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "qmz_test_app: no X display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  auto atom = [&](const char* name) { return XInternAtom(display, name, False); };

  XSetWindowAttributes attributes{};
  attributes.background_pixel = WhitePixel(display, DefaultScreen(display));
  attributes.event_mask = StructureNotifyMask | ExposureMask;
  const Window window = XCreateWindow(display, root, 50, 50, options.width, options.height, 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);

  // XClassHint takes non-const char pointers, so the class name is copied into a mutable string.
  // It serves as both the instance and the class part of WM_CLASS.
  std::string name = options.className;
  XClassHint hint{name.data(), name.data()};
  XSetClassHint(display, window, &hint);
  if (!options.title.empty()) {
    XStoreName(display, window, options.title.c_str());
    // The title is also set as _NET_WM_NAME in UTF-8, alongside the WM_NAME set just above.
    XChangeProperty(display, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(options.title.data()),
                    static_cast<int>(options.title.size()));
  }
  // Format-32 properties are passed to Xlib as arrays of long, hence the long here and for the
  // atoms below.
  long pid = ::getpid();
  XChangeProperty(display, window, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  const std::string typeName = "_NET_WM_WINDOW_TYPE_" + options.type;
  long type = static_cast<long>(atom(typeName.c_str()));
  XChangeProperty(display, window, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&type), 1);
  if (options.skipTaskbar) {
    long state = static_cast<long>(atom("_NET_WM_STATE_SKIP_TASKBAR"));
    XChangeProperty(display, window, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&state), 1);
  }
  if (!options.icon.empty()) {
    // The colour is read as hex, so "--icon 336699" fills every pixel with 0xFF336699, that colour
    // fully opaque.
    const unsigned long rgb = std::strtoul(options.icon.c_str(), nullptr, 16);
    // _NET_WM_ICON data is width, then height, then width times height ARGB pixels, which makes 2
    // + 1024 values here.
    std::vector<long> icon = {32, 32};
    icon.insert(icon.end(), 32 * 32, static_cast<long>(0xFF000000UL | rgb));
    XChangeProperty(display, window, atom("_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(icon.data()), static_cast<int>(icon.size()));
  }
  XMapWindow(display, window);
  XFlush(display);

  // announced limits the ready file to a single write even as further Expose events arrive.
  bool announced = false;
  bool mapped = false;
  bool exposed = false;
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && event.xmap.window == window) mapped = true;
      if (event.type == Expose && event.xexpose.window == window) exposed = true;
    }
    if (mapped && exposed && !announced) {
      announced = true;
      if (!options.ready.empty()) {
        // Writing a side file and renaming it over the target means a reader that sees the ready
        // file finds the whole pid in it.
        const std::string partial = options.ready + ".partial";
        std::ofstream(partial) << ::getpid() << "\n";
        std::rename(partial.c_str(), options.ready.c_str());
      }
    }
    // Sleeps until the connection has data or a second passes. The loop never exits on its own.
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    ::poll(&fd, 1, 1000);
  }
}
