// A spare key keeps its character until there is proof that the client it
// was typed to has read it, whatever kind of client that is and whatever
// state it is in: a toolkit program stopped before it ever answered a
// ping, a terminal starved of processor time, a terminal that went away.
// Every text ends exact, or failed with a right beginning typed.
#include <gtest/gtest.h>

#include "base/Clock.hpp"
#include "base/ManualScheduler.hpp"
#include "base/TimerScheduler.hpp"
#include "commands/CommandQueue.hpp"
#include "commands/InputInjector.hpp"
#include "desktop/DesktopInputSupport.hpp"
#include "desktop/X11Clipboard.hpp"
#include "desktop/X11EventPoster.hpp"
#include "desktop/XConnection.hpp"
#include "protocol/ControlCommand.hpp"
#include "support/TempFolder.hpp"
#include "support/TerminalReader.hpp"
#include "support/TypingClients.hpp"
#include "support/VirtualDesktop.hpp"

#include <X11/Xlib.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <thread>

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::drawnFrom;
using testing::EntryApp;
using testing::pressing;
using testing::typing;

/// Ideographs the layout lacks, far more distinct ones than the spare keys
/// hold: every text reuses keys many times.
std::string ideographs(std::size_t count, std::uint32_t seed) {
  std::u32string pool;
  for (char32_t cp = 0x4E00; cp < 0x4E00 + 200; ++cp) pool.push_back(cp);
  return drawnFrom(pool, count, seed);
}

class KeyReadProof : public ::testing::Test {
 protected:
  void SetUp() override {
    QMZ_REQUIRE_DESKTOP();
    poster_ = std::make_shared<X11EventPoster>(X11EventPoster::Options{.scheduler = &timers_,
                                                                       .clock = &SystemClock::shared()});
    injector_ = std::make_unique<InputInjector>(poster_, std::make_shared<X11Clipboard>(), timers_,
                                                InputInjector::Options{.logLine = [](const std::string&) {}});
    queue_ = testing::queueRunning(*injector_, timers_);
  }

  /// The command's status (and error code) once it has ended.
  std::string finalStatus(const Uuid& id) { return testing::statusPast(*queue_, id); }

  /// Types `text` into the terminal and sends its line to `cat` with an
  /// Enter; what `cat` got (without the line feed) and the text's status.
  std::pair<std::string, std::string> typeLine(testing::XtermCat& terminal, const std::string& text) {
    const std::size_t before = terminal.contents().size();
    const ControlCommand command = typing(text);
    queue_->enqueue(command, std::nullopt);
    const std::string status = finalStatus(command.id);
    // The Enter goes on its own, after the text ended either way: a text
    // that ends failed ends the commands behind it.
    injector_->execute(pressing("enter"), {});
    EXPECT_TRUE(terminal.waitUntil([&](const std::string& read) { return read.size() > before && read.ends_with("\n"); },
                                   120s))
        << "the line never reached cat";
    const std::string read = terminal.contents();
    return {read.substr(before, read.size() - before - (read.ends_with("\n") ? 1 : 0)), status};
  }

  TimerScheduler timers_{"qmz.timer"};
  std::shared_ptr<X11EventPoster> poster_;
  std::unique_ptr<InputInjector> injector_;
  std::shared_ptr<CommandQueue> queue_;
};

TEST_F(KeyReadProof, AGtkOrQtFieldStoppedAsItsFirstTextBeginsReadsItExactlyOnceItGoesOn) {
  const auto programs = testing::builtEntryPrograms();
  if (programs.empty()) GTEST_SKIP() << testing::kNoEntryBuilt;
  const std::u32string pool = testing::toolkitKana();
  // How long the program reads nothing: no stretch of time, short or long,
  // lets its keys take other characters before it has read them.
  const std::chrono::milliseconds stops[] = {1500ms, 4s};
  std::uint32_t seed = 31;
  for (const auto& p : programs) {
    for (const auto stopFor : stops) {
      SCOPED_TRACE(std::string(p.name) + ", stopped " + std::to_string(stopFor.count()) + " ms");
      // A program the host has never typed into: it has answered no ping.
      EntryApp entry(p.program);
      ASSERT_TRUE(entry.started());
      ASSERT_TRUE(entry.awaitLine([](const std::string& line) { return line == "focused"; }, 60s));
      ASSERT_EQ(::kill(entry.pid(), SIGSTOP), 0);
      const testing::GoesOnAtScopeEnd resume{entry.pid()};
      const std::string text = drawnFrom(pool, 150, ++seed);
      const ControlCommand command = typing(text);
      queue_->enqueue(command, std::nullopt);
      std::this_thread::sleep_for(stopFor);  // how long it reads nothing, not a wait for anything
      ASSERT_EQ(::kill(entry.pid(), SIGCONT), 0);
      // It goes on within the time a client is waited for: the text is typed
      // whole, every character the one sent.
      EXPECT_EQ(finalStatus(command.id), "succeeded");
      EXPECT_TRUE(entry.awaitLine([&](const std::string& line) { return line == "text:" + text; }, 60s))
          << entry.text().size() << " of " << text.size() << " bytes";
      EXPECT_EQ(entry.text(), text);
    }
  }
}

TEST_F(KeyReadProof, ATerminalOnAMachineBusyWithLoopsGetsEachTextExactOrItEndsFailedWithARightBeginning) {
  testing::TempFolder folder;
  testing::XtermCat terminal(folder.path() / "typed.txt", "qmz-cat-loaded");
  if (!terminal.whyNot().empty()) GTEST_SKIP() << terminal.whyNot();
  ASSERT_TRUE(terminal.focus(60s)) << "the terminal never had the focus";
  // Twice as many spinning processes as processors: the terminal, and the
  // X server, wait for their turns.
  const int loops = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  testing::BusyLoops busy(loops);
  int exact = 0;
  for (std::uint32_t round = 0; round < 3; ++round) {
    SCOPED_TRACE("text " + std::to_string(round));
    const std::string text = ideographs(300, 50 + round);
    const auto [read, status] = typeLine(terminal, text);
    if (status == "succeeded") {
      EXPECT_EQ(read, text) << "reported typed with other characters";
      exact += read == text ? 1 : 0;
    } else {
      EXPECT_EQ(status, "failed execution_failed");
      EXPECT_LT(read.size(), text.size());
      EXPECT_EQ(read, text.substr(0, read.size())) << "a wrong character before the text ended";
    }
  }
  std::printf("%d of 3 texts typed whole beside %d busy loops\n", exact, loops);
}

TEST_F(KeyReadProof, ANewTerminalGetsItsTextRightAfterTheTerminalTypedIntoBeforeWasKilled) {
  testing::TempFolder folder;
  for (std::uint32_t round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      // A terminal is typed into, then killed while its keys may still hold
      // its characters unread; or just after it read them.
      testing::XtermCat gone(folder.path() / ("gone" + std::to_string(round)), "qmz-cat-gone");
      if (!gone.whyNot().empty()) GTEST_SKIP() << gone.whyNot();
      ASSERT_TRUE(gone.focus(60s));
      const ControlCommand command = typing(ideographs(60, 70 + round));
      queue_->enqueue(command, std::nullopt);
      if (round % 2 == 0) {
        EXPECT_EQ(finalStatus(command.id), "succeeded");
      } else {
        ASSERT_TRUE(gone.waitUntil([](const std::string&) { return true; }, 1s));
        std::this_thread::sleep_for(200ms);
      }
      ::kill(gone.pid(), SIGKILL);
      finalStatus(command.id);
    }
    // A new terminal takes the focus: it reads every key it is sent.
    testing::XtermCat terminal(folder.path() / ("new" + std::to_string(round)), "qmz-cat-new");
    ASSERT_TRUE(terminal.focus(60s));
    const std::string text = ideographs(120, 80 + round);
    const auto [read, status] = typeLine(terminal, text);
    EXPECT_EQ(status, "succeeded");
    EXPECT_EQ(read, text);
  }
}

// The terminals above are typed into once they have the keyboard focus. A
// new terminal is given the window number of the one killed before it, and
// a window manager that has not caught up yet still names that number as
// the active window while the keyboard focus is elsewhere (on the pointer's
// window, on one of its own): only the focus itself says where keys go.
TEST(TerminalFocus, ATerminalNamedTheActiveWindowCountsFocusedOnlyOnceItHasTheKeyboardFocus) {
  QMZ_REQUIRE_DESKTOP();
  const auto manager = testing::VirtualDesktop::windowManagerPid();
  if (!manager) GTEST_SKIP() << "no window manager runs";
  testing::TempFolder folder;
  testing::XtermCat terminal(folder.path() / "typed", "qmz-cat-focus");
  if (!terminal.whyNot().empty()) GTEST_SKIP() << terminal.whyNot();
  ASSERT_TRUE(terminal.focus(60s));
  // A manager that has not caught up: stopped, it names the terminal active
  // while the focus goes to the window under the pointer.
  ASSERT_EQ(::kill(*manager, SIGSTOP), 0);
  const testing::GoesOnAtScopeEnd resume{*manager};
  XConnection connection(testing::VirtualDesktop::displayName());
  XSetInputFocus(connection.display(), PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(connection.display(), False);
  EXPECT_FALSE(terminal.focused());
  EXPECT_FALSE(terminal.focus(2s));
  ASSERT_EQ(::kill(*manager, SIGCONT), 0);
  EXPECT_TRUE(terminal.focus(60s));
  Window focus = None;
  int revert = 0;
  XGetInputFocus(connection.display(), &focus, &revert);
  EXPECT_NE(focus, static_cast<Window>(PointerRoot));
}

TEST_F(KeyReadProof, AFieldGetsItsNextTextWhateverOtherWindowsCameAndWentSinceItsLast) {
  const auto programs = testing::builtEntryPrograms();
  if (programs.empty()) GTEST_SKIP() << testing::kNoEntryBuilt;
  const std::u32string pool = testing::toolkitKana();
  for (const auto& p : programs) {
    SCOPED_TRACE(p.name);
    EntryApp entry(p.program);
    ASSERT_TRUE(entry.started());
    ASSERT_TRUE(entry.awaitLine([](const std::string& line) { return line == "focused"; }, 60s));
    // More distinct characters than places: every place holds its strokes.
    const std::string first = drawnFrom(pool, 120, 91);
    const ControlCommand typed = typing(first);
    queue_->enqueue(typed, std::nullopt);
    ASSERT_EQ(finalStatus(typed.id), "succeeded");
    // Windows of other programs come and go meanwhile, as menus, tooltips
    // and each tap's marker window do: many hundreds in a busy use.
    {
      XConnection other(testing::VirtualDesktop::displayName());
      for (int i = 0; i < 600; ++i) {
        XDestroyWindow(other.display(),
                       XCreateSimpleWindow(other.display(), other.rootWindow(), 0, 0, 10, 10, 0, 0, 0));
      }
      XSync(other.display(), False);
    }
    // The next text takes the places the field has read: typed whole, not
    // held up until it fails as if the field had read none of them.
    const std::string second = drawnFrom(pool, 120, 92);
    const ControlCommand next = typing(second);
    queue_->enqueue(next, std::nullopt);
    EXPECT_EQ(finalStatus(next.id), "succeeded");
    EXPECT_TRUE(entry.awaitLine([&](const std::string& line) { return line == "text:" + first + second; }, 60s))
        << entry.text().size() << " of " << (first + second).size() << " bytes";
  }
}

/// A client a text goes to, for the tests of the poster's going: a terminal
/// whose `cat` is handed every character as it comes, or a toolkit field.
class Reader {
 public:
  /// `file`: where the terminal's `cat` writes.
  Reader(const char* name, const char* entryProgram, const std::filesystem::path& file) : name_(name) {
    if (entryProgram == nullptr) {
      terminal_ = std::make_unique<testing::XtermCat>(file, "qmz-cat-going", /*wholeLines=*/false);
    } else {
      entry_ = std::make_unique<EntryApp>(entryProgram);
    }
  }
  const char* name() const { return name_; }
  /// Empty once it runs, else why not.
  std::string whyNot() const {
    if (terminal_) return terminal_->whyNot();
    return entry_->started() ? "" : std::string(name_) + " did not start";
  }
  pid_t pid() const { return terminal_ ? terminal_->pid() : entry_->pid(); }
  bool focus() {
    if (terminal_) return terminal_->focus(60s);
    return entry_->awaitLine([](const std::string& line) { return line == "focused"; }, 60s);
  }
  /// What it read before `marker`, once the marker arrived; nothing when it
  /// never did.
  std::optional<std::string> readBefore(const std::string& marker) {
    std::string read;
    if (terminal_) {
      if (!terminal_->waitUntil([&](const std::string& got) { return got.ends_with(marker); }, 60s)) return {};
      read = terminal_->contents();
    } else {
      const auto ends = [&](const std::string& line) { return line.starts_with("text:") && line.ends_with(marker); };
      if (!entry_->awaitLine(ends, 60s)) return {};
      read = entry_->text();
    }
    return read.substr(0, read.size() - marker.size());
  }

 private:
  const char* name_;
  std::unique_ptr<testing::XtermCat> terminal_;
  std::unique_ptr<EntryApp> entry_;
};

/// The terminal and the toolkit fields that were built.
std::vector<std::pair<const char*, const char*>> goingReaders() {
  std::vector<std::pair<const char*, const char*>> readers{{"xterm", nullptr}};
  for (const auto& p : testing::builtEntryPrograms()) readers.emplace_back(p.name, p.program);
  return readers;
}

/// Layout characters after characters the layout lacks (typed on spare keys).
const std::vector<std::string> kMixedGraphemes = {"<", "k", "8", ">", "C", "\u03bc", "v", "l", "\u305b", ",",
                                                  "]", "~", "z", "\u0436", "t", "\u03bb", "q"};

std::string joined(const std::vector<std::string>& graphemes) {
  std::string text;
  for (const auto& grapheme : graphemes) text += grapheme;
  return text;
}

// The program stops while a client is behind with the text's strokes: the
// stop ended the text, or it ended failed with its client silent. Either
// way the client reads, once it goes on, what was sent with the characters
// it was sent: the spare keys are not put back under it while the poster
// goes. What it got is a right beginning of the text, never the layout
// characters without the ones between them.
TEST(PosterGoing, AClientBehindWithItsStrokesAsThePosterGoesReadsARightBeginningOfTheText) {
  QMZ_REQUIRE_DESKTOP();
  testing::TempFolder folder;
  const std::string text = joined(kMixedGraphemes);
  for (const auto& [name, program] : goingReaders()) {
    for (const bool stopped : {true, false}) {
      SCOPED_TRACE(std::string(name) + (stopped ? ", the stop ends the text" : ", the text ends failed"));
      const auto before = testing::keymapNow();
      Reader reader(name, program, folder.path() / (std::string(name) + (stopped ? "-stop" : "-silent")));
      if (!reader.whyNot().empty()) GTEST_SKIP() << reader.whyNot();
      ASSERT_TRUE(reader.focus()) << "it never had the focus";
      // The client is waited for far longer than the scene lasts, however
      // loaded the machine; silent a second, a text ends failed.
      auto poster = std::make_unique<X11EventPoster>(X11EventPoster::Options{
          .clientAnswerWait = stopped ? 60s : 1s, .lastReadWait = 60s});
      ASSERT_EQ(::kill(reader.pid(), SIGSTOP), 0);
      const testing::GoesOnAtScopeEnd resume{reader.pid()};
      std::stop_source stop;
      std::jthread typing([&] {
        try {
          poster->typeGraphemes(kMixedGraphemes, 0us, stop.get_token());
        } catch (const ClientStoppedReadingError&) {
          EXPECT_FALSE(stopped) << "ended failed before the stop";
        }
      });
      if (stopped) {
        // The text's strokes go out once its spare keys have their
        // characters, within moments; the stop comes while the text waits
        // for its client, or before its next grapheme.
        for (int i = 0; i < 6000 && testing::keymapNow() == before; ++i) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
      }
      typing.join();
      // The client goes on only once the poster is going.
      std::jthread going([&] { poster.reset(); });
      std::this_thread::sleep_for(300ms);
      ASSERT_EQ(::kill(reader.pid(), SIGCONT), 0);
      going.join();

      X11EventPoster marker;
      marker.typeGraphemes({"#"}, 0us, {});
      const auto read = reader.readBefore("#");
      ASSERT_TRUE(read.has_value()) << "the marker never arrived";
      EXPECT_FALSE(read->empty()) << "nothing was typed before the stop: the scene shows nothing";
      EXPECT_EQ(*read, text.substr(0, read->size())) << "not a right beginning of " << text;
      if (!stopped) {
        EXPECT_EQ(*read, text);
      }
      EXPECT_EQ(testing::keymapNow(), before);
    }
  }
}

// A client that goes on neither within the poster's last wait nor at all
// holds the going no longer than that wait, and one whose window is gone
// not at all: either way the key map is as it was once the poster went.
TEST(PosterGoing, AStoppedClientHoldsThePostersGoingAtMostItsLastWaitAndAClosedOneNotAtAll) {
  QMZ_REQUIRE_DESKTOP();
  testing::TempFolder folder;
  for (const auto& [name, program] : goingReaders()) {
    for (const bool killed : {false, true}) {
      SCOPED_TRACE(std::string(name) + (killed ? ", killed" : ", stopped"));
      const auto before = testing::keymapNow();
      Reader reader(name, program, folder.path() / (std::string(name) + (killed ? "-killed" : "-stopped")));
      if (!reader.whyNot().empty()) GTEST_SKIP() << reader.whyNot();
      ASSERT_TRUE(reader.focus()) << "it never had the focus";
      const auto lastReadWait = killed ? 60s : 1s;
      auto poster = std::make_unique<X11EventPoster>(
          X11EventPoster::Options{.clientAnswerWait = 1s, .lastReadWait = lastReadWait});
      ASSERT_EQ(::kill(reader.pid(), SIGSTOP), 0);
      const testing::GoesOnAtScopeEnd resume{reader.pid()};
      EXPECT_THROW(poster->typeGraphemes(kMixedGraphemes, 0us, {}), ClientStoppedReadingError);
      EXPECT_NE(testing::keymapNow(), before) << "no spare key holds a character: the scene shows nothing";
      if (killed) ::kill(reader.pid(), SIGKILL);
      const auto going = std::chrono::steady_clock::now();
      poster.reset();
      const auto took = std::chrono::steady_clock::now() - going;
      // Far beyond the wait, far below the time a stopped client would hold.
      EXPECT_LT(took, killed ? 20s : lastReadWait + 20s);
      EXPECT_EQ(testing::keymapNow(), before);
    }
  }
}

}  // namespace
}  // namespace qmz
