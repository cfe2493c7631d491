// Pasting through the input injector with the X11 backends on a private
// desktop, into the clients a phone user pastes into: a terminal running
// `cat`, a GTK 3 entry and a Qt 6 entry. Each gets exactly the text, an Enter
// sent after it submits the line, and the earlier texts of both selections
// come back afterwards.
#include <gtest/gtest.h>

#include "base/ManualScheduler.hpp"
#include "base/TimerScheduler.hpp"
#include "commands/InputInjector.hpp"
#include "desktop/DesktopInputSupport.hpp"
#include "desktop/X11Clipboard.hpp"
#include "desktop/X11EventPoster.hpp"
#include "protocol/ControlCommand.hpp"
#include "support/ClipboardManagerFixture.hpp"
#include "support/TempFolder.hpp"
#include "support/TerminalReader.hpp"
#include "support/TypingClients.hpp"
#include "support/VirtualDesktop.hpp"

#include <signal.h>

#include <functional>
#include <thread>

namespace qmz {
namespace {

using namespace std::chrono_literals;
using testing::EntryApp;

class PasteOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    QMZ_REQUIRE_DESKTOP();
    injector_ = std::make_unique<InputInjector>(poster_, clipboard_, restorer_,
                                                InputInjector::Options{.logLine = [](const std::string&) {}});
  }
  void TearDown() override { scheduler_.advance(X11EventPoster::Options{}.spareKeysIdle); }

  void run(CommandKind kind, CommandArgs args) {
    const ControlCommand command{Uuid::random(), CommandSource::human, 100, kind, std::move(args), false, Date{}};
    injector_->execute(command, {});
  }
  void pasteThenEnter(const std::string& text) {
    ASSERT_NO_THROW(run(CommandKind::textSubmit, {{"text", text}, {"mode", "paste"}}));
    ASSERT_NO_THROW(run(CommandKind::shortcut, {{"combo", "enter"}}));
  }
  /// Holds the user's own texts in both selections, as another client
  /// than the injector's clipboard.
  void holdEarlierTexts() {
    ASSERT_TRUE(user_.writeText(Selection::clipboard, "earlier clipboard"));
    ASSERT_TRUE(user_.writeText(Selection::primary, "earlier selection"));
  }
  /// Waits until the toolkit entry has the focus, then holds the user's texts.
  void awaitFocusThenHoldEarlierTexts(EntryApp& app) {
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.awaitLine([](const std::string& line) { return line == "focused"; }, 60s));
    holdEarlierTexts();
  }
  /// Runs `scene` in a fresh entry of each toolkit built, once it has the
  /// focus and the user's texts are held; skips when none was built.
  void inEachEntry(const std::function<void(EntryApp&)>& scene) {
    const auto programs = testing::builtEntryPrograms();
    if (programs.empty()) GTEST_SKIP() << testing::kNoEntryBuilt;
    for (const auto& p : programs) {
      SCOPED_TRACE(p.name);
      EntryApp app(p.program);
      ASSERT_NO_FATAL_FAILURE(awaitFocusThenHoldEarlierTexts(app));
      ASSERT_NO_FATAL_FAILURE(scene(app));
    }
  }
  /// Both selections hold the user's texts again, as another client reads them.
  bool earlierTextsBack() {
    X11Clipboard reader;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (reader.readText(Selection::clipboard) == "earlier clipboard" &&
          reader.readText(Selection::primary) == "earlier selection") {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  ManualClock clock_;
  ManualScheduler scheduler_{clock_};
  TimerScheduler restorer_{"qmz.paste"};
  std::shared_ptr<X11EventPoster> poster_ =
      std::make_shared<X11EventPoster>(X11EventPoster::Options{.scheduler = &scheduler_, .clock = &clock_});
  std::shared_ptr<X11Clipboard> clipboard_ = std::make_shared<X11Clipboard>();
  X11Clipboard user_;  // the user's own texts, from before the pastes
  std::unique_ptr<InputInjector> injector_;
};

const std::string kPasted = "echo 'pasted ✓ wörds' $HOME";

TEST_F(PasteOnDesktop, ATerminalGetsThePastedTextAndTheEnterAfterItEndsTheLine) {
  testing::TempFolder folder;
  testing::XtermCat terminal(folder.path() / "pasted.txt", "qmz-paste-cat");
  if (!terminal.whyNot().empty()) GTEST_SKIP() << terminal.whyNot();
  ASSERT_TRUE(terminal.focus(60s)) << "the terminal never had the focus";
  holdEarlierTexts();

  pasteThenEnter(kPasted);
  // Control+V would have quoted the Enter: no line at all, or one with ^M.
  EXPECT_TRUE(terminal.waitUntil([](const std::string& got) { return got.find('\n') != std::string::npos; }, 30s))
      << "no line reached cat: " << terminal.contents();
  EXPECT_EQ(terminal.contents(), kPasted + "\n");
  EXPECT_TRUE(earlierTextsBack());
}

TEST_F(PasteOnDesktop, ToolkitEntriesGetThePastedTextAndTheEnterAfterIt) {
  inEachEntry([&](EntryApp& app) {
    pasteThenEnter(kPasted);
    EXPECT_TRUE(app.awaitLine([](const std::string& line) { return line == "enter"; }, 30s));
    EXPECT_EQ(app.text(), kPasted);
    EXPECT_TRUE(earlierTextsBack());
  });
}

// A field stopped while a phone pastes, types an Enter and a word, then
// resumed: the paste ends only once the field fetched the phone's text, the
// Enter and the word arrive behind it, and the field never gets the user's
// own clipboard (nor the text twice, as a key held down would repeat it).
TEST_F(PasteOnDesktop, AStoppedFieldGetsThePhonesTextOnceThenTheEnterAndTheWordAfterIt) {
  inEachEntry([&](EntryApp& app) {
    ASSERT_EQ(::kill(app.pid(), SIGSTOP), 0);
    // The commands run one after another, as the queue runs them; one that
    // fails ends the keyboard commands behind it unrun.
    std::string outcome;
    std::chrono::steady_clock::time_point pasteEnded{};
    std::jthread phone([&] {
      try {
        run(CommandKind::textSubmit, {{"text", "PASTED-BY-PHONE-Ω"}, {"mode", "paste"}});
        pasteEnded = std::chrono::steady_clock::now();
        run(CommandKind::shortcut, {{"combo", "enter"}});
        run(CommandKind::textSubmit, {{"text", "SECOND"}, {"mode", "key"}});
        outcome = "succeeded";
      } catch (const std::exception& e) {
        outcome = std::string("failed: ") + e.what();
      }
    });
    // Another client (a clipboard manager does) fetches the text meanwhile:
    // that is not the field's fetch.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(X11Clipboard().readText(Selection::clipboard), "PASTED-BY-PHONE-Ω");
    std::this_thread::sleep_for(2s);  // how long the field is stopped, not a wait for anything
    const auto resumed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(app.pid(), SIGCONT), 0);
    phone.join();

    EXPECT_EQ(outcome, "succeeded");
    EXPECT_GE(pasteEnded, resumed) << "the paste ended before the field could have fetched its text";
    std::vector<std::string> lines;
    EXPECT_TRUE(app.awaitLine(
        [&](const std::string& line) {
          if (line != "focused") lines.push_back(line);
          return line == "text:PASTED-BY-PHONE-ΩSECOND";
        },
        30s))
        << "the field holds: " << app.text();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "text:PASTED-BY-PHONE-Ω");
    EXPECT_EQ(lines[1], "enter");
    EXPECT_TRUE(earlierTextsBack());
  });
}

// A paste whose field stays stopped beyond the silence allowed fails and the
// user's texts come back; the field, once it goes on, reads the key and asks
// for the text, and gets nothing rather than the user's own text.
TEST_F(PasteOnDesktop, AFailedPasteNeverDeliversTheUsersTextToItsFieldWhenItGoesOn) {
  inEachEntry([&](EntryApp& app) {
    InputInjector injector(poster_, clipboard_, restorer_,
                           InputInjector::Options{.logLine = [](const std::string&) {},
                                                  .pasteSilenceLimit = 1s});
    ASSERT_EQ(::kill(app.pid(), SIGSTOP), 0);
    const ControlCommand paste{Uuid::random(), CommandSource::human, 100, CommandKind::textSubmit,
                               {{"text", "PASTED-BY-PHONE"}, {"mode", "paste"}}, false, Date{}};
    EXPECT_THROW(injector.execute(paste, {}), ClientStoppedReadingError);
    EXPECT_TRUE(earlierTextsBack());
    ASSERT_EQ(::kill(app.pid(), SIGCONT), 0);

    // A key typed after the paste's key shows when the field has read past it.
    const ControlCommand key{Uuid::random(), CommandSource::human, 100, CommandKind::textSubmit,
                             {{"text", "Z"}, {"mode", "key"}}, false, Date{}};
    ASSERT_NO_THROW(injector.execute(key, {}));
    EXPECT_TRUE(app.awaitLine([](const std::string& line) { return line.starts_with("text:"); }, 30s));
    std::this_thread::sleep_for(1s);  // room for a late answer to show itself, not a wait for anything
    app.awaitLine([](const std::string&) { return false; }, 0s);
    EXPECT_EQ(app.text(), "Z");
    EXPECT_TRUE(earlierTextsBack());  // other clients still get them

    // Its next paste hands it texts again.
    const ControlCommand next{Uuid::random(), CommandSource::human, 100, CommandKind::textSubmit,
                              {{"text", "NEXT"}, {"mode", "paste"}}, false, Date{}};
    ASSERT_NO_THROW(injector.execute(next, {}));
    EXPECT_TRUE(app.awaitLine([](const std::string& line) { return line == "text:ZNEXT"; }, 30s))
        << "the field holds: " << app.text();
  });
}

// The host's end right after a paste (its restoration still pending, or
// done): the user's clipboard text, which only the host holds by then, is
// handed to the desktop's clipboard manager and outlives the host.
TEST_F(PasteOnDesktop, AtTheEndTheUsersClipboardGoesToTheClipboardManager) {
  const auto programs = testing::builtEntryPrograms();
  if (programs.empty()) GTEST_SKIP() << testing::kNoEntryBuilt;
  for (const auto after : {0ms, 1000ms}) {
    SCOPED_TRACE(after.count());
    testing::ClipboardManagerFixture manager;
    ASSERT_TRUE(manager.running());
    EntryApp app(programs.front().program);
    ASSERT_NO_FATAL_FAILURE(awaitFocusThenHoldEarlierTexts(app));
    ASSERT_NO_THROW(run(CommandKind::textSubmit, {{"text", kPasted}, {"mode", "paste"}}));
    std::this_thread::sleep_for(after);  // the moment of the end, not a wait for anything

    injector_.reset();
    clipboard_.reset();
    EXPECT_EQ(manager.saved(), "earlier clipboard");
    EXPECT_EQ(X11Clipboard().readText(Selection::clipboard), "earlier clipboard");
    injector_ = std::make_unique<InputInjector>(poster_, clipboard_ = std::make_shared<X11Clipboard>(), restorer_,
                                                InputInjector::Options{.logLine = [](const std::string&) {}});
  }
}

}  // namespace
}  // namespace qmz
