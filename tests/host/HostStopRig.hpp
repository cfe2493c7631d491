#pragma once

// The real program stopping on the private desktop: an X server stopped for
// a while, a window typed into by a phone's session, the keyboard's state.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostProgramRig.hpp"
#include "desktop/XConnection.hpp"
#include "protocol/Json.hpp"
#include "support/RunTool.hpp"
#include "support/TempFolder.hpp"
#include "support/TestWindow.hpp"
#include "support/VirtualDesktop.hpp"
#include "updater/ChangelogStore.hpp"

// Last: Xlib's macros (None, Bool, …) would break the headers above.
#include <X11/Xlib.h>

namespace qmz::testing {

using namespace std::chrono_literals;

/// Waits until `holds` or `limit`.
inline bool awaitCondition(const std::function<bool()>& holds, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

/// The private desktop's X server, stopped (SIGSTOP) for the object's life:
/// it takes connections and answers nobody.
class StoppedXServer {
 public:
  /// Stopped once it has taken every connection made before: one a program
  /// of an earlier case left in its queue (closed, but not taken yet) would
  /// pass for the next program's.
  StoppedXServer() {
    if (!awaitCondition([] { return !holdsAClient(); }, 60s)) return;
    if (auto pid = VirtualDesktop::serverPid(); pid && ::kill(*pid, SIGSTOP) == 0) pid_ = *pid;
  }
  ~StoppedXServer() { resume(); }
  StoppedXServer(const StoppedXServer&) = delete;
  StoppedXServer& operator=(const StoppedXServer&) = delete;

  bool stopped() const { return pid_ > 0; }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }
  /// Whether a client waits in the server's queue of new connections (the
  /// stopped server never takes it): someone is waiting on it.
  static bool holdsAClient() {
    const std::string display = VirtualDesktop::displayName();
    const std::string socket = "/tmp/.X11-unix/X" + display.substr(display.find(':') + 1);
    const auto listing = runTool("/usr/bin/ss", {"-xlnH"});
    std::istringstream lines(listing.standardOutput);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string kind, state, path;
      long waiting = 0, backlog = 0;
      fields >> kind >> state >> waiting >> backlog >> path;
      if ((path == socket || path == "@" + socket) && waiting > 0) return true;
    }
    return false;
  }

 private:
  pid_t pid_ = 0;
};

/// An assistant's event socket on the loopback `port` that never reads
/// again: a server's stop waits its grace for the socket's close. The
/// descriptor (-1 when the upgrade failed); the caller closes it.
inline int silentEventSocket(std::uint16_t port, const std::string& token) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string upgrade = "GET /v1/qmz/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                              "x-qmz-local-token: " + token + "\r\n\r\n";
  char answer[12] = {};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(upgrade.size()) ||
      ::recv(fd, answer, sizeof answer, MSG_WAITALL) != static_cast<ssize_t>(sizeof answer) ||
      std::string(answer, sizeof answer) != "HTTP/1.1 101") {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// The program on the private desktop in either mode, serving with its
/// windows up, a window with the focus to type into, and a phone with a
/// session. Use with ASSERT_NO_FATAL_FAILURE.
struct HostTypingIntoAWindow {
  TempFolder folder;
  std::filesystem::path data = folder.path() / "data";
  std::unique_ptr<HostProcess> host;
  std::unique_ptr<TestWindow> window;
  SessionPhone phone;

  void start(bool headless) {
    auto arguments = hostArguments(data);
    if (!headless) arguments.erase(arguments.begin());  // no --headless
    // The main window starts minimised: it must not take the focus from
    // the window typed into.
    std::filesystem::create_directories(folder.path() / ".config" / "QuillmereHost");
    // The release notes count as seen: a first start opens them in a window
    // of their own, which a loaded window manager may map (and focus) after
    // the window typed into has taken the focus.
    const auto changelog = std::filesystem::path(QMZ_HOST_PROGRAM).parent_path() / "ZiziZuv_ZiziZuvCore.bundle" /
                           "changelog.json";
    const auto notes = decodeChangelog(testing::readFile(changelog));
    ASSERT_FALSE(notes.empty()) << changelog;
    std::ofstream(folder.path() / ".config" / "QuillmereHost" / "preferences.json")
        << Json{{"qmz.hostStartMinimized", true},
                {std::string(ChangelogStore::kLastSeenVersionKey), notes.front().label}}.dump();
    // Created once the program serves, with its windows up: none of them
    // takes the focus from the window typed into after that.
    const auto serving = folder.path() / "serving";
    auto extras = trayOnDesktop(folder.path());
    extras.environment.push_back("QMZ_SWAP_STARTED_FILE=" + serving.string());
    host = std::make_unique<HostProcess>(folder.path(), arguments, "host", extras);
    ASSERT_TRUE(awaitCondition([&] { return std::filesystem::exists(serving) || host->exited(); }, kStartTime));
    ASSERT_TRUE(std::filesystem::exists(serving)) << host->output() << host->errors();
    window = std::make_unique<TestWindow>(TestWindow::Options{.x = 200, .y = 150, .width = 400, .height = 300});
    ASSERT_TRUE(window->focus());
    window->clear();
    ASSERT_NO_FATAL_FAILURE(phone.open(data));
  }

  /// Sends `text` to be typed key by key; waits until `count` characters
  /// arrived.
  void type(const std::string& text, std::size_t count) {
    WireResponse queued = phone.https->request(
        "POST", "/v1/session/commands", phone.headers,
        Json{{"kind", "text_submit"}, {"args", {{"text", text}, {"mode", "key"}}}}.dump());
    ASSERT_EQ(queued.status, 200) << queued.body;
    ASSERT_TRUE(window->waitUntil([&](const auto& events) { return typedTextOf(events).size() >= count; }, 30s))
        << "typed: " << window->typedText() << "\n" << host->output() << host->errors();
  }
};

/// The keyboard as the X server has it: every keycode's keysyms, and which
/// keys are down.
struct KeyboardState {
  std::vector<KeySym> keysyms;
  std::vector<int> keysDown;

  static KeyboardState read() {
    XConnection connection(VirtualDesktop::displayName());
    Display* display = connection.display();
    int low = 0, high = 0, perKeycode = 0;
    XDisplayKeycodes(display, &low, &high);
    KeyboardState state;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(low), high - low + 1, &perKeycode);
    if (map != nullptr) {
      state.keysyms.assign(map, map + (high - low + 1) * perKeycode);
      XFree(map);
    }
    char keys[32] = {};
    XQueryKeymap(display, keys);
    for (int keycode = 0; keycode < 256; ++keycode) {
      if ((keys[keycode / 8] >> (keycode % 8)) & 1) state.keysDown.push_back(keycode);
    }
    return state;
  }
  /// The places in the map whose keysyms differ from `before`'s (-1: the
  /// map's size changed).
  std::vector<int> changedSince(const KeyboardState& before) const {
    std::vector<int> changed;
    for (std::size_t i = 0; i < std::min(keysyms.size(), before.keysyms.size()); ++i) {
      if (keysyms[i] != before.keysyms[i]) changed.push_back(static_cast<int>(i));
    }
    if (keysyms.size() != before.keysyms.size()) changed.push_back(-1);
    return changed;
  }
};

/// Mixed scripts, most of them on no key of the layout: typing them maps
/// spare keycodes.
inline std::string mixedScriptText(std::size_t characters) {
  const std::vector<std::string> pieces{"Ж", "ω", "あ", "漢", "é", "€", "a", "b", "ß", "ñ", "Ω", "ж", "×"};
  std::string text;
  for (std::size_t i = 0; i < characters; ++i) text += pieces[i % pieces.size()];
  return text;
}

inline std::string listed(const std::vector<int>& values) {
  std::string text;
  for (int value : values) text += (text.empty() ? "" : " ") + std::to_string(value);
  return text;
}

}  // namespace qmz::testing
