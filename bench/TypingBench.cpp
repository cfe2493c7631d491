// Typing speed and exactness of text the keyboard layout lacks, into a
// client that handles every event 200 ms after it arrived (the recording
// test window with a read lag, answering the window manager's pings like a
// GTK or Qt application). Text goes through the input injector as a
// key-mode text submission; for each text it prints the characters per
// second (until the last key reached the client) and the characters the
// client read wrong. Goals: Russian at least 80/s, Japanese at least 40/s,
// nothing wrong.
//
//   build/bench/qmz_typing_bench [--no-pings] [--lag MS]
//
// --no-pings: the client answers no pings (like xterm or a plain Xlib
// program). QMZ_BENCH_SHOW=1 lists each wrong character. Starts its own Xvfb + openbox (scripts/with-desktop) with the
// "us" layout; exits with 77 when that is not possible here.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/ManualScheduler.hpp"
#include "commands/InputInjector.hpp"
#include "desktop/X11Clipboard.hpp"
#include "desktop/X11EventPoster.hpp"
#include "support/TestWindow.hpp"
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

void typeInto(TestWindow& window, qmz::InputInjector& injector, const char* name, const std::string& text) {
  window.focus();
  window.clear();
  const std::size_t characters = decode(text).size();
  const auto start = Steady::now();
  injector.execute(qmz::ControlCommand{qmz::Uuid::random(), qmz::CommandSource::human, 100,
                                       qmz::CommandKind::textSubmit, {{"text", text}, {"mode", "key"}}, false,
                                       std::chrono::system_clock::now()},
                   {});
  const auto typed = Steady::now();
  window.waitUntil([&](const std::vector<ReceivedEvent>& events) {
    return decode(qmz::testing::typedTextOf(events)).size() >= characters;
  }, 120s);
  const auto events = window.events();
  Steady::time_point last = typed;
  for (const auto& event : events) {
    if (event.kind == ReceivedEvent::Kind::keyPress) last = event.receivedAt;
  }
  const double seconds = std::chrono::duration<double>(last - start).count();
  std::printf("%-28s %5zu chars  %7.1f chars/s  (command %.2f s, last key read %.2f s)  wrong %zu\n", name,
              characters, double(characters) / seconds, std::chrono::duration<double>(typed - start).count(), seconds,
              wrongCharacters(text, qmz::testing::typedTextOf(events)));
  std::fflush(stdout);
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
  {
    std::printf("client reads %d ms behind, %s; %zu distinct Japanese characters\n", lag, pings ? "answers pings" : "answers no pings",
                distinctJapanese());
    TestWindow window({.x = 200, .y = 200, .width = 400, .height = 300,
                       .readLag = std::chrono::milliseconds(lag), .answersPings = pings});
    qmz::ManualClock clock;
    qmz::ManualScheduler restore(clock);
    auto poster = std::make_shared<qmz::X11EventPoster>();
    qmz::InputInjector injector(poster, std::make_shared<qmz::X11Clipboard>(), restore,
                                qmz::InputInjector::Options{.logLine = [](const std::string&) {}});
    typeInto(window, injector, "Latin prose",
             repeatTo("The quick brown fox jumps over the lazy dog, then naps in the warm afternoon sun. ", 300));
    typeInto(window, injector, "Russian, \"us\" active",
             repeatTo("Съешь же ещё этих мягких французских булок, да выпей чаю. В чащах юга жил бы цитрус? "
                      "Да, но фальшивый экземпляр! ",
                      169));
    typeInto(window, injector, "Japanese, 150 kana and kanji", japanese(1000));
  }
  qmz::testing::VirtualDesktop::stop();
  return 0;
}
