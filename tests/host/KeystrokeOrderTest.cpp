// The real quillmere-host program on a private desktop, headless and with
// its tray, driven by a phone over HTTPS into real programs: the keys a phone
// sends while a long text is typed reach a terminal after that text in the
// order sent, whoever sent the text; and the Enter sent behind a text that a
// stopped program never read is not typed once the program reads again.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

/// The program, headless or with its tray, on the private desktop.
class KeystrokeOrderTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (auto why = enterPrivateLan(); !why.empty()) GTEST_SKIP() << why;
    QMZ_REQUIRE_DESKTOP();
    ASSERT_NO_FATAL_FAILURE(startOnDesktop(host, folder.path(), data, GetParam()));
    localToken = testing::readFile(data / "ai_token");
    ASSERT_NO_FATAL_FAILURE(phone.open(data));
  }
  void TearDown() override {
    stopOnSigterm(host);
  }

  std::string send(const std::string& kind, const Json& args) { return phone.send(kind, args); }

  TempFolder folder;
  const std::filesystem::path data = folder.path() / "data";
  std::optional<HostProcess> host;
  std::string localToken;
  SessionPhone phone;
};

TEST_P(KeystrokeOrderTest, KeysSentWhileALongTextIsTypedReachATerminalAfterItInTheOrderSent) {
  XtermCat terminal(folder.path() / "typed.txt", "qmz-cat");
  if (!terminal.whyNot().empty()) GTEST_SKIP() << terminal.whyNot();
  ASSERT_TRUE(terminal.focus(60s)) << "the terminal never had the focus";
  // 300 distinct characters the layout lacks, into a terminal that reads
  // none of them for six seconds (as on a loaded machine): each text takes
  // longer than a waiting command's five seconds.
  const auto japanese = [](char32_t from) {
    std::string text;
    for (char32_t cp = from; cp < from + 300; ++cp) text += keysymText(0x1000000u | cp);
    return text;
  };
  std::size_t readBefore = 0;  // what the terminal read for the cases before
  for (const bool assistants : {false, true}) {
    SCOPED_TRACE(assistants ? "behind an assistant's approved text" : "behind the phone's own text");
    const std::string text = japanese(assistants ? 0x5000 : 0x4E00);
    const auto stoppedAt = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(terminal.pid(), SIGSTOP), 0);
    std::string typing;
    if (assistants) {
      WireClient http(kAiPort);
      WireResponse created = http.request(
          "POST", "/v1/qmz/commands", {{"x-qmz-local-token", localToken}, {"Content-Type", "application/json"}},
          Json{{"kind", "text_submit"}, {"args", {{"text", text}, {"mode", "key"}}}}.dump());
      ASSERT_EQ(created.status, 200) << created.body;
      typing = bodyOf(created).at("id").get<std::string>();
      WireResponse approved =
          phone.https->request("POST", "/v1/qmz/commands/" + typing + "/approve", phone.headers, "{}");
      ASSERT_EQ(approved.status, 200) << approved.body;
    } else {
      typing = send("text_submit", {{"text", text}, {"mode", "key"}});
    }
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(commandStatusPast(localToken, typing, {"queued"}), "running");
    std::vector<std::string> keys;
    std::string pressed;
    for (char key = 'a'; key <= 't'; ++key) {
      keys.push_back(send("shortcut", {{"combo", std::string(1, key)}}));
      pressed += key;
      std::this_thread::sleep_for(30ms);  // the phone's pace, not a wait for anything
    }
    keys.push_back(send("shortcut", {{"combo", "enter"}}));
    std::this_thread::sleep_until(stoppedAt + 6s);  // how long it reads nothing, not a wait for anything
    ASSERT_EQ(::kill(terminal.pid(), SIGCONT), 0);
    EXPECT_EQ(commandStatusPast(localToken, typing), "succeeded");
    EXPECT_GT(std::chrono::steady_clock::now() - started, 5s) << "the text was typed too fast to show anything";
    for (const auto& key : keys) EXPECT_EQ(commandStatusPast(localToken, key), "succeeded");
    // The text exactly, then the keys: nothing lost, between or among them,
    // however far behind the terminal reads.
    const std::string expected = text + pressed + "\n";
    EXPECT_TRUE(terminal.waitUntil(
        [&](const std::string& read) { return read.size() >= readBefore + expected.size(); }, 30s))
        << "the terminal read " << terminal.contents().size() - std::min(readBefore, terminal.contents().size())
        << " bytes";
    const std::string read = terminal.contents();
    EXPECT_EQ(read.substr(std::min(readBefore, read.size())), expected);
    readBefore = read.size();
  }
}

TEST_P(KeystrokeOrderTest, TheEnterBehindATextAStoppedProgramNeverReadIsNotTyped) {
  if (kGtkEntry == nullptr) GTEST_SKIP() << "the GTK 3 test entry was not built (libgtk-3-dev missing)";
  EntryApp entry(kGtkEntry);
  ASSERT_TRUE(entry.started());
  ASSERT_TRUE(entry.awaitLine([](const std::string& line) { return line == "focused"; }, 60s));
  // It answers the window manager's pings: once it has, the host waits for
  // its answers before giving a spare key another character.
  const std::string first = drawnFrom(kana(10), 10, 7);
  const std::string warmUp = send("text_submit", {{"text", first}, {"mode", "key"}});
  ASSERT_EQ(commandStatusPast(localToken, warmUp), "succeeded");
  ASSERT_TRUE(entry.awaitLine([&](const std::string& l) { return l == "text:" + first; }, 60s)) << entry.text();

  // A command line with more distinct characters than there are spare keys,
  // and its Enter; the program stops once the line is under way.
  const std::string line = first + drawnFrom(testing::toolkitKana(), 600, 29);  // the field's text once all is typed
  const std::string typing = send("text_submit", {{"text", line.substr(first.size())}, {"mode", "key"}});
  const std::string enter = send("shortcut", {{"combo", "enter"}});
  ASSERT_TRUE(entry.awaitLine([&](const std::string& l) { return l.size() > 5 + first.size() + 30; }, 60s))
      << entry.text();
  FILE* pipe = ::popen("xdotool getactivewindow getwindowpid", "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[32] = {};
  const bool read = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
  ::pclose(pipe);
  ASSERT_TRUE(read);
  const pid_t program = static_cast<pid_t>(std::atoi(buffer));
  ASSERT_GT(program, 0);
  ASSERT_EQ(::kill(program, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{program};

  // Silent for 20 s, the program ends the text failed; its Enter ends unrun.
  EXPECT_EQ(commandStatusPast(localToken, typing), "failed execution_failed");
  EXPECT_EQ(commandStatusPast(localToken, enter), "expired queue_timeout");

  // Once it reads again, its field holds the start of the line, unsubmitted.
  ::kill(program, SIGCONT);
  std::string last = entry.text();
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if (entry.awaitLine([](const std::string& l) { return l == "enter"; }, 2s)) {
      ADD_FAILURE() << "the Enter was typed after " << entry.text().size() << " bytes";
      break;
    }
    if (entry.text() == last) break;  // nothing more came in the last two seconds
    last = entry.text();
  }
  EXPECT_FALSE(entry.text().empty());
  EXPECT_LT(entry.text().size(), line.size());
  EXPECT_EQ(entry.text(), line.substr(0, entry.text().size()));
}

INSTANTIATE_TEST_SUITE_P(Modes, KeystrokeOrderTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "headless" : "tray";
                         });

}  // namespace
}  // namespace qmz
