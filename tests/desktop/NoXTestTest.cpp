// A desktop whose server lacks XTEST stands for input permission not
// granted: every command fails fast with the throttled explanation.
#include <gtest/gtest.h>

#include "base/ManualScheduler.hpp"
#include "commands/InputInjectError.hpp"
#include "commands/InputInjector.hpp"
#include "desktop/FakeClipboard.hpp"
#include "desktop/X11EventPoster.hpp"
#include "protocol/ControlCommand.hpp"
#include "support/VirtualDesktop.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;

TEST(InjectorWithoutXTest, FailsEveryCommandAndExplainsOncePerFiveSeconds) {
  QMZ_REQUIRE_DESKTOP({.xtest = false, .windowManager = false});
  ManualClock clock;
  ManualScheduler scheduler(clock);
  auto poster = std::make_shared<X11EventPoster>();
  EXPECT_FALSE(poster->canPost());
  std::vector<std::string> lines;
  InputInjector injector(poster, std::make_shared<FakeClipboard>(), scheduler,
                         {.logLine = [&](const std::string& line) { lines.push_back(line); }, .clock = &clock});
  int denied = 0;
  for (int i = 0; i < 10; ++i) {
    try {
      injector.execute(ControlCommand{Uuid::random(), CommandSource::human, 100, CommandKind::pointerClick,
                                      {{"x", "10"}, {"y", "10"}}, false, Date{}},
                       {});
    } catch (const InputInjectError& error) {
      denied += error.kind() == InputInjectError::Kind::accessibilityNotGranted ? 1 : 0;
    }
    clock.advance(100ms);
  }
  EXPECT_EQ(denied, 10);
  std::size_t permission = 0;
  for (const auto& line : lines) permission += line.rfind("[Permission] ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(permission, 4u);
  EXPECT_EQ(lines[1], "[Permission] Accessibility が未許可です。操作を注入できません。");
  clock.advance(5s);
  EXPECT_THROW(injector.execute(ControlCommand{Uuid::random(), CommandSource::human, 100, CommandKind::scroll,
                                               {{"dy", "1"}}, false, Date{}},
                                {}),
               InputInjectError);
  permission = 0;
  for (const auto& line : lines) permission += line.rfind("[Permission] ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(permission, 8u);
}

}  // namespace
}  // namespace qmz
