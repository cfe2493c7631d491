#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/AIEventHub.hpp"
#include "protocol/IsoDate.hpp"

namespace qmz {
namespace {

/// Records frames; can be closed from the test or from inside sendText.
class FakeSink final : public EventSink {
 public:
  void sendText(std::string text) override {
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(text);
    }
    if (onSend) onSend();
  }
  void close(std::uint16_t) override {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      handler = std::move(handler_);
    }
    if (handler) handler();
  }
  void setCloseHandler(std::function<void()> handler) override {
    {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        handler_ = std::move(handler);
        return;
      }
    }
    handler();
  }
  std::vector<std::string> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }

  std::function<void()> onSend;  // runs after each frame is recorded

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> frames_;
  std::function<void()> handler_;
  bool closed_ = false;
};

const Uuid kID = Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").value();

AIEvent running(Date at = parseIso8601("2024-05-01T12:00:00Z").value()) {
  return {AIEventType::Type::commandResult, kID, CommandStatus::running, std::nullopt, std::nullopt, std::nullopt, at};
}

TEST(AIEventHubTest, EveryOpenSinkGetsTheSameTextInTheSameOrder) {
  AIEventHub hub;
  hub.broadcast(running());  // nobody listening: nothing happens
  auto first = std::make_shared<FakeSink>();
  auto second = std::make_shared<FakeSink>();
  hub.registerSink(first);
  hub.registerSink(second);
  EXPECT_EQ(hub.sinkCount(), 2u);

  hub.broadcast(running(parseIso8601("2024-05-01T12:00:00Z").value() + std::chrono::milliseconds(750)));
  AIEvent instruction{AIEventType::Type::humanInstruction, kID, CommandStatus::succeeded, std::nullopt,
                      "fix the build", std::nullopt, parseIso8601("2024-05-01T12:00:01Z").value()};
  hub.broadcast(instruction);

  std::vector<std::string> expected{
      R"({"type":"command_result","command_id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","status":"running",)"
      R"("timestamp":"2024-05-01T12:00:00Z"})",
      R"({"type":"human_instruction","command_id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","status":"succeeded",)"
      R"("text":"fix the build","timestamp":"2024-05-01T12:00:01Z"})"};
  EXPECT_EQ(first->frames(), expected);
  EXPECT_EQ(second->frames(), expected);
}

TEST(AIEventHubTest, ClosedSinksAreRemovedAndLateSinksMissEarlierEvents) {
  AIEventHub hub;
  auto stays = std::make_shared<FakeSink>();
  auto closes = std::make_shared<FakeSink>();
  auto closedBefore = std::make_shared<FakeSink>();
  closedBefore->close(1001);
  hub.registerSink(stays);
  hub.registerSink(closes);
  hub.registerSink(closedBefore);  // already closed: removed at once
  EXPECT_EQ(hub.sinkCount(), 2u);

  hub.broadcast(running());
  closes->close(1001);
  EXPECT_EQ(hub.sinkCount(), 1u);
  auto late = std::make_shared<FakeSink>();
  hub.registerSink(late);
  hub.broadcast(running());

  EXPECT_EQ(stays->frames().size(), 2u);
  EXPECT_EQ(closes->frames().size(), 1u);
  EXPECT_EQ(late->frames().size(), 1u);
  EXPECT_TRUE(closedBefore->frames().empty());
}

TEST(AIEventHubTest, ASinkMayCloseOrFailInsideSendWithoutStoppingTheOthers) {
  AIEventHub hub;
  auto selfClosing = std::make_shared<FakeSink>();
  selfClosing->onSend = [&] { selfClosing->close(1001); };  // unregisters from inside the fan-out
  auto throwing = std::make_shared<FakeSink>();
  throwing->onSend = [] { throw std::runtime_error("socket gone"); };
  auto healthy = std::make_shared<FakeSink>();
  hub.registerSink(selfClosing);
  hub.registerSink(throwing);
  hub.registerSink(healthy);

  EXPECT_NO_THROW(hub.broadcast(running()));
  EXPECT_NO_THROW(hub.broadcast(running()));
  EXPECT_EQ(selfClosing->frames().size(), 1u);
  EXPECT_EQ(healthy->frames().size(), 2u);
  EXPECT_EQ(hub.sinkCount(), 2u);
  selfClosing->onSend = nullptr;
}

TEST(AIEventHubTest, AnEventThatCannotBeEncodedIsDropped) {
  AIEventHub hub;
  auto sink = std::make_shared<FakeSink>();
  hub.registerSink(sink);
  AIEvent broken{AIEventType::Type::humanInstruction, kID, CommandStatus::succeeded, std::nullopt,
                 std::string("\xff\xfe"), std::nullopt, parseIso8601("2024-05-01T12:00:00Z").value()};
  EXPECT_NO_THROW(hub.broadcast(broken));
  EXPECT_TRUE(sink->frames().empty());
}

TEST(AIEventHubTest, ConcurrentBroadcastsReachEverySinkInOneOrder) {
  AIEventHub hub;
  auto first = std::make_shared<FakeSink>();
  auto second = std::make_shared<FakeSink>();
  hub.registerSink(first);
  hub.registerSink(second);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&hub, t] {
      for (int i = 0; i < 200; ++i) {
        AIEvent event = running();
        event.text = std::to_string(t) + ":" + std::to_string(i);
        hub.broadcast(event);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(first->frames().size(), 800u);
  EXPECT_EQ(first->frames(), second->frames());
}

}  // namespace
}  // namespace qmz
