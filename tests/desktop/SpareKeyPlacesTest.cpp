// The keeper of the spare-key places, without X: when a place may take
// another character, by what the client has answered.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "desktop/SpareKeyPlaces.hpp"

namespace qmz {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Tier = SpareKeyPlaces::Tier;
using Wait = SpareKeyPlaces::Wait;

/// Pings answered as a test says; a wait returns at once, as if its
/// deadline had passed (or the answer had come, when `answersDuringWait`).
class ScriptedAnswers final : public PingAnswers {
 public:
  bool answered(const ClientPing& ping) override {
    auto it = latest.find(ping.window);
    return it != latest.end() && it->second >= ping.serial;
  }
  bool answersPings(unsigned long window) override { return latest.contains(window); }
  void await(const ClientPing& ping, SteadyClock::time_point deadline, const std::stop_token&) override {
    deadlines.push_back(deadline);
    if (answersDuringWait > 0) {
      --answersDuringWait;
      latest[ping.window] = std::max(latest[ping.window], answerDuringWaitSerial);
    }
  }

  std::map<unsigned long, std::uint32_t> latest;  // window → latest serial answered
  int answersDuringWait = 0;
  std::uint32_t answerDuringWaitSerial = 0;
  std::vector<SteadyClock::time_point> deadlines;
};

constexpr unsigned long kWindow = 0x400006;
constexpr SpareKeyPlaces::Waits kWaits{.reuseAfter = 1000ms, .answerWait = 20000ms};

/// One place holding a character, struck at `stroke` with `ping` after it.
SpareKeyPlaces struckPlace(SteadyClock::time_point stroke, ClientPing ping) {
  SpareKeyPlaces places(kWaits);
  places.give({20, 0}, 0x1003042, SpareKey{});
  places.noteStroke({20, 0}, stroke, ping);
  return places;
}

TEST(SpareKeyPlaces, APlaceWaitsForAClientKnownToAnswerAndIsNeverReusedWhenItFallsSilent) {
  const auto stroke = SteadyClock::now() - 1h;  // waits measured from here
  const struct {
    const char* name;
    ClientPing ping;
    std::map<unsigned long, std::uint32_t> answeredBefore;
    SteadyClock::duration since;  // from the stroke to "now"
    Tier tier;
  } cases[] = {
      {"no ping (answers none), early", {}, {}, 500ms, Tier::later},
      {"no ping (answers none), after the fixed wait", {}, {}, 1500ms, Tier::now},
      {"has not answered yet, early", {kWindow, 7}, {}, 500ms, Tier::later},
      {"has not answered yet, after the fixed wait", {kWindow, 7}, {}, 1500ms, Tier::now},
      {"known to answer, its answer due", {kWindow, 7}, {{kWindow, 6}}, 6s, Tier::answerPending},
      {"known to answer, silent for long", {kWindow, 7}, {{kWindow, 6}}, 21s, Tier::silent},
      {"answered", {kWindow, 7}, {{kWindow, 7}}, 10ms, Tier::now},
      {"another window answered", {kWindow, 7}, {{kWindow + 1, 9}}, 500ms, Tier::later},
  };
  for (const auto& c : cases) {
    const SpareKeyPlaces places = struckPlace(stroke, c.ping);
    ScriptedAnswers answers;
    answers.latest = c.answeredBefore;
    EXPECT_EQ(places.tier({20, 0}, stroke + c.since, &answers), c.tier) << c.name;
  }
  // Without a ping connection, every client is given the fixed wait.
  EXPECT_EQ(struckPlace(stroke, {kWindow, 7}).tier({20, 0}, stroke + 500ms, nullptr), Tier::later);
  // A free place, and one never struck, take a character at once.
  EXPECT_EQ(struckPlace(stroke, {}).tier({21, 0}, stroke, nullptr), Tier::now);
}

TEST(SpareKeyPlaces, AWaitEndsByWhatTheClientAnswered) {
  const auto stroke = SteadyClock::now() - 1h;
  {
    // Known to answer and silent until the long wait ran out: never ready.
    const SpareKeyPlaces places = struckPlace(stroke, {kWindow, 7});
    ScriptedAnswers answers;
    answers.latest[kWindow] = 6;
    EXPECT_EQ(places.awaitReusable({20, 0}, &answers), Wait::silent);
    EXPECT_EQ(answers.deadlines, std::vector{stroke + kWaits.answerWait});
  }
  {
    // Known to answer, and it does.
    const SpareKeyPlaces places = struckPlace(stroke, {kWindow, 7});
    ScriptedAnswers answers;
    answers.latest[kWindow] = 6;
    answers.answersDuringWait = 1;
    answers.answerDuringWaitSerial = 7;
    EXPECT_EQ(places.awaitReusable({20, 0}, &answers), Wait::ready);
  }
  {
    // Never answered: waited no longer than a client that cannot answer.
    const SpareKeyPlaces places = struckPlace(stroke, {kWindow, 7});
    ScriptedAnswers answers;
    EXPECT_EQ(places.awaitReusable({20, 0}, &answers), Wait::ready);
    EXPECT_EQ(answers.deadlines, std::vector{stroke + kWaits.reuseAfter});
  }
  {
    // Answers an earlier ping during the short wait: from then on it is
    // waited for as a client known to answer.
    const SpareKeyPlaces places = struckPlace(stroke, {kWindow, 7});
    ScriptedAnswers answers;
    answers.answersDuringWait = 1;
    answers.answerDuringWaitSerial = 5;
    EXPECT_EQ(places.awaitReusable({20, 0}, &answers), Wait::silent);
    EXPECT_EQ(answers.deadlines, (std::vector{stroke + kWaits.reuseAfter, stroke + kWaits.answerWait}));
  }
  {
    std::stop_source stop;
    stop.request_stop();
    const SpareKeyPlaces places = struckPlace(SteadyClock::now() + 1h, {});
    EXPECT_EQ(places.awaitReusable({20, 0}, nullptr, stop.get_token()), Wait::stopped);
  }
}

TEST(SpareKeyPlaces, ANewCharacterGoesToAFreePlaceElseOneFreeSoonestAndNeededAgainLast) {
  const auto now = SteadyClock::now();
  SpareKeyPlaces places(kWaits);
  ScriptedAnswers answers;
  answers.latest[kWindow] = 10;
  // 20/0 answered; 21/0 awaits an answer; 22/0 its client went silent; 23/0 answered too.
  const std::pair<SparePlace, ClientPing> held[] = {
      {{20, 0}, {kWindow, 9}}, {{21, 0}, {kWindow, 11}}, {{22, 0}, {kWindow, 12}}, {{23, 0}, {kWindow, 10}}};
  unsigned long keysym = 0x1003042;
  for (const auto& [place, ping] : held) {
    places.give(place, keysym++, SpareKey{});
    places.noteStroke(place, place.keycode == 22 ? now - 30s : now, ping);
  }
  const std::vector<SparePlace> candidates{{20, 0}, {21, 0}, {22, 0}, {23, 0}, {20, 1}, {21, 1}};
  std::map<unsigned long, std::size_t> nextUse{{0x1003042, 50}, {0x1003045, 80}};
  const auto neededAgainAt = [&](unsigned long k) { return nextUse.contains(k) ? nextUse[k] : 10; };

  // The second level of a taken key is free: it comes first.
  EXPECT_EQ(places.placeFor(candidates, {}, neededAgainAt, now, &answers), (SparePlace{20, 1}));
  // Without free places: of the answered ones, the one needed again last.
  const std::vector<SparePlace> taken{{20, 0}, {21, 0}, {22, 0}, {23, 0}};
  EXPECT_EQ(places.placeFor(taken, {}, neededAgainAt, now, &answers), (SparePlace{23, 0}));
  EXPECT_EQ(places.placeFor(taken, {{23, 0}}, neededAgainAt, now, &answers), (SparePlace{20, 0}));
  // Then one whose answer is due, before one whose client went silent.
  EXPECT_EQ(places.placeFor(taken, {{20, 0}, {23, 0}}, neededAgainAt, now, &answers), (SparePlace{21, 0}));
  EXPECT_EQ(places.placeFor(taken, {{20, 0}, {21, 0}, {23, 0}}, neededAgainAt, now, &answers), (SparePlace{22, 0}));
  EXPECT_FALSE(places.placeFor(taken, {taken.begin(), taken.end()}, neededAgainAt, now, &answers).has_value());

  // An answer is awaited while 21/0's is due; not once it came.
  EXPECT_TRUE(places.answerAwaited(now, &answers));
  answers.latest[kWindow] = 11;
  EXPECT_FALSE(places.answerAwaited(now, &answers));
}

}  // namespace
}  // namespace qmz
