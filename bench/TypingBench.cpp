// Typing speed and exactness of text the keyboard layout lacks, into
// several clients: the recording test window handling every event 200 ms
// after it arrived (answering the window manager's pings like a GTK or Qt
// application), the GTK 3 entry and the Qt 6 field of the tests, and the
// test window 6 s behind. Text goes through the command queue and the input
// injector as a key-mode text submission, followed by an Enter; for each
// text it prints the characters per second (until the last key reached the
// client), the characters the client read wrong, and whether the Enter
// arrived after the text. Goals: Russian at least 80/s, Japanese at least
// 40/s, Japanese into Qt at least 90 % of the GTK figure, nothing wrong, every
// Enter after its text.
//
//   build/bench/qmz_typing_bench [--no-pings] [--lag MS]
//
// --no-pings: the first test window answers no pings (like xterm or a plain
// Xlib program); --lag: its read lag. QMZ_BENCH_SHOW=1 lists each wrong
// character. Starts its own Xvfb + openbox (scripts/with-desktop) with the
// "us" layout; exits with 77 when that is not possible here.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <atomic>
#include <optional>
#include <thread>

#include "audit/AuditRecord.hpp"
#include "base/ManualScheduler.hpp"
#include "base/TimerScheduler.hpp"
#include "commands/AIEventHub.hpp"
#include "commands/CommandQueue.hpp"
#include "commands/InputInjector.hpp"
#include "desktop/X11Clipboard.hpp"
#include "desktop/X11EventPoster.hpp"
#include "support/TestWindow.hpp"
#include "support/TypingClients.hpp"
#include "support/VirtualDesktop.hpp"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using qmz::testing::ReceivedEvent;
using qmz::testing::TestWindow;

std::u32string decode(const std::string& text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const int length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : 4;
    char32_t cp = length == 1 ? byte : byte & (0x7F >> length);
    for (int k = 1; k < length && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    out.push_back(cp);
    i += length;
  }
  return out;
}

std::string encode(const std::u32string& text) {
  std::string out;
  for (char32_t cp : text) out += qmz::testing::keysymText(cp < 0x100 ? cp : 0x1000000u | cp);
  return out;
}

/// The first `count` characters of `pattern` repeated.
std::string repeatTo(const std::string& pattern, std::size_t count) {
  const std::u32string source = decode(pattern);
  std::u32string out;
  while (out.size() < count) out += source;
  out.resize(count);
  return encode(out);
}

/// `count` characters drawn (fixed seed) from 150 kana and kanji.
std::string japanese(std::size_t count) {
  std::u32string pool;
  for (char32_t cp = 0x3042; cp <= 0x3093; ++cp) pool.push_back(cp);  // 82 hiragana
  for (char32_t cp : decode("日本語文字入力変換漢字東京大阪都北海道沖縄山川空雨雪風花春夏秋冬朝昼夜今明後前左右上下中外内"
                             "人口手足目耳鼻心体力男女子学校先生年月火水木金土")) {
    if (pool.size() < 150 && pool.find(cp) == std::u32string::npos) pool.push_back(cp);
  }
  std::u32string out;
  std::uint32_t seed = 44;
  for (std::size_t i = 0; i < count; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out.push_back(pool[(seed >> 8) % pool.size()]);
  }
  return encode(out);
}

std::size_t distinctJapanese() {
  std::u32string seen;
  for (char32_t cp : decode(japanese(1000))) {
    if (seen.find(cp) == std::u32string::npos) seen.push_back(cp);
  }
  return seen.size();
}

/// Characters of `got` that differ from `sent`, position by position, plus
/// the missing or extra ones.
std::size_t wrongCharacters(const std::string& sent, const std::string& got) {
  const std::u32string a = decode(sent), b = decode(got);
  std::size_t wrong = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] == b[i]) continue;
    ++wrong;
    if (std::getenv("QMZ_BENCH_SHOW") != nullptr) {
      std::printf("  at %zu: sent %s, read %s\n", i, encode(a.substr(i, 1)).c_str(), encode(b.substr(i, 1)).c_str());
    }
  }
  return wrong;
}

class NoAudit final : public qmz::AuditWriter {
 public:
  void append(const qmz::AuditRecord&) override {}
};

/// The injector behind a command queue, as in the host.
struct Typist {
  Typist() {
    queue->bindExecutor(std::shared_ptr<qmz::CommandExecutor>(&injector, [](qmz::CommandExecutor*) {}));
  }
  qmz::ManualClock clock;
  qmz::ManualScheduler restore{clock};
  qmz::InputInjector injector{std::make_shared<qmz::X11EventPoster>(), std::make_shared<qmz::X11Clipboard>(),
                              restore, qmz::InputInjector::Options{.logLine = [](const std::string&) {}}};
  qmz::TimerScheduler timers{"qmz.timer"};
  std::shared_ptr<qmz::CommandQueue> queue =
      qmz::CommandQueue::create(std::make_shared<NoAudit>(), std::make_shared<qmz::AIEventHub>(), timers);

  /// The phone's session: its keystrokes wait behind its own text without ageing.
  const qmz::Uuid session = qmz::Uuid::random();

  /// Queues `text`, then an Enter once the text is under way; waits for both results.
  std::pair<std::string, std::string> submit(const std::string& text) {
    const auto now = std::chrono::system_clock::now();
    const qmz::ControlCommand typing{qmz::Uuid::random(), qmz::CommandSource::human, 100, qmz::CommandKind::textSubmit,
                                     {{"text", text}, {"mode", "key"}}, false, now};
    queue->enqueue(typing, std::nullopt, session);
    while (status(typing) == "queued") std::this_thread::sleep_for(1ms);
    const qmz::ControlCommand enter{qmz::Uuid::random(), qmz::CommandSource::human, 100, qmz::CommandKind::shortcut,
                                    {{"combo", "enter"}}, false, now};
    queue->enqueue(enter, std::nullopt, session);
    for (const auto* command : {&typing, &enter}) {
      while (status(*command) == "queued" || status(*command) == "running") std::this_thread::sleep_for(10ms);
    }
    return {status(typing), status(enter)};
  }
  std::string status(const qmz::ControlCommand& command) {
    const auto result = queue->result(command.id);
    if (!result) return "queued";
    std::string out(qmz::rawValue(result->status));
    if (result->errorCode) out += "/" + result->errorCode->rawValue();
    return out;
  }
};

void report(const char* name, const std::string& text, Steady::time_point start, Steady::time_point last,
            const std::string& got, const std::pair<std::string, std::string>& statuses, bool enterArrived) {
  const std::size_t characters = decode(text).size();
  const double seconds = std::chrono::duration<double>(last - start).count();
  std::printf("%-36s %5zu chars  %7.1f chars/s  (%.2f s)  wrong %zu  text %s, Enter %s%s\n", name, characters,
              double(characters) / seconds, seconds, wrongCharacters(text, got), statuses.first.c_str(),
              statuses.second.c_str(), enterArrived ? " and arrived" : ", did not arrive");
  std::fflush(stdout);
}

void typeInto(TestWindow& window, Typist& typist, const char* name, const std::string& text) {
  window.focus();
  window.clear();
  const std::size_t characters = decode(text).size();
  const auto start = Steady::now();
  const auto statuses = typist.submit(text);
  window.waitUntil([&](const std::vector<ReceivedEvent>& events) {
    return decode(qmz::testing::typedTextOf(events)).size() >= characters + 1;
  }, statuses.second.starts_with("succeeded") ? 120s : 10s);
  const auto events = window.events();
  Steady::time_point last = start;
  std::string got;
  for (const auto& event : events) {
    if (event.kind != ReceivedEvent::Kind::keyPress || event.text.empty()) continue;
    if (event.text == "\n") continue;  // the Enter
    got += event.text;
    last = event.receivedAt;
  }
  const std::string all = qmz::testing::typedTextOf(events);
  report(name, text, start, last, got, statuses, all.size() == got.size() + 1 && all.back() == '\n');
}

/// Into one of the toolkit test programs; false when it was not built.
void typeIntoProgram(const char* program, Typist& typist, const char* name, const std::string& text) {
  if (program == nullptr) {
    std::printf("%-36s not built\n", name);
    return;
  }
  qmz::testing::EntryApp entry(program);
  if (!entry.awaitLine([](const std::string& line) { return line == "focused"; }, 60s)) {
    std::printf("%-36s did not start\n", name);
    return;
  }
  const auto start = Steady::now();
  Steady::time_point last = start;
  bool entered = false;
  // The program writes its whole text on every change: read while typing.
  std::pair<std::string, std::string> statuses;
  std::atomic<bool> sent = false;
  std::thread sending([&] {
    statuses = typist.submit(text);
    sent = true;
  });
  // Until the Enter arrives; when it was not typed, until the text is in
  // (or 10 s after the commands ended).
  bool arrived = false;
  std::optional<Steady::time_point> ended;
  for (const auto deadline = Steady::now() + 300s; !entered && Steady::now() < deadline;) {
    entry.awaitLine([&](const std::string& line) {
      if (line == "text:" + text) {
        last = Steady::now();
        arrived = true;
      }
      entered = entered || line == "enter";
      return entered;
    }, 1s);
    if (!sent) continue;
    if (!ended) ended = Steady::now();
    if (!statuses.second.starts_with("succeeded") && (arrived || Steady::now() - *ended > 10s)) break;
  }
  sending.join();
  report(name, text, start, last, entry.text(), statuses, entered);
}

}  // namespace

int main(int argc, char** argv) {
  bool pings = true;
  int lag = 200;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-pings") == 0) pings = false;
    if (std::strcmp(argv[i], "--lag") == 0 && i + 1 < argc) lag = std::atoi(argv[++i]);
  }
  auto desktop = qmz::testing::VirtualDesktop::ensure();
  if (desktop.state != qmz::testing::VirtualDesktop::State::ready) {
    std::fprintf(stderr, "no private desktop: %s\n", desktop.message.c_str());
    return 77;
  }
  std::printf("%zu distinct Japanese characters\n", distinctJapanese());
  const std::string japaneseText = japanese(1000);
  {
    Typist typist;
    char name[64];
    std::snprintf(name, sizeof name, "test window %d ms behind%s", lag, pings ? "" : ", no pings");
    TestWindow window({.x = 200, .y = 200, .width = 400, .height = 300,
                       .readLag = std::chrono::milliseconds(lag), .answersPings = pings});
    typeInto(window, typist, (std::string(name) + ": Latin").c_str(),
             repeatTo("The quick brown fox jumps over the lazy dog, then naps in the warm afternoon sun. ", 300));
    typeInto(window, typist, (std::string(name) + ": Russian").c_str(),
             repeatTo("Съешь же ещё этих мягких французских булок, да выпей чаю. В чащах юга жил бы цитрус? "
                      "Да, но фальшивый экземпляр! ",
                      169));
    typeInto(window, typist, (std::string(name) + ": Japanese").c_str(), japaneseText);
  }
  {
    Typist typist;
    typeIntoProgram(qmz::testing::kGtkEntry, typist, "GTK 3 entry: Japanese", japaneseText);
  }
  {
    Typist typist;
    typeIntoProgram(qmz::testing::kQtEntry, typist, "Qt 6 field: Japanese", japaneseText);
  }
  {
    // A client far behind, which answers pings.
    Typist typist;
    TestWindow window({.x = 200, .y = 200, .width = 400, .height = 300, .readLag = 6s, .answersPings = true});
    // Its first character is waited for like every other: a window that
    // lists the ping protocol has its answer awaited from its first text on.
    typeInto(window, typist, "test window 6 s behind: first", "\u30a2");
    typeInto(window, typist, "test window 6 s behind: Japanese", japaneseText);
  }
  qmz::testing::VirtualDesktop::stop();
  return 0;
}
