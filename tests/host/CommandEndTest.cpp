// The real quillmere-host program on a private desktop: a device's commands
// end with its session (another device takes over while it types), and a
// stop during typing ends the typing and puts the keyboard back before the
// program exits.

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "HostProgramRig.hpp"
#include "support/TempFolder.hpp"
#include "support/TestWindow.hpp"
#include "support/TypingClients.hpp"
#include "support/VirtualDesktop.hpp"

namespace qmz {
namespace {

using namespace testing;
using namespace std::chrono_literals;

/// A paired phone with an open session, talking to the host on `data`.
struct SessionPhone {
  SessionPhone(const std::filesystem::path& data, const std::string& deviceID) : id(deviceID) {
    const std::string rootBytes = testing::readFile(data / "tls" / "root-cert.der");
    root.assign(rootBytes.begin(), rootBytes.end());
    https = std::make_unique<WireClient>(kLanPort, &root);
    WireClient http(kAiPort);
    WireResponse link =
        http.request("GET", "/v1/qmz/pair/url", {{"x-qmz-local-token", testing::readFile(data / "ai_token")}});
    EXPECT_EQ(link.status, 200) << link.body;
    token = pair(*https, phone, id, link.body.substr(link.body.find("code=") + 5, 6));
  }

  void open() {
    Json opened = openSession(*https, phone, id, token);
    ASSERT_TRUE(opened.is_object());
    headers = {{"x-session-id", opened.at("session_id")}, {"Content-Type", "application/json"}};
  }

  /// Queues a text typed as keys; returns the command's identifier.
  std::string type(const std::string& text) {
    WireResponse queued = https->request(
        "POST", "/v1/session/commands", headers,
        Json{{"kind", "text_submit"}, {"args", {{"text", text}, {"mode", "key"}}}}.dump());
    EXPECT_EQ(queued.status, 200) << queued.body;
    return queued.status == 200 ? bodyOf(queued).at("id").get<std::string>() : std::string();
  }

  Phone phone;
  std::string id;
  std::vector<std::uint8_t> root;
  std::unique_ptr<WireClient> https;
  std::string token;
  Headers headers;  // the session and the JSON content type, once open
};

/// 2,000 characters of several scripts, with more distinct ones than the
/// keymap has spare keys: typing them takes seconds.
std::string slowText() {
  const std::vector<std::string> letters{"ж", "λ", "ü", "ש", "ق", "ก", "Ω", "ç"};
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    if (i % 4 == 0) {
      text += letters[(i / 4) % letters.size()];
      continue;
    }
    const char32_t ideograph = 0x4E00 + static_cast<char32_t>(i % 400);
    text += static_cast<char>(0xE0 | (ideograph >> 12));
    text += static_cast<char>(0x80 | ((ideograph >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (ideograph & 0x3F));
  }
  return text;
}

std::string textSubmit(const std::string& text) {
  return Json{{"kind", "text_submit"}, {"args", {{"text", text}, {"mode", "key"}}}}.dump();
}

/// The program running on the private desktop.
class CommandEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
    QMZ_REQUIRE_DESKTOP();
    host.emplace(folder.path(), hostArguments(data), "host", desktopOnly());
    ASSERT_TRUE(host->awaitOutput("[Host] running", kStartTime)) << host->output() << host->errors();
    localToken = testing::readFile(data / "ai_token");
  }

  TempFolder folder;
  const std::filesystem::path data = folder.path() / "data";
  std::optional<HostProcess> host;
  std::string localToken;
};

TEST_F(CommandEndTest, WhenAnotherDeviceTakesOverTheFirstOnesTypingStopsAndItsWaitingCommandsEnd) {
  if (kGtkEntry == nullptr) GTEST_SKIP() << "the GTK 3 test entry was not built (libgtk-3-dev missing)";
  EntryApp entry(kGtkEntry);
  ASSERT_TRUE(entry.started());
  ASSERT_TRUE(entry.awaitLine([](const std::string& line) { return line == "focused"; }, 60s));
  SessionPhone first(data, "phone-1");
  SessionPhone second(data, "phone-2");
  ASSERT_NO_FATAL_FAILURE(first.open());
  // The first phone streams, so that it can also queue on its control channel.
  LoopbackDevice stream;
  WireResponse answer = first.https->request("POST", "/v1/webrtc/offer", first.headers,
                                             Json{{"sdp", stream.createOffer()}, {"type", "offer"}}.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  stream.setAnswer(bodyOf(answer).at("sdp"));
  ASSERT_TRUE(stream.waitConnected(20s));
  ASSERT_TRUE(stream.waitChannelsOpen(20s));

  // One long text starts, and its program stops once the text is under
  // way: the text waits for the program to read its keys (up to 20 s of
  // silence), so it is still running while four more commands queue behind
  // it, two sent over HTTPS and two over the control channel. A window that
  // cannot say when it has read would not do: a text into it ends failed
  // about a second after it first needs one of its own keys again, and on a
  // busy machine the control channel's commands can reach the queue later.
  const std::string firstText = drawnFrom(toolkitKana(), 2000, 29);
  const std::string typing = first.type(firstText);
  ASSERT_TRUE(entry.awaitLine([](const std::string& l) { return l.starts_with("text:") && l.size() > 5 + 30; }, 60s))
      << entry.text();
  ASSERT_EQ(::kill(entry.pid(), SIGSTOP), 0);
  const GoesOnAtScopeEnd resume{entry.pid()};
  const std::vector<std::string> waiting{first.type(std::string(2000, 'b')), first.type(std::string(2000, 'c'))};
  stream.send("control-v1", textSubmit(std::string(2000, 'd')), false);
  stream.send("control-v1", textSubmit(std::string(2000, 'e')), false);
  const auto depth = [&](const Headers& session) {
    WireResponse state = first.https->request("GET", "/v1/session/state", session);
    return state.status == 200 ? bodyOf(state).at("queue_depth").get<int>() : -1;
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (depth(first.headers) != 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(depth(first.headers), 4) << "the control channel's commands did not reach the queue; the first text is "
                                      << commandStatus(localToken, typing);

  // The second phone's session replaces the first one's. By the time it is
  // open, nothing of the first phone waits any more.
  ASSERT_NO_FATAL_FAILURE(second.open());
  for (const auto& id : waiting) EXPECT_EQ(commandStatus(localToken, id), "expired queue_timeout");
  EXPECT_EQ(depth(second.headers), 0) << "the first phone's control-channel commands still wait";

  // The running text stops, though its program still reads nothing.
  EXPECT_EQ(commandStatusPast(localToken, typing), "failed execution_failed");

  // The second phone types after all that, once the program reads again:
  // before its text, only the first text's beginning.
  ::kill(entry.pid(), SIGCONT);
  second.type("ok");
  ASSERT_TRUE(entry.awaitLine([](const std::string& line) { return line.ends_with("ok"); }, 30s)) << entry.text();
  const std::string typed = entry.text();
  const std::string firstTyped = typed.substr(0, typed.size() - 2);
  EXPECT_TRUE(firstText.starts_with(firstTyped))
      << "the first phone typed " << firstTyped.size() << " bytes: " << firstTyped.substr(0, 200);
  EXPECT_LT(firstTyped.size(), firstText.size());

  host->signal(SIGTERM);
  EXPECT_EQ(host->awaitExit(), 0) << host->output() << host->errors();
}

TEST_F(CommandEndTest, AStopDuringTypingEndsItAndPutsTheKeyboardBackBeforeTheProgramExits) {
  TestWindow window(TestWindow::Options{.x = 200, .y = 150, .width = 400, .height = 300});
  ASSERT_TRUE(window.focus());
  window.clear();
  SessionPhone phone(data, "phone-1");
  ASSERT_NO_FATAL_FAILURE(phone.open());

  const std::string text = slowText();
  const auto before = keymapNow();
  phone.type(text);
  ASSERT_TRUE(window.waitUntil([](const auto& events) { return typedTextOf(events).size() >= 40; }, 30s))
      << window.typedText();

  host->signal(SIGTERM);
  EXPECT_EQ(host->awaitExit(), 0) << host->output() << host->errors();
  EXPECT_NE(host->output().find("[Host] stopped"), std::string::npos) << host->output();
  EXPECT_EQ(host->errors().find("threads still running"), std::string::npos) << host->errors();
  const auto after = keymapNow();
  ASSERT_EQ(after.size(), before.size());
  int changed = 0;
  for (std::size_t key = 0; key < after.size(); ++key) changed += after[key] != before[key] ? 1 : 0;
  EXPECT_EQ(changed, 0) << "keys still hold the host's characters";
  const std::string typed = window.typedText();
  EXPECT_TRUE(text.starts_with(typed)) << typed;
  EXPECT_LT(typed.size(), text.size()) << "the whole text was typed";
}

}  // namespace
}  // namespace qmz
