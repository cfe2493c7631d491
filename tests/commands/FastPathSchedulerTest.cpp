#include "commands/FastPathScheduler.hpp"

#include <gtest/gtest.h>

#include "base/ManualScheduler.hpp"
#include "commands/InputInjectError.hpp"
#include "protocol/ControlCommand.hpp"

namespace qmz {
namespace {

ControlCommand move(int x) {
  return ControlCommand{Uuid::random(), CommandSource::human, 100, CommandKind::pointerMove,
                        {{"x", std::to_string(x)}, {"y", "0"}}, false, Date{}};
}

struct Recorder : CommandExecutor {
  void execute(const ControlCommand& c, std::stop_token) override {
    xs.push_back(std::stoi(c.args.at("x")));
    if (onExecute) onExecute(c);
    if (failOn && xs.back() == *failOn) throw InputInjectError::accessibilityNotGranted();
  }
  std::vector<int> xs;
  std::function<void(const ControlCommand&)> onExecute;
  std::optional<int> failOn;
};

struct Harness {
  ManualClock clock;
  std::shared_ptr<ManualScheduler> drains = std::make_shared<ManualScheduler>(clock);
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::vector<std::string> lines;
  std::shared_ptr<FastPathScheduler> scheduler = FastPathScheduler::create(
      recorder, 64, drains, [this](const std::string& line) { lines.push_back(line); });
};

TEST(FastPathScheduler, ABurstKeepsTheNewest64InOrder) {
  Harness h;
  for (int i = 0; i < 100; ++i) h.scheduler->submit(move(i));
  EXPECT_EQ(h.scheduler->bufferedCount(), 64u);
  EXPECT_EQ(h.drains->pendingCount(), 1u);  // one drain for the whole burst
  h.drains->runReady();
  std::vector<int> expected;
  for (int i = 36; i < 100; ++i) expected.push_back(i);
  EXPECT_EQ(h.recorder->xs, expected);
}

TEST(FastPathScheduler, MotionDuringADrainJoinsIt) {
  Harness h;
  h.recorder->onExecute = [&](const ControlCommand& c) {
    if (c.args.at("x") == "1") h.scheduler->submit(move(2));
  };
  h.scheduler->submit(move(1));
  EXPECT_EQ(h.drains->runReady(), 1u);
  EXPECT_EQ(h.recorder->xs, (std::vector<int>{1, 2}));
  EXPECT_EQ(h.drains->pendingCount(), 0u);

  h.scheduler->submit(move(3));  // the buffer emptied: a new drain starts
  EXPECT_EQ(h.drains->pendingCount(), 1u);
  h.drains->runReady();
  EXPECT_EQ(h.recorder->xs, (std::vector<int>{1, 2, 3}));
}

TEST(FastPathScheduler, AFailureIsLoggedAndTheNextCommandStillRuns) {
  Harness h;
  h.recorder->failOn = 1;
  h.scheduler->submit(move(1));
  h.scheduler->submit(move(2));
  h.drains->runReady();
  EXPECT_EQ(h.recorder->xs, (std::vector<int>{1, 2}));
  EXPECT_EQ(h.lines, std::vector<std::string>{"[WebRTC] fastpath execute failed: accessibilityNotGranted"});
}

TEST(FastPathScheduler, AnErrorTextCannotForgeALogLine) {
  Harness h;
  h.recorder->onExecute = [](const ControlCommand&) { throw std::runtime_error("no window\n[TLS] forged\r"); };
  h.scheduler->submit(move(1));
  h.drains->runReady();
  EXPECT_EQ(h.lines, std::vector<std::string>{"[WebRTC] fastpath execute failed: no window\\n[TLS] forged\\r"});
}

}  // namespace
}  // namespace qmz

namespace qmz {
namespace {

TEST(FastPathScheduler, AsAnExecutorItOnlySubmits) {
  Harness h;
  auto executor = h.scheduler->asExecutor();
  executor->execute(move(5), {});
  EXPECT_TRUE(h.recorder->xs.empty());
  h.drains->runReady();
  EXPECT_EQ(h.recorder->xs, std::vector<int>{5});
}

}  // namespace
}  // namespace qmz
