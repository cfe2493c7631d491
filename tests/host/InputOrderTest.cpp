// The real quillmere-host program on a private desktop under openbox,
// headless and with its tray, driven by a streaming phone into two real
// terminals: each command acts once what the commands before it did has
// settled. A text sent right behind a tap goes where the tap put the focus;
// keys sent behind a capture-target change go to the new target, those sent
// before it to the old; switching back and forth between desktops, also
// with a window manager that handles the switches late, leaves a text
// whole; and switches waiting behind a text hold none of the server's
// request handlers.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HostProgramRig.hpp"
#include "support/TempFolder.hpp"
#include "support/TerminalReader.hpp"
#include "support/TypingClients.hpp"
#include "support/VirtualDesktop.hpp"

namespace qmz {
namespace {

using namespace testing;
using namespace std::chrono_literals;

/// What a shell command printed; empty when it failed.
std::string outputOf(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  return ::pclose(pipe) == 0 ? out : std::string();
}

/// A terminal at a place of its own, with its X window, whose `cat` reads
/// every character as it comes.
struct Terminal {
  Terminal(const std::filesystem::path& folder, const std::string& title, int x, int y)
      : cat(folder / (title + ".txt"), title, false), title(title) {
    if (!cat.whyNot().empty()) return;
    for (auto until = std::chrono::steady_clock::now() + 60s; id == 0 && std::chrono::steady_clock::now() < until;) {
      const std::string found = outputOf("xdotool search --name '^" + title + "$' 2>/dev/null");
      if (!found.empty()) id = std::stoul(found);
      if (id == 0) std::this_thread::sleep_for(100ms);
    }
    if (id != 0) std::system(("xdotool windowmove --sync " + std::to_string(id) + " " + std::to_string(x) + " " +
                              std::to_string(y) + " >/dev/null 2>&1").c_str());
  }

  /// The middle of the window, in the desktop's coordinates.
  std::pair<int, int> middle() const {
    const std::string shell = outputOf("xdotool getwindowgeometry --shell " + std::to_string(id));
    auto value = [&](const std::string& name) {
      const auto at = shell.find(name + "=");
      return at == std::string::npos ? 0 : std::stoi(shell.substr(at + name.size() + 1));
    };
    return {value("X") + value("WIDTH") / 2, value("Y") + value("HEIGHT") / 2};
  }

  XtermCat cat;
  std::string title;
  unsigned long id = 0;
};

/// `count` letters from `from` on, around the alphabet.
std::string letters(char from, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += static_cast<char>('a' + (from - 'a' + i) % 26);
  return text;
}

class InputOrderTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
    QMZ_REQUIRE_DESKTOP();
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
    ASSERT_NO_FATAL_FAILURE(startOnDesktop(host, folder.path(), data, GetParam()));
    localToken = testing::readFile(data / "ai_token");
    // Its WebRTC peer binds in the test's network namespace, entered above.
    stream.emplace();
    ASSERT_NO_FATAL_FAILURE(stream->start(data));
    a.emplace(folder.path(), "qmz-a", 40, 40);
    b.emplace(folder.path(), "qmz-b", 900, 40);
    if (!a->cat.whyNot().empty()) GTEST_SKIP() << a->cat.whyNot();
    ASSERT_NE(a->id, 0u) << "terminal A has no window";
    ASSERT_NE(b->id, 0u) << "terminal B has no window";
    ASSERT_TRUE(b->cat.focus(60s)) << "terminal B never had the focus";
    ASSERT_TRUE(a->cat.focus(60s)) << "terminal A never had the focus";
  }
  void TearDown() override {
    if (a) ::kill(a->cat.pid(), SIGCONT);
    if (managerStopped > 0) ::kill(managerStopped, SIGCONT);
    stopOnSigterm(host);
  }

  std::string send(const std::string& kind, const Json& args) { return phone().send(kind, args); }
  std::string type(const std::string& text) { return send("text_submit", {{"text", text}, {"mode", "key"}}); }

  /// The status a command ended with, asked of the assistant server.
  std::string finalStatus(const std::string& commandID) { return commandStatusPast(localToken, commandID); }

  /// A request on a connection of its own, as a second tap of the phone's.
  WireResponse onNewConnection(const std::string& method, const std::string& path, const std::string& body = {},
                               std::promise<void>* connected = nullptr) {
    const std::string rootBytes = testing::readFile(data / "tls" / "root-cert.der");
    const std::vector<std::uint8_t> root(rootBytes.begin(), rootBytes.end());
    WireClient https(kLanPort, &root);
    if (connected != nullptr) {
      // The connection made and answering first: a handshake on a loaded
      // machine can take longer than the phone's pace between two requests,
      // and the host orders requests of two connections as they arrive.
      https.request("GET", "/v1/health", phone().headers);
      connected->set_value();
    }
    return https.request(method, path, phone().headers, body);
  }
  std::string captureBody(const Terminal& terminal) const {
    return Json{{"target", {{"type", "window"}, {"window_id", terminal.id}}}}.dump();
  }
  WireResponse capture(const Terminal& terminal) {
    return phone().https->request("POST", "/v1/session/capture-target", phone().headers, captureBody(terminal));
  }

  TempFolder folder;
  const std::filesystem::path data = folder.path() / "data";
  std::optional<HostProcess> host;
  std::string localToken;
  std::optional<StreamingPhone> stream;
  SessionPhone& phone() { return *stream; }
  std::optional<Terminal> a, b;
  pid_t managerStopped = 0;
};

TEST_P(InputOrderTest, ATextSentRightBehindATapGoesWhereTheTapPutTheFocus) {
  // As an assistant's "click the terminal, type, Enter": sent one after
  // another without waiting for any result, back and forth.
  std::vector<std::string> sent;
  std::string intoA = letters('a', 300) + "\n", intoB;
  sent.push_back(type(letters('a', 300)));
  sent.push_back(send("shortcut", {{"combo", "enter"}}));
  for (int hop = 0; hop < 4; ++hop) {
    Terminal& next = hop % 2 == 0 ? *b : *a;
    const auto [x, y] = next.middle();
    const std::string text = std::to_string(hop) + "-" + letters(static_cast<char>('a' + hop), 300);
    (hop % 2 == 0 ? intoB : intoA) += text + "\n";
    sent.push_back(send("pointer_click", {{"x", std::to_string(x)}, {"y", std::to_string(y)}, {"button", "left"}}));
    sent.push_back(type(text));
    sent.push_back(send("shortcut", {{"combo", "enter"}}));
  }
  for (const auto& id : sent) EXPECT_EQ(finalStatus(id), "succeeded");
  for (auto [terminal, expected] : {std::pair{&*a, intoA}, std::pair{&*b, intoB}}) {
    SCOPED_TRACE(terminal->title);
    terminal->cat.waitUntil([&](const std::string& read) { return read.size() >= expected.size(); }, 30s);
    EXPECT_EQ(terminal->cat.contents(), expected);
  }
}

TEST_P(InputOrderTest, KeysSentBehindACaptureTargetChangeGoToTheNewTarget) {
  ASSERT_EQ(capture(*a).status, 200);
  // Once it has read a text, the host waits for it to read the next.
  ASSERT_EQ(finalStatus(type("w")), "succeeded");
  ASSERT_EQ(::kill(a->cat.pid(), SIGSTOP), 0);
  const std::string forA = letters('a', 200);
  const std::string typing = type(forA);
  std::promise<void> connected;
  auto change = std::async(std::launch::async, [&] {
    return onNewConnection("POST", "/v1/session/capture-target", captureBody(*b), &connected);
  });
  connected.get_future().wait();
  std::this_thread::sleep_for(150ms);  // the phone's pace, not a wait for anything
  const std::string meant = type("MEANTFORB");
  const std::string enter = send("shortcut", {{"combo", "enter"}});
  std::this_thread::sleep_for(1s);  // how long A reads nothing, not a wait for anything
  ASSERT_EQ(::kill(a->cat.pid(), SIGCONT), 0);
  const WireResponse changed = change.get();
  EXPECT_EQ(changed.status, 200) << changed.body;
  for (const auto& id : {typing, meant, enter}) EXPECT_EQ(finalStatus(id), "succeeded");
  const std::string expectedA = "w" + forA, expectedB = "MEANTFORB\n";
  b->cat.waitUntil([&](const std::string& read) { return read.size() >= expectedB.size(); }, 30s);
  a->cat.waitUntil([&](const std::string& read) { return read.size() >= expectedA.size(); }, 30s);
  std::this_thread::sleep_for(200ms);  // nothing more arrives, not a wait for anything
  EXPECT_EQ(a->cat.contents(), expectedA);
  EXPECT_EQ(b->cat.contents(), expectedB);
}

TEST_P(InputOrderTest, ATextAfterSwitchingTheTargetBackIsTypedWhole) {
  // B on another of the four desktops: each switch changes the desktop. Each
  // terminal is typed characters the layout lacks, on the spare keys.
  ASSERT_EQ(std::system(("xdotool set_desktop_for_window " + std::to_string(b->id) + " 1").c_str()), 0);
  const auto japanese = [](char32_t from, std::size_t count) {
    std::string text;
    for (char32_t cp = from; cp < from + count; ++cp) text += keysymText(0x1000000u | cp);
    return text;
  };
  std::string expectedA, expectedB;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (Terminal* terminal : {&*a, &*b, &*a}) {
      const WireResponse switched = capture(*terminal);
      ASSERT_EQ(switched.status, 200) << switched.body;
      if (terminal == &*b) {
        const std::string text = japanese(0x4E00 + 100 * round, 60);
        expectedB += text;
        EXPECT_EQ(finalStatus(type(text)), "succeeded");
      }
    }
    const std::string text = letters(static_cast<char>('a' + round), 200) + japanese(0x5000 + 300 * round, 300);
    expectedA += text;
    EXPECT_EQ(finalStatus(type(text)), "succeeded");
  }
  a->cat.waitUntil([&](const std::string& read) { return read.size() >= expectedA.size(); }, 30s);
  EXPECT_EQ(a->cat.contents(), expectedA);
  EXPECT_EQ(b->cat.contents(), expectedB);
}

TEST_P(InputOrderTest, ATextAfterSwitchesTheWindowManagerHandlesLateIsTypedWhole) {
  // A window manager that re-reads the keyboard map for each change a text's
  // spare keys make falls seconds behind; here it is stopped for a second.
  ASSERT_EQ(capture(*a).status, 200);
  ASSERT_EQ(finalStatus(type("w")), "succeeded");
  const auto manager = VirtualDesktop::windowManagerPid();
  ASSERT_TRUE(manager);
  managerStopped = *manager;
  std::promise<void> toBReady, backToAReady;
  auto toB = std::async(std::launch::async, [&] {
    return onNewConnection("POST", "/v1/session/capture-target", captureBody(*b), &toBReady);
  });
  toBReady.get_future().wait();
  // The second change waits on its connection until the first is sent.
  std::promise<void> sendBack;
  auto backToA = std::async(std::launch::async, [&] {
    const std::string rootBytes = testing::readFile(data / "tls" / "root-cert.der");
    const std::vector<std::uint8_t> root(rootBytes.begin(), rootBytes.end());
    WireClient https(kLanPort, &root);
    https.request("GET", "/v1/health", phone().headers);
    backToAReady.set_value();
    sendBack.get_future().wait();
    return https.request("POST", "/v1/session/capture-target", phone().headers, captureBody(*a));
  });
  backToAReady.get_future().wait();
  ASSERT_EQ(::kill(*manager, SIGSTOP), 0);
  std::this_thread::sleep_for(100ms);  // the phone's pace, not a wait for anything
  sendBack.set_value();
  std::this_thread::sleep_for(100ms);  // the phone's pace, not a wait for anything
  const std::string forA = letters('a', 1200);
  const std::string typing = type(forA);
  std::this_thread::sleep_for(1s);  // how long the manager handles nothing, not a wait for anything
  ASSERT_EQ(::kill(*manager, SIGCONT), 0);
  managerStopped = 0;
  for (auto* change : {&toB, &backToA}) {
    const WireResponse changed = change->get();
    EXPECT_EQ(changed.status, 200) << changed.body;
  }
  EXPECT_EQ(finalStatus(typing), "succeeded");
  const std::string expectedA = "w" + forA;
  a->cat.waitUntil([&](const std::string& read) { return read.size() >= expectedA.size(); }, 30s);
  EXPECT_EQ(a->cat.contents(), expectedA);
  EXPECT_EQ(b->cat.contents(), "");
}

TEST_P(InputOrderTest, SwitchesWaitingBehindAStoppedWindowHoldNoRequestHandler) {
  ASSERT_EQ(capture(*a).status, 200);
  ASSERT_EQ(finalStatus(type("w")), "succeeded");
  ASSERT_EQ(::kill(a->cat.pid(), SIGSTOP), 0);
  const std::string typing = type(letters('a', 50));
  // A user tapping the switch again and again: as many as the server has
  // request handlers.
  std::vector<std::future<WireResponse>> switches;
  for (int i = 0; i < 8; ++i) {
    switches.push_back(std::async(std::launch::async, [&] {
      return onNewConnection("POST", "/v1/session/capture-target", captureBody(*b));
    }));
  }
  std::this_thread::sleep_for(500ms);  // the taps reach the server, not a wait for anything
  // Every other route answers while they all wait.
  const WireResponse health = onNewConnection("GET", "/v1/health");
  const WireResponse windows = onNewConnection("GET", "/v1/session/windows");
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(windows.status, 200) << windows.body;
  for (auto& pending : switches) {
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "a switch went ahead of the text before it";
  }
  ASSERT_EQ(::kill(a->cat.pid(), SIGCONT), 0);
  EXPECT_EQ(finalStatus(typing), "succeeded");
  for (auto& pending : switches) {
    const WireResponse switched = pending.get();
    EXPECT_EQ(switched.status, 200) << switched.body;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, InputOrderTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "headless" : "tray";
                         });

}  // namespace
}  // namespace qmz
