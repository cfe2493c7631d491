// Another program changes the keyboard layout while a text is typed: its
// active group (a layout switch) or its whole map (setxkbmap). A key typed
// for the layout before the change reads as another character after it
// (the colon of a US layout is the Cyrillic Zhe under a Russian group), and
// a spare key the new map cleared types nothing. Whatever the client, a
// text that ends `succeeded` arrived exact.
#include <gtest/gtest.h>

#include "base/Clock.hpp"
#include "base/TimerScheduler.hpp"
#include "commands/AIEventHub.hpp"
#include "commands/CommandExecutor.hpp"
#include "commands/CommandQueue.hpp"
#include "commands/InputInjector.hpp"
#include "desktop/DesktopInputSupport.hpp"
#include "desktop/X11Clipboard.hpp"
#include "desktop/X11EventPoster.hpp"
#include "protocol/ControlCommand.hpp"
#include "support/TempFolder.hpp"
#include "support/TerminalReader.hpp"
#include "support/TypingClients.hpp"
#include "support/VirtualDesktop.hpp"

#include <signal.h>

#include <functional>
#include <memory>
#include <thread>

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::EntryApp;
using testing::LayoutSwitch;
using testing::NoAudit;
using testing::runOnDesktop;
using testing::typing;

/// Ideographs (on spare keys, more distinct ones than there are places, so
/// the text waits for its client to read before it goes on) with Latin
/// letters and punctuation of the layout between them: "P:" and "~" as in
/// a prompt or a path.
std::string mixedText(std::size_t count, std::uint32_t seed) {
  std::u32string pool;
  for (char32_t cp = 0x4E00; cp < 0x4E00 + 120; ++cp) pool.push_back(cp);
  const std::string ideographs = testing::drawnFrom(pool, count, seed);
  std::string text;
  std::size_t n = 0;
  for (std::size_t i = 0; i < ideographs.size();) {
    const auto lead = static_cast<unsigned char>(ideographs[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    text += ideographs.substr(i, length);
    i += length;
    if (++n % 4 == 0) text += n % 8 == 0 ? "P:" : "a~";
  }
  return text + "P:~";
}

/// A client that reads typed text and says what it got.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual pid_t pid() const = 0;
  /// The text read since the last call, once it ends with `expected` (when
  /// given) and has stopped changing for a while. (A failed text's last
  /// keys may be read only after the call that looked for it: a loaded
  /// client can be silent longer than "a while".)
  virtual std::string settled(const std::string& expected) = 0;

 protected:
  /// `read()` once it has not changed for half a second.
  static std::string stable(const std::function<std::string()>& read) {
    std::string last = read();
    for (;;) {
      std::this_thread::sleep_for(500ms);
      std::string again = read();
      if (again == last) return again;
      last = std::move(again);
    }
  }
};

class TerminalReader final : public Reader {
 public:
  explicit TerminalReader(const std::filesystem::path& file) : terminal_(file, "qmz-cat-layout", false) {}
  std::string whyNot() const { return terminal_.whyNot(); }
  bool focus() { return terminal_.focus(60s); }
  pid_t pid() const override { return terminal_.pid(); }
  std::string settled(const std::string& expected) override {
    if (!expected.empty()) {
      terminal_.waitUntil([&](const std::string& read) { return read.substr(seen_).ends_with(expected); }, 10s);
    }
    const std::string read = stable([&] { return terminal_.contents(); });
    std::string out = read.substr(seen_);
    seen_ = read.size();
    return out;
  }

 private:
  testing::XtermCat terminal_;
  std::size_t seen_ = 0;
};

class FieldReader final : public Reader {
 public:
  explicit FieldReader(const char* program) : entry_(program) {}
  bool ready() {
    return entry_.started() && entry_.awaitLine([](const std::string& line) { return line == "focused"; }, 60s);
  }
  pid_t pid() const override { return entry_.pid(); }
  std::string settled(const std::string& expected) override {
    if (!expected.empty()) {
      const std::string start = "text:" + before_;
      entry_.awaitLine([&](const std::string& line) { return line.starts_with(start) && line.ends_with(expected); },
                       10s);
    }
    const std::string text = stable([&] {
      entry_.awaitLine([](const std::string&) { return false; }, 0s);  // takes the lines written so far
      return entry_.text();
    });
    std::string out = text.starts_with(before_) ? text.substr(before_.size()) : text;
    before_ = text;
    return out;
  }

 private:
  EntryApp entry_;
  std::string before_;
};

class LayoutChange : public ::testing::Test {
 protected:
  void SetUp() override {
    QMZ_REQUIRE_DESKTOP();
    poster_ = std::make_shared<X11EventPoster>(X11EventPoster::Options{.scheduler = &timers_,
                                                                       .clock = &SystemClock::shared()});
    injector_ = std::make_unique<InputInjector>(poster_, std::make_shared<X11Clipboard>(), timers_,
                                                InputInjector::Options{.logLine = [](const std::string&) {}});
    queue_ = CommandQueue::create(std::make_shared<NoAudit>(), std::make_shared<AIEventHub>(), timers_);
    queue_->bindExecutor(std::shared_ptr<CommandExecutor>(injector_.get(), [](CommandExecutor*) {}));
  }

  std::string finalStatus(const Uuid& id, std::chrono::seconds timeout = 120s) {
    for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
      auto result = queue_->result(id);
      if (result && result->status != CommandStatus::queued && result->status != CommandStatus::running) {
        return std::string(rawValue(result->status)) + (result->errorCode ? " " + result->errorCode->rawValue() : "");
      }
      std::this_thread::sleep_for(10ms);
    }
    return "none";
  }

  /// The ways the layout changes while the client is stopped, each from
  /// "us,ru" with the US group active.
  struct Change {
    const char* name;
    std::function<void()> make;
  };
  static std::vector<Change> changes() {
    return {
        {"the Russian group locked", [] { LayoutSwitch::set(1, false); }},
        {"a German map loaded", [] { runOnDesktop("setxkbmap -layout de"); }},
        {"the map loaded again with the Russian group first", [] { runOnDesktop("setxkbmap -layout ru,us"); }},
    };
  }

  /// Types a text into `reader` stopped as it begins; the layout changes
  /// during the stop, the client goes on. A text that succeeded arrived
  /// exact; one that failed says so.
  void typeAcrossAChange(Reader& reader, const Change& change, std::uint32_t seed, int& exact, int& failed) {
    SCOPED_TRACE(change.name);
    ASSERT_EQ(::kill(reader.pid(), SIGSTOP), 0);
    const testing::GoesOnAtScopeEnd resume{reader.pid()};
    const std::string text = mixedText(80, seed);
    const ControlCommand command = typing(text);
    queue_->enqueue(command, std::nullopt);
    std::this_thread::sleep_for(700ms);  // the text is under way, waiting for its client
    change.make();
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(reader.pid(), SIGCONT), 0);
    const std::string status = finalStatus(command.id);
    const std::string read = reader.settled(status == "succeeded" ? text : "");
    if (status == "succeeded") {
      EXPECT_EQ(read, text) << "reported typed, but read as other characters";
      ++exact;
    } else {
      EXPECT_EQ(status, "failed execution_failed");
      // What was read before the change may be read under it (a spare key
      // the new map cleared types nothing): no right beginning is promised.
      std::printf("%s: failed, %zu of %zu bytes read, %s\n", change.name, read.size(), text.size(),
                  text.starts_with(read) ? "a right beginning" : "not a beginning of the text");
      ++failed;
    }
    // Back to the layout every case starts from.
    runOnDesktop("setxkbmap -layout us,ru");
    LayoutSwitch::set(0, false);
    // A text after the change is typed for the layout as it is now.
    const std::string after = "P:~a" + mixedText(8, seed + 100);
    const ControlCommand next = typing(after);
    queue_->enqueue(next, std::nullopt);
    EXPECT_EQ(finalStatus(next.id), "succeeded");
    // Once the next text is read, so is every key of the first: a failed
    // one's keys may come in just before it.
    const std::string readAfter = reader.settled(after);
    if (status == "succeeded") {
      EXPECT_EQ(readAfter, after);
    } else {
      EXPECT_TRUE(readAfter.ends_with(after)) << readAfter;
    }
  }

  TimerScheduler timers_{"qmz.timer"};
  std::shared_ptr<X11EventPoster> poster_;
  std::unique_ptr<InputInjector> injector_;
  std::shared_ptr<CommandQueue> queue_;
};

TEST_F(LayoutChange, ATextTypedWhileAnotherProgramChangesTheLayoutIsExactOrFailed) {
  LayoutSwitch layout("us,ru");
  if (!layout.ready()) GTEST_SKIP() << "setxkbmap or xkbcomp could not change the private desktop's layout";
  LayoutSwitch::set(0, false);
  testing::TempFolder folder;
  std::uint32_t seed = 7;
  int exact = 0, failed = 0;
  {
    TerminalReader terminal(folder.path() / "typed.txt");
    if (!terminal.whyNot().empty()) GTEST_SKIP() << terminal.whyNot();
    ASSERT_TRUE(terminal.focus());
    SCOPED_TRACE("xterm");
    for (const auto& change : changes()) typeAcrossAChange(terminal, change, ++seed, exact, failed);
  }
  const struct {
    const char* name;
    const char* program;
  } fields[] = {{"GTK 3", testing::kGtkEntry}, {"Qt 6", testing::kQtEntry}};
  for (const auto& f : fields) {
    if (f.program == nullptr) {
      std::printf("SKIPPED PART: the %s test entry was not built\n", f.name);
      continue;
    }
    SCOPED_TRACE(f.name);
    FieldReader field(f.program);
    ASSERT_TRUE(field.ready());
    for (const auto& change : changes()) typeAcrossAChange(field, change, ++seed, exact, failed);
  }
  std::printf("%d texts exact, %d failed\n", exact, failed);
}

}  // namespace
}  // namespace qmz
