// The injector's rules over recording fakes of the desktop: what is posted
// for each command, the failures, the throttled permission explanation and
// the clipboard restoration. The real X11 backends are tested under a
// private desktop (tests/desktop).
#include "commands/InputInjector.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "base/ManualScheduler.hpp"
#include "commands/InputInjectError.hpp"
#include "desktop/FakeClipboard.hpp"
#include "desktop/FakeEventPoster.hpp"
#include "protocol/CommandPayload.hpp"
#include "protocol/ControlCommand.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;
using Keystroke = FakeEventPoster::Keystroke;
using Typing = FakeEventPoster::Typing;

ControlCommand command(CommandKind kind, CommandArgs args) {
  return ControlCommand{Uuid::random(), CommandSource::human, 100, kind, std::move(args), false, Date{}};
}

struct InjectorHarness {
  ManualClock clock;
  ManualScheduler scheduler{clock};
  std::shared_ptr<FakeEventPoster> poster = std::make_shared<FakeEventPoster>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::vector<std::string> lines;
  std::vector<std::chrono::microseconds> sleeps;
  bool trusted = true;
  InputInjector injector{poster, clipboard, scheduler,
                         InputInjector::Options{
                             .isAccessibilityTrusted = [this] { return trusted; },
                             .logLine = [this](const std::string& line) { lines.push_back(line); },
                             .sleep = [this](std::chrono::microseconds d) { sleeps.push_back(d); },
                             .awaitWindowManager = [this] { managerWaits.push_back(pointerEvents().size()); },
                             .clock = &clock,
                             .pasteSilenceLimit = 2s,
                             .pasteUnprovenLimit = 100ms,
                         }};
  std::vector<std::size_t> managerWaits;  // the pointer events posted by each wait for the window manager

  std::optional<InputInjectError::Kind> run(CommandKind kind, CommandArgs args) {
    try {
      injector.execute(command(kind, std::move(args)), {});
      return std::nullopt;
    } catch (const InputInjectError& error) {
      return error.kind();
    }
  }
  std::vector<PointerEvent> pointerEvents() {
    std::vector<PointerEvent> events;
    for (const auto& posted : poster->posted()) {
      if (auto* event = std::get_if<PointerEvent>(&posted)) events.push_back(*event);
    }
    return events;
  }
};

TEST(InputInjector, PostsPointerEventsPerCommand) {
  auto move = [](double x, double y) { return PointerEvent::moveTo({x, y}); };
  auto press = PointerEvent::press;
  auto release = PointerEvent::release;
  struct Case {
    CommandKind kind;
    CommandArgs args;
    std::vector<PointerEvent> expected;
  };
  const std::vector<Case> cases{
      {CommandKind::pointerMove, {{"x", "10.5"}, {"y", "-20"}}, {move(10.5, -20)}},
      {CommandKind::pointerClick, {{"x", "1"}, {"y", "2"}}, {move(1, 2), press(1), release(1)}},
      {CommandKind::pointerDoubleClick,
       {{"x", "1"}, {"y", "2"}, {"button", "right"}},
       {move(1, 2), press(3), release(3), press(3), release(3)}},
      {CommandKind::pointerDown, {{"x", "5"}, {"y", "6"}, {"button", "right"}}, {move(5, 6), press(3)}},
      {CommandKind::pointerUp, {{"x", "5"}, {"y", "6"}}, {move(5, 6), release(1)}},
      {CommandKind::pointerDrag, {{"x", "7"}, {"y", "8"}, {"button", "right"}}, {move(7, 8)}},
      {CommandKind::scroll, {{"dy", "2"}}, {press(4), release(4), press(4), release(4)}},
      {CommandKind::scroll, {{"dy", "-1"}}, {press(5), release(5)}},
      {CommandKind::scroll, {{"dy", "0"}}, {}},
      {CommandKind::scroll2D, {{"dx", "1"}, {"dy", "-1"}}, {press(5), release(5), press(6), release(6)}},
      {CommandKind::scroll2D, {{"dx", "-2"}, {"dy", "0"}}, {press(7), release(7), press(7), release(7)}},
  };
  for (const auto& c : cases) {
    InjectorHarness h;
    EXPECT_EQ(h.run(c.kind, c.args), std::nullopt) << rawValue(c.kind);
    EXPECT_EQ(h.pointerEvents(), c.expected) << rawValue(c.kind);
    // A press may move the focus: the command ends once the window manager
    // has handled it, after every event of the command.
    const bool pressed = std::any_of(c.expected.begin(), c.expected.end(),
                                     [](const PointerEvent& e) { return e.type == PointerEvent::Type::press; });
    EXPECT_EQ(h.managerWaits, pressed ? std::vector<std::size_t>{c.expected.size()} : std::vector<std::size_t>{})
        << rawValue(c.kind);
    EXPECT_EQ(h.lines, std::vector<std::string>{"[InputInjector] execute: " + std::string(rawValue(c.kind))});
  }
}

TEST(InputInjector, ScrollAmountsAreRangeCheckedAndCapped) {
  InjectorHarness h;
  EXPECT_EQ(h.run(CommandKind::scroll, {{"dy", "3000000000"}}), InputInjectError::Kind::unsupportedArgs);
  EXPECT_EQ(h.run(CommandKind::scroll2D, {{"dx", "-3000000000"}, {"dy", "1"}}),
            InputInjectError::Kind::unsupportedArgs);
  EXPECT_TRUE(h.poster->posted().empty());

  EXPECT_EQ(h.run(CommandKind::scroll2D, {{"dx", "-2147483648"}, {"dy", "2147483647"}}), std::nullopt);
  auto events = h.pointerEvents();
  ASSERT_EQ(events.size(), 4u * InputInjector::maxScrollSteps);
  EXPECT_EQ(events.front(), PointerEvent::press(4));
  EXPECT_EQ(events.back(), PointerEvent::release(7));
}

TEST(InputInjector, ShortcutsMapCommandToControlAndLogTheCombo) {
  InjectorHarness h;
  EXPECT_EQ(h.run(CommandKind::shortcut, {{"combo", "cmd+shift+t"}}), std::nullopt);
  EXPECT_EQ(h.run(CommandKind::shortcut, {{"combo", "alt+ctrl+f4"}}), std::nullopt);
  EXPECT_EQ(h.run(CommandKind::shortcut, {{"combo", "Return"}}), std::nullopt);
  std::vector<FakeEventPoster::Posted> expected{
      Keystroke{{0xffe3, 0xffe1}, 't', 2000us},
      Keystroke{{0xffe3, 0xffe9}, 0xffc1, 2000us},
      Keystroke{{}, 0xff0d, 2000us},
  };
  EXPECT_EQ(h.poster->posted(), expected);
  EXPECT_EQ(h.lines[0], "[InputInjector] execute: shortcut");
  EXPECT_EQ(h.lines[1], "[InputInjector] shortcut combo=cmd+shift+t");
}

TEST(InputInjector, ShortcutFailuresKeepTheirKinds) {
  InjectorHarness h;
  EXPECT_EQ(h.run(CommandKind::shortcut, {{"combo", "+"}}), InputInjectError::Kind::unsupportedArgs);
  EXPECT_EQ(h.run(CommandKind::shortcut, {{"combo", "super+q"}}), InputInjectError::Kind::unknownKey);
  // A combo from outside cannot forge a second log line.
  EXPECT_EQ(h.run(CommandKind::shortcut, {{"combo", "q\n[Permission] fake"}}), InputInjectError::Kind::unknownKey);
  EXPECT_EQ(h.lines.back(), "[InputInjector] shortcut combo=q\\n[Permission] fake");
  EXPECT_TRUE(h.poster->posted().empty());
  h.poster->setFailing(true);
  EXPECT_EQ(h.run(CommandKind::shortcut, {{"combo", "q"}}), InputInjectError::Kind::eventCreateFailed);
  EXPECT_EQ(h.run(CommandKind::pointerClick, {{"x", "1"}, {"y", "1"}}), InputInjectError::Kind::eventCreateFailed);
}

TEST(InputInjector, TypesGraphemesWholeAndCapsKeyMode) {
  InjectorHarness h;
  const std::string skinTone = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // thumbs up + skin tone: one grapheme
  EXPECT_EQ(h.run(CommandKind::textSubmit, {{"text", "e\xCC\x81" "a" + skinTone}, {"mode", "key"}}), std::nullopt);
  std::vector<FakeEventPoster::Posted> expected{Typing{{"e\xCC\x81", "a", skinTone}, 1000us}};
  EXPECT_EQ(h.poster->posted(), expected);

  std::string longText(InputInjector::maxTypedGraphemes + 1, 'x');
  EXPECT_EQ(h.run(CommandKind::textSubmit, {{"text", longText}, {"mode", "key"}}),
            InputInjectError::Kind::unsupportedArgs);
  EXPECT_EQ(h.poster->posted().size(), 1u);
  longText.pop_back();
  EXPECT_EQ(h.run(CommandKind::textSubmit, {{"text", longText}, {"mode", "key"}}), std::nullopt);
}

TEST(InputInjector, AStopEndsTypingBeforeTheNextGraphemeAndReportsTheCommandCutShort) {
  InjectorHarness h;
  std::stop_source stop;
  // The stop comes while the third grapheme is being looked at.
  h.poster->setOnGrapheme([&](std::size_t index) {
    if (index == 2) stop.request_stop();
  });
  EXPECT_THROW(h.injector.execute(command(CommandKind::textSubmit, {{"text", "ab\xCE\xA9" "cd"}, {"mode", "key"}}),
                                  stop.get_token()),
               CommandStoppedError);
  std::vector<FakeEventPoster::Posted> expected{Typing{{"a", "b"}, 1000us}};
  EXPECT_EQ(h.poster->posted(), expected);

  // Kinds that end by themselves run to their end under a stop.
  h.poster->setOnGrapheme({});
  EXPECT_NO_THROW(h.injector.execute(command(CommandKind::pointerClick, {{"x", "1"}, {"y", "2"}}), stop.get_token()));
  EXPECT_EQ(h.poster->posted().size(), 4u);  // the typing, then move, press, release
}

TEST(InputInjector, PastesThroughBothSelectionsAndRestoresThemLater) {
  InjectorHarness h;
  h.clipboard->set("user text");
  h.clipboard->set("user selection", Selection::primary);
  EXPECT_EQ(h.run(CommandKind::textSubmit, {{"text", "pasted"}}), std::nullopt);
  EXPECT_EQ(h.clipboard->text(), "pasted");
  EXPECT_EQ(h.clipboard->text(Selection::primary), "pasted");
  // Shift+Insert: a terminal would take Control+V as "insert the next key literally".
  std::vector<FakeEventPoster::Posted> expected{Keystroke{{0xffe1}, 0xff63, 2000us}};
  EXPECT_EQ(h.poster->posted(), expected);
  EXPECT_EQ(h.sleeps, std::vector<std::chrono::microseconds>{10000us});

  h.scheduler.advance(149ms);
  EXPECT_EQ(h.clipboard->text(), "pasted");
  h.scheduler.advance(1ms);
  EXPECT_EQ(h.clipboard->text(), "user text");
  EXPECT_EQ(h.clipboard->text(Selection::primary), "user selection");
}

TEST(InputInjector, PastingOverEmptySelectionsLeavesThemEmpty) {
  InjectorHarness h;
  EXPECT_EQ(h.run(CommandKind::textSubmit, {{"text", "pasted"}, {"mode", "paste"}}), std::nullopt);
  h.scheduler.advance(150ms);
  EXPECT_EQ(h.clipboard->text(), std::nullopt);
  EXPECT_EQ(h.clipboard->text(Selection::primary), std::nullopt);
}

// The paste ends only once the focused client fetched the text, however
// late (a stopped client); until then, and while it waits, the user's texts
// stay away, or they would be what the client pastes.
TEST(InputInjector, APasteEndsOnceTheFocusedClientFetchedItsText) {
  InjectorHarness h;
  h.clipboard->setReadsLate(true);
  h.poster->setClientRead(EventPoster::ClientRead::unread);
  h.clipboard->set("user text");
  std::atomic<bool> ended{false};
  std::thread paste([&] {
    EXPECT_EQ(h.run(CommandKind::textSubmit, {{"text", "pasted"}}), std::nullopt);
    ended = true;
  });
  std::this_thread::sleep_for(150ms);  // within the silence allowed; not a wait for anything
  h.scheduler.advance(1s);
  EXPECT_FALSE(ended);
  EXPECT_EQ(h.clipboard->text(), "pasted");
  EXPECT_EQ(h.clipboard->text(Selection::primary), "pasted");
  h.clipboard->serveText();
  paste.join();
  h.scheduler.advance(149ms);
  EXPECT_EQ(h.clipboard->text(), "pasted");
  h.scheduler.advance(1ms);
  EXPECT_EQ(h.clipboard->text(), "user text");
  EXPECT_EQ(h.clipboard->text(Selection::primary), std::nullopt);
}

// When the focused client will not, or may not, fetch the text, the paste
// fails rather than report what the program cannot know, and the user's
// texts come back at once.
TEST(InputInjector, APasteWhoseClientFetchesNothingFailsAndPutsTheUsersTextBack) {
  using Read = EventPoster::ClientRead;
  struct Case {
    const char* name;
    Read read;                        // what the focused client proves
    ClipboardClient focusedLater = 1; // who has the focus after the key
  };
  const Case cases[] = {
      {"read the key, fetched nothing", Read::read},
      {"silent beyond the limit", Read::unread},
      {"cannot say what it read", Read::unknowable},
      {"lost the focus", Read::unread, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InjectorHarness h;
    h.clipboard->setReadsLate(true);
    h.poster->setClientRead(c.read);
    h.clipboard->set("user text");
    h.clipboard->set("user selection", Selection::primary);
    std::thread focusMoves([&] {
      if (c.focusedLater == 1) return;
      std::this_thread::sleep_for(50ms);  // after the key; not a wait for anything
      h.clipboard->setFocusedClient(c.focusedLater);
    });
    EXPECT_THROW(h.injector.execute(command(CommandKind::textSubmit, {{"text", "pasted"}}), {}),
                 ClientStoppedReadingError);
    focusMoves.join();
    // The reader may still ask for the text once it reads the key.
    EXPECT_EQ(h.clipboard->withheld(), std::vector<ClipboardClient>{1});
    EXPECT_EQ(h.clipboard->text(), "user text");
    EXPECT_EQ(h.clipboard->text(Selection::primary), "user selection");
    EXPECT_EQ(h.scheduler.pendingCount(), 0u);
  }
}

TEST(InputInjector, APasteWithTheFocusOnNoWindowFailsBeforeAnyInput) {
  InjectorHarness h;
  h.clipboard->set("user text");
  h.clipboard->setFocusedClient(0);
  EXPECT_THROW(h.injector.execute(command(CommandKind::textSubmit, {{"text", "pasted"}}), {}),
               ClientStoppedReadingError);
  EXPECT_TRUE(h.poster->posted().empty());
  EXPECT_EQ(h.clipboard->text(), "user text");
}

TEST(InputInjector, AStopEndsAPasteWaitingForItsReader) {
  InjectorHarness h;
  h.clipboard->setReadsLate(true);
  h.poster->setClientRead(EventPoster::ClientRead::unread);
  h.clipboard->set("user text");
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);  // the paste is waiting by then; not a wait for anything
    stop.request_stop();
  });
  EXPECT_THROW(h.injector.execute(command(CommandKind::textSubmit, {{"text", "pasted"}}), stop.get_token()),
               CommandStoppedError);
  stopper.join();
  EXPECT_EQ(h.clipboard->text(), "user text");
}

// What the host holds at its end is the user's own text, not a paste's
// still waiting to be put back.
TEST(InputInjector, TheInjectorsEndPutsThePendingRestorationBack) {
  ManualClock clock;
  ManualScheduler scheduler{clock};
  auto clipboard = std::make_shared<FakeClipboard>();
  clipboard->set("user text");
  {
    InputInjector injector{std::make_shared<FakeEventPoster>(), clipboard, scheduler,
                           InputInjector::Options{.logLine = [](const std::string&) {},
                                                  .sleep = [](std::chrono::microseconds) {},
                                                  .clock = &clock}};
    injector.execute(command(CommandKind::textSubmit, {{"text", "pasted"}}), {});
    EXPECT_EQ(clipboard->text(), "pasted");
  }
  EXPECT_EQ(clipboard->text(), "user text");
}

TEST(InputInjector, ASecondPasteBeforeTheRestoreKeepsTheUsersText) {
  InjectorHarness h;
  h.clipboard->set("user text");
  EXPECT_EQ(h.run(CommandKind::textSubmit, {{"text", "first"}}), std::nullopt);
  h.scheduler.advance(100ms);
  EXPECT_EQ(h.run(CommandKind::textSubmit, {{"text", "second"}}), std::nullopt);
  EXPECT_EQ(h.clipboard->reads(), 2);  // each selection once: the pending restoration's texts are carried over
  h.scheduler.advance(100ms);          // the first restoration would have run here
  EXPECT_EQ(h.clipboard->text(), "second");
  h.scheduler.advance(50ms);
  EXPECT_EQ(h.clipboard->text(), "user text");
  EXPECT_EQ(h.scheduler.pendingCount(), 0u);
}

/// A clipboard whose write of one text waits until the test lets it finish:
/// holds a restoration in the middle of its write.
class GatedClipboard final : public Clipboard {
 public:
  explicit GatedClipboard(std::string gated) : gated_(std::move(gated)) {}

  std::optional<std::string> readText(Selection which) override {
    std::lock_guard lock(mutex_);
    if (which == Selection::primary) return primary_;
    readWhileHeld_ = readWhileHeld_ || holding_;
    ++reads_;
    changed_.notify_all();
    return text_;
  }
  bool writeText(Selection which, const std::string& text) override {
    std::unique_lock lock(mutex_);
    if (which == Selection::primary) {
      primary_ = text;
      return true;
    }
    if (text == gated_ && !released_) {
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      holding_ = false;
    }
    text_ = text;
    return true;
  }
  void clear(Selection which) override {
    std::lock_guard lock(mutex_);
    (which == Selection::primary ? primary_ : text_).reset();
  }
  ClipboardClient focusedClient() override { return 1; }
  std::uint64_t textsServedTo(ClipboardClient) override { return ++served_; }  // read at once
  bool awaitTextServedTo(ClipboardClient, std::uint64_t, std::chrono::milliseconds) override { return true; }
  void withholdFrom(ClipboardClient, bool) override {}

  void set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  std::optional<std::string> text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  /// Waits until the gated write has started.
  void waitUntilHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return holding_; });
  }
  /// Waits up to `timeout` for a read beyond the first `count`.
  bool waitForReadsBeyond(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return reads_ > count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool readWhileHeld() const {
    std::lock_guard lock(mutex_);
    return readWhileHeld_;
  }

 private:
  const std::string gated_;       // the text whose write waits
  mutable std::mutex mutex_;      // guards the fields below
  std::condition_variable changed_;
  std::optional<std::string> text_;
  std::optional<std::string> primary_;
  std::atomic<std::uint64_t> served_{0};
  bool holding_ = false;          // the gated write is waiting
  bool released_ = false;         // the gated write may finish
  bool readWhileHeld_ = false;    // someone read while the gated write was unfinished
  int reads_ = 0;
};

TEST(InputInjector, APasteWaitsForARestorationThatIsWriting) {
  ManualClock clock;
  ManualScheduler scheduler{clock};
  auto clipboard = std::make_shared<GatedClipboard>("user text");
  clipboard->set("user text");
  InputInjector injector{std::make_shared<FakeEventPoster>(), clipboard, scheduler,
                         InputInjector::Options{.logLine = [](const std::string&) {},
                                                .sleep = [](std::chrono::microseconds) {},
                                                .clock = &clock}};
  injector.execute(command(CommandKind::textSubmit, {{"text", "first"}}), {});

  // The restoration starts writing the user's text back and is held there.
  std::thread restoring([&] { scheduler.advance(150ms); });
  clipboard->waitUntilHeld();
  // A second paste arrives at that moment.
  std::thread pasting([&] { injector.execute(command(CommandKind::textSubmit, {{"text", "second"}}), {}); });
  // It must not read the clipboard before the restoration is done; give it
  // the chance to do so.
  clipboard->waitForReadsBeyond(1, 200ms);
  clipboard->release();
  restoring.join();
  pasting.join();

  EXPECT_FALSE(clipboard->readWhileHeld());
  EXPECT_EQ(clipboard->text(), "second");  // the restoration did not land after the second paste's text
  scheduler.advance(150ms);
  EXPECT_EQ(clipboard->text(), "user text");
}

TEST(InputInjector, FailedPastesPutTheUsersTextBackAtOnce) {
  {
    InjectorHarness h;
    h.clipboard->set("user text");
    h.clipboard->setRefuseWrites(true);
    EXPECT_EQ(h.run(CommandKind::textSubmit, {{"text", "pasted"}}), InputInjectError::Kind::pasteboardWriteFailed);
    h.clipboard->setRefuseWrites(false);
    EXPECT_TRUE(h.poster->posted().empty());
    // The restoration was attempted while writes were refused; nothing is left pending.
    EXPECT_EQ(h.scheduler.pendingCount(), 0u);
  }
  {
    InjectorHarness h;
    h.clipboard->set("user text");
    EXPECT_EQ(h.run(CommandKind::textSubmit, {{"text", "first"}}), std::nullopt);
    h.poster->setFailing(true);
    EXPECT_EQ(h.run(CommandKind::textSubmit, {{"text", "second"}}), InputInjectError::Kind::eventCreateFailed);
    EXPECT_EQ(h.clipboard->text(), "user text");
    h.scheduler.advance(1s);
    EXPECT_EQ(h.clipboard->text(), "user text");
  }
}

TEST(InputInjector, WithoutPermissionNothingIsPostedAndTheExplanationIsThrottled) {
  InjectorHarness h;
  h.trusted = false;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(h.run(CommandKind::pointerMove, {{"x", "1"}, {"y", "1"}}),
              InputInjectError::Kind::accessibilityNotGranted);
    h.clock.advance(100ms);
  }
  EXPECT_TRUE(h.poster->posted().empty());
  std::vector<std::string> explanation{
      "[Permission] Accessibility が未許可です。操作を注入できません。",
      "[Permission] 例: System Settings > Privacy & Security > Accessibility",
      "[Permission] open 'x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility'",
      "[Permission] (開けない場合あり)",
  };
  auto permissionLines = [&] {
    std::vector<std::string> out;
    for (const auto& line : h.lines) {
      if (line.rfind("[Permission]", 0) == 0) out.push_back(line);
    }
    return out;
  };
  EXPECT_EQ(permissionLines(), explanation);
  EXPECT_EQ(h.lines.size(), 14u);  // ten execute lines and one explanation

  h.clock.advance(4s);  // exactly 5 s after the explanation: still quiet
  h.run(CommandKind::pointerMove, {{"x", "1"}, {"y", "1"}});
  EXPECT_EQ(permissionLines().size(), 4u);
  h.clock.advance(1ms);
  h.run(CommandKind::pointerMove, {{"x", "1"}, {"y", "1"}});
  EXPECT_EQ(permissionLines().size(), 8u);
}

TEST(InputInjector, ArgumentErrorsPropagateAndAssistantTextPostsNothing) {
  InjectorHarness h;
  EXPECT_THROW(h.injector.execute(command(CommandKind::pointerMove, {{"x", "1"}}), {}), CommandPayloadError);
  EXPECT_TRUE(h.lines.empty());
  EXPECT_EQ(h.run(CommandKind::aiTextSubmit, {{"text", "hello"}}), std::nullopt);
  EXPECT_TRUE(h.poster->posted().empty());
  EXPECT_EQ(h.lines, std::vector<std::string>{"[InputInjector] execute: ai_text_submit"});
}

}  // namespace
}  // namespace qmz
