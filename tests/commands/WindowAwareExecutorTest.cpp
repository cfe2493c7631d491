/*
 * Tests for WindowAwareExecutor, which stands in front of an inner executor and, for a window
 * capture target, clamps pointer coordinates into the window, raises the window before commands
 * that press, type or scroll, and checks that the chosen point is not covered by a window kept
 * above. Each test builds a Harness whose lambdas feed the executor a target, window bounds, the
 * pointer position and a coverage check. One Journal object serves as both inner executor and
 * raiser, so raises and injections land in one list in call order. Failures are checked by
 * exception type and by their mapped error code.
 */
#include "commands/WindowAwareExecutor.hpp"

#include <gtest/gtest.h>

#include "desktop/WindowRaising.hpp"
#include "protocol/ControlCommand.hpp"

namespace qmz {
namespace {

// Every command is from the assistant, marked dangerous and dated with a default Date; only kind
// and args vary.
ControlCommand command(CommandKind kind, CommandArgs args) {
  return ControlCommand{Uuid::random(), CommandSource::assistant, 100, kind, std::move(args), true, Date{}};
}

// One object for both roles lets an expected list prove that a raise came before an injection, or
// that no injection followed a failed raise.
struct Journal : CommandExecutor, WindowRaising {
  void execute(const ControlCommand& c, std::stop_token) override {
    // The x and y are journalled exactly as received, so the entries show the two-decimal text the
    // executor wrote after clamping.
    entries.push_back(std::string(rawValue(c.kind)) + (c.args.contains("x") ? " " + c.args.at("x") + "," + c.args.at("y") : ""));
  }
  bool raiseWindow(std::uint32_t windowID) override {
    entries.push_back("raise " + std::to_string(windowID));
    return shown;
  }
  // Set to false to make every raise report that the window could not be shown.
  bool shown = true;  // what a raise answers
  std::vector<std::string> entries;
};

struct Harness {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  CaptureTarget target = CaptureTarget::window(7);
  // Counts calls to the target provider, to show which kinds consult the target at all.
  int targetAsked = 0;
  // Window 7 spans x 100 to 900 and y 50 to 650, excluding the right and bottom edges; window 8 is
  // only half a unit wide.
  std::map<std::uint32_t, DesktopRect> windows{{7, {100, 50, 800, 600}}, {8, {10, 20, 0.5, 100}}};
  std::vector<std::string> debug;
  std::optional<DesktopPoint> pointer;  // none: unknown
  std::vector<DesktopRect> above;       // windows kept above window 7, covering it there
  // Arguments in order: inner executor, raiser, target provider, bounds lookup, debug log, pointer
  // provider, and a check of whether a point of a window is visible.
  WindowAwareExecutor executor{journal, journal,
                               [this] {
                                 ++targetAsked;
                                 return target;
                               },
                               [this](std::uint32_t id) -> std::optional<DesktopRect> {
                                 auto it = windows.find(id);
                                 if (it == windows.end()) return std::nullopt;
                                 return it->second;
                               },
                               [this](const std::string& line) { debug.push_back(line); },
                               [this] { return pointer; },
                               [this](std::uint32_t, const DesktopPoint& p) {
                                 // The test is half-open, so a point on a cover's right or bottom
                                 // edge counts as uncovered.
                                 for (const auto& r : above) {
                                   if (p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height) {
                                     return false;
                                   }
                                 }
                                 return true;
                               }};
};

// With a display target, nothing is raised and the args reach the inner executor as written, even
// far outside any window.
TEST(WindowAwareExecutor, DisplayCapturePassesEverythingUnchanged) {
  Harness h;
  h.target = CaptureTarget::specificDisplay(2);
  h.executor.execute(command(CommandKind::pointerClick, {{"x", "2000.00"}, {"y", "-10.00"}, {"button", "left"}}), {});
  h.executor.execute(command(CommandKind::shortcut, {{"combo", "cmd+q"}}), {});
  EXPECT_EQ(h.journal->entries, (std::vector<std::string>{"pointer_click 2000.00,-10.00", "shortcut"}));
}

// Clamping keeps x within 100 to 899 (100 + 800 − 1) and y within 50 to 649, so (2000, −10)
// becomes (899, 50) and (−5, 5000) becomes (100, 649).
TEST(WindowAwareExecutor, WindowCaptureClampsAndRaisesByKind) {
  Harness h;
  auto at = [](const char* x, const char* y) { return CommandArgs{{"x", x}, {"y", y}, {"button", "left"}}; };
  h.executor.execute(command(CommandKind::pointerClick, at("2000", "-10")), {});
  h.executor.execute(command(CommandKind::pointerMove, at("500", "300")), {});
  h.executor.execute(command(CommandKind::pointerUp, at("-5", "5000")), {});
  h.executor.execute(command(CommandKind::pointerDoubleClick, at("150", "60")), {});
  h.executor.execute(command(CommandKind::pointerDown, at("150", "60")), {});
  h.executor.execute(command(CommandKind::pointerDrag, at("900", "650")), {});
  h.executor.execute(command(CommandKind::shortcut, {{"combo", "cmd+t"}}), {});
  h.executor.execute(command(CommandKind::textSubmit, {{"text", "hi"}}), {});
  // The harness pointer is unknown, so the scroll is preceded by a move to the window centre: 100
  // + 800/2 = 500, 50 + 600/2 = 350.
  h.executor.execute(command(CommandKind::scroll, {{"dy", "3"}}), {});
  h.executor.execute(command(CommandKind::aiTextSubmit, {{"text", "hi"}}), {});
  EXPECT_EQ(h.journal->entries, (std::vector<std::string>{
                                    "raise 7", "pointer_click 899.00,50.00",
                                    "pointer_move 500.00,300.00",
                                    "pointer_up 100.00,649.00",
                                    "raise 7", "pointer_double_click 150.00,60.00",
                                    "raise 7", "pointer_down 150.00,60.00",
                                    "pointer_drag 899.00,649.00",
                                    "raise 7", "shortcut",
                                    "raise 7", "text_submit",
                                    "raise 7", "pointer_move 500.00,350.00", "scroll",
                                    "ai_text_submit",
                                }));
  // Ten commands, nine asks: the assistant's text submit skips the target lookup, and with it the
  // raise.
  EXPECT_EQ(h.targetAsked, 9);  // not for the assistant text
  // The first debug line is written for the first raise and names the window and the command kind.
  EXPECT_EQ(h.debug.front(), "raiseWindow 実行 windowID=7 kind=pointer_click");
}

TEST(WindowAwareExecutor, ClampedCommandsKeepTheirIdentity) {
  auto original = command(CommandKind::pointerMove, {{"x", "1e6"}, {"y", "1"}});
  // The static helper is called directly with a bounds lookup that gives every window the rect (0,
  // 0, 100, 100).
  auto fitted = PointerBoundsGuard::clampedCommand(original, 7, [](std::uint32_t) {
    return std::optional<DesktopRect>(DesktopRect{0, 0, 100, 100});
  });
  EXPECT_EQ(fitted.id, original.id);
  EXPECT_EQ(fitted.source, original.source);
  EXPECT_EQ(fitted.dangerous, original.dangerous);
  // 1e6 clamps to 0 + 100 − 1 = 99; both values come back in two-decimal form, and no other
  // argument is added.
  EXPECT_EQ(fitted.args, (CommandArgs{{"x", "99.00"}, {"y", "1.00"}}));
}

TEST(WindowAwareExecutor, NarrowWindowsClampToTheirLeftEdge) {
  Harness h;
  // For window 8 the upper x limit, 10 + 0.5 − 1, is below its left edge 10, and the result is the
  // left edge.
  h.target = CaptureTarget::window(8);
  h.executor.execute(command(CommandKind::pointerMove, {{"x", "300"}, {"y", "30"}}), {});
  EXPECT_EQ(h.journal->entries, (std::vector<std::string>{"pointer_move 10.00,30.00"}));
}

TEST(WindowAwareExecutor, UnknownOrEmptyWindowsFailBeforeAnything) {
  Harness h;
  // A known window with zero height fails like one whose bounds are not found at all.
  h.windows[9] = {0, 0, 100, 0};
  for (std::uint32_t window : {42u, 9u}) {
    h.target = CaptureTarget::window(window);
    try {
      h.executor.execute(command(CommandKind::pointerClick, {{"x", "1"}, {"y", "1"}}), {});
      ADD_FAILURE() << "no error for window " << window;
    } catch (const PointerBoundsGuardError& error) {
      // The message carries the window number that was asked for.
      EXPECT_EQ(std::string(error.what()), "Window bounds unavailable for window_id=" + std::to_string(window));
      EXPECT_EQ(commandErrorCode(std::current_exception()).rawValue(), "execution_failed");
    }
  }
  // Neither failing window led to a raise or an injection.
  EXPECT_TRUE(h.journal->entries.empty());
}

TEST(WindowAwareExecutor, AWindowThatCannotBeShownWithTheFocusFailsEveryCommandAimedAtIt) {
  // Typed into whatever holds the focus instead, a text would "succeed"
  // into nothing the user sees.
  Harness h;
  // Every raise now fails, for each kind that raises.
  h.journal->shown = false;
  const std::pair<CommandKind, CommandArgs> commands[] = {
      {CommandKind::textSubmit, {{"text", "three"}}},
      {CommandKind::shortcut, {{"combo", "ctrl+u"}}},
      {CommandKind::pointerClick, {{"x", "150"}, {"y", "60"}, {"button", "left"}}},
      {CommandKind::scroll, {{"dy", "-3"}}},
      {CommandKind::scroll2D, {{"dx", "1"}, {"dy", "0"}}},
  };
  for (const auto& [kind, args] : commands) {
    SCOPED_TRACE(std::string(rawValue(kind)));
    h.journal->entries.clear();
    try {
      h.executor.execute(command(kind, args), {});
      ADD_FAILURE() << "no error";
    } catch (const WindowRaiseError& error) {
      EXPECT_EQ(error.windowID(), 7u);
      EXPECT_EQ(commandErrorCode(std::current_exception()).rawValue(), "execution_failed");
    }
    // The failed raise is the only entry: the failure stops the command before anything is
    // injected.
    EXPECT_EQ(h.journal->entries, std::vector<std::string>{"raise 7"});  // nothing injected
  }
  // Moves, ups and drags raise nothing, so nothing stops them.
  h.journal->entries.clear();
  // Same window and failing raiser, but a move reaches the inner executor, since moves never
  // raise.
  h.executor.execute(command(CommandKind::pointerMove, {{"x", "150"}, {"y", "60"}}), {});
  EXPECT_EQ(h.journal->entries, std::vector<std::string>{"pointer_move 150.00,60.00"});
}

TEST(WindowAwareExecutor, WheelStepsGoToTheWindowWhereverThePointerWas) {
  Harness h;  // window 7 at (100, 50), 800 × 600
  const struct {
    const char* name;
    std::optional<DesktopPoint> pointer;
    std::vector<std::string> expected;
  } cases[] = {
      {"inside: stays where the user put it", DesktopPoint{150, 60}, {"raise 7", "scroll"}},
      {"on the left edge: inside", DesktopPoint{100, 50}, {"raise 7", "scroll"}},
      {"on the desktop beside it", DesktopPoint{10, 10}, {"raise 7", "pointer_move 500.00,350.00", "scroll"}},
      {"just past the right edge", DesktopPoint{900, 60}, {"raise 7", "pointer_move 500.00,350.00", "scroll"}},
      {"unknown", std::nullopt, {"raise 7", "pointer_move 500.00,350.00", "scroll"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.pointer = c.pointer;
    h.journal->entries.clear();
    h.executor.execute(command(CommandKind::scroll, {{"dy", "-3"}}), {});
    EXPECT_EQ(h.journal->entries, c.expected);
  }
  // A closed window: nothing raised, nothing scrolled.
  h.target = CaptureTarget::window(42);
  h.journal->entries.clear();
  EXPECT_THROW(h.executor.execute(command(CommandKind::scroll2D, {{"dx", "2"}, {"dy", "0"}}), {}),
               PointerBoundsGuardError);
  EXPECT_TRUE(h.journal->entries.empty());
  // The whole display watched: the wheel goes where the pointer is.
  h.target = CaptureTarget::display();
  h.executor.execute(command(CommandKind::scroll, {{"dy", "1"}}), {});
  EXPECT_EQ(h.journal->entries, std::vector<std::string>{"scroll"});
}

TEST(WindowAwareExecutor, APressWhereAWindowKeptAboveCoversTheTargetFailsAfterTheRaise) {
  // The raise cannot lift the target above a window kept on top: a press
  // there would land in that window and "succeed".
  Harness h;
  // The cover spans x 600 to 1000 and y 300 to 700, so it overlaps the bottom-right part of window
  // 7.
  h.above = {{600, 300, 400, 400}};  // covers the target's lower right part
  auto at = [](const char* x, const char* y) { return CommandArgs{{"x", x}, {"y", y}, {"button", "left"}}; };
  const struct {
    CommandKind kind;
    CommandArgs args;
    // Each case either runs cleanly with the listed entries or, when the list is empty, must throw
    // WindowCoveredError after exactly one raise.
    std::vector<std::string> expected;  // empty: fails with WindowCoveredError after the raise
  } cases[] = {
      {CommandKind::pointerClick, at("700", "400"), {}},
      {CommandKind::pointerClick, at("2000", "2000"), {}},  // clamped to (899, 649): covered too
      {CommandKind::pointerDoubleClick, at("700", "400"), {}},
      {CommandKind::pointerDown, at("650", "320"), {}},
      {CommandKind::pointerClick, at("150", "60"), {"raise 7", "pointer_click 150.00,60.00"}},
      // No new press: a drag and an up go to the window that took the down.
      {CommandKind::pointerDrag, at("700", "400"), {"pointer_drag 700.00,400.00"}},
      {CommandKind::pointerUp, at("700", "400"), {"pointer_up 700.00,400.00"}},
      {CommandKind::shortcut, {{"combo", "ctrl+u"}}, {"raise 7", "shortcut"}},
  };
  for (const auto& c : cases) {
    // The trace names the kind and the unclamped x, so a failing case can be told apart.
    SCOPED_TRACE(std::string(rawValue(c.kind)) + " " + (c.args.contains("x") ? c.args.at("x") : ""));
    h.journal->entries.clear();
    // Drags and ups are not checked for cover and are not raised; the shortcut is raised but has
    // no point to check.
    if (!c.expected.empty()) {
      h.executor.execute(command(c.kind, c.args), {});
      EXPECT_EQ(h.journal->entries, c.expected);
      continue;
    }
    try {
      h.executor.execute(command(c.kind, c.args), {});
      ADD_FAILURE() << "no error";
    } catch (const WindowCoveredError& error) {
      EXPECT_EQ(error.windowID(), 7u);
      EXPECT_EQ(commandErrorCode(std::current_exception()).rawValue(), "execution_failed");
    }
    // A covered press still comes after the raise, since cover is checked only once the window is
    // raised.
    EXPECT_EQ(h.journal->entries, std::vector<std::string>{"raise 7"});
  }
}

TEST(WindowAwareExecutor, WheelStepsGoToAPointOfTheWindowNoOtherWindowCovers) {
  Harness h;  // window 7 at (100, 50), 800 × 600; centre (500, 350)
  // When neither the pointer nor the centre is visible, the expected points are centres of 100 ×
  // 75 cells (an eighth of 800 and of 600): (150, 87.5) is the top-left cell, and (150, 387.5) is
  // the first cell centre in that column below y 360.
  const struct {
    const char* name;
    std::vector<DesktopRect> above;
    std::optional<DesktopPoint> pointer;
    std::vector<std::string> expected;  // empty: fails with WindowCoveredError
  } cases[] = {
      {"pointer on a covered part: to the centre", {{100, 50, 200, 200}}, DesktopPoint{150, 60},
       {"raise 7", "pointer_move 500.00,350.00", "scroll"}},
      {"pointer on an own part beside the cover: stays", {{400, 250, 200, 200}}, DesktopPoint{150, 60},
       {"raise 7", "scroll"}},
      {"centre covered: the first own cell", {{400, 250, 200, 200}}, DesktopPoint{10, 10},
       {"raise 7", "pointer_move 150.00,87.50", "scroll"}},
      {"top rows covered: a cell further down", {{0, 0, 2000, 360}}, std::nullopt,
       {"raise 7", "pointer_move 150.00,387.50", "scroll"}},
      {"covered whole", {{0, 0, 2000, 2000}}, DesktopPoint{150, 60}, {}},
  };
  // The harness pointer and cover are reset for each case, so the cases do not depend on one
  // another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.above = c.above;
    h.pointer = c.pointer;
    h.journal->entries.clear();
    if (c.expected.empty()) {
      // Once the window is covered everywhere, no point is left to scroll at, so the command fails
      // after the raise without a move.
      EXPECT_THROW(h.executor.execute(command(CommandKind::scroll, {{"dy", "-3"}}), {}), WindowCoveredError);
      EXPECT_EQ(h.journal->entries, std::vector<std::string>{"raise 7"});
    } else {
      h.executor.execute(command(CommandKind::scroll, {{"dy", "-3"}}), {});
      EXPECT_EQ(h.journal->entries, c.expected);
    }
  }
}

}  // namespace
}  // namespace qmz
