// The keeper of the spare-key places, without X: a place takes another
// character only once every client sent a stroke of it has read it.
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
  bool read(const ClientPing& ping) override {
    auto it = latest.find(ping.window);
    return ping.window != 0 && it != latest.end() && it->second >= ping.serial;
  }
  void await(const ClientPing& ping, SteadyClock::time_point deadline, const std::stop_token&) override {
    deadlines.push_back(deadline);
    if (answersDuringWait > 0) {
      --answersDuringWait;
      latest[ping.window] = std::max(latest[ping.window], answerDuringWaitSerial);
    }
  }
  bool hasFocus(unsigned long window) override { return window == focus; }

  std::map<unsigned long, std::uint32_t> latest;  // window → latest serial answered
  int answersDuringWait = 0;
  std::uint32_t answerDuringWaitSerial = 0;
  std::vector<SteadyClock::time_point> deadlines;
  unsigned long focus = 0x400006;
};

constexpr unsigned long kWindow = 0x400006;  // the client a text goes to
constexpr unsigned long kOther = 0x600010;   // another client
constexpr SpareKeyPlaces::Waits kWaits{.answerWait = 20000ms, .focusCheck = 250ms};

/// One place holding a character, struck at `stroke` with `ping` after it.
SpareKeyPlaces struckPlace(SteadyClock::time_point stroke, ClientPing ping) {
  SpareKeyPlaces places(kWaits);
  places.give({20, 0}, 0x1003042, SpareKey{});
  places.noteStroke({20, 0}, stroke, ping);
  return places;
}

TEST(SpareKeyPlaces, APlaceWaitsForItsOwnClientAndIsHeldForOthersUntilTheClientThatWasSentItHasReadIt) {
  const auto stroke = SteadyClock::now() - 1h;  // waits measured from here
  const struct {
    const char* name;
    ClientPing ping;
    std::map<unsigned long, std::uint32_t> answeredBefore;
    SteadyClock::duration since;  // from the stroke to "now"
    Tier forItsClient;            // a text to the client the place was typed to
    Tier forAnother;              // a text to another client
  } cases[] = {
      // A client that cannot say is never proven to have read, however long ago.
      {"cannot say, early", {}, {}, 500ms, Tier::held, Tier::held},
      {"cannot say, an hour later", {}, {}, 1h, Tier::held, Tier::held},
      // A client stopped or busy at its first text has answered nothing yet.
      {"never answered, early", {kWindow, 7}, {}, 500ms, Tier::answerPending, Tier::held},
      {"never answered, silent for long", {kWindow, 7}, {}, 21s, Tier::silent, Tier::held},
      {"answered before, its answer due", {kWindow, 7}, {{kWindow, 6}}, 6s, Tier::answerPending, Tier::held},
      {"answered before, silent an hour", {kWindow, 7}, {{kWindow, 6}}, 1h, Tier::silent, Tier::held},
      {"answered (or its window is gone)", {kWindow, 7}, {{kWindow, 7}}, 10ms, Tier::now, Tier::now},
      {"another window answered", {kWindow, 7}, {{kWindow + 1, 9}}, 500ms, Tier::answerPending, Tier::held},
  };
  for (const auto& c : cases) {
    const SpareKeyPlaces places = struckPlace(stroke, c.ping);
    ScriptedAnswers answers;
    answers.latest = c.answeredBefore;
    EXPECT_EQ(places.tier({20, 0}, kWindow, stroke + c.since, &answers), c.forItsClient) << c.name;
    EXPECT_EQ(places.tier({20, 0}, kOther, stroke + c.since, &answers), c.forAnother) << c.name;
    // A text to a client that cannot say sees it as any other client does.
    EXPECT_EQ(places.tier({20, 0}, 0, stroke + c.since, &answers), c.forAnother) << c.name;
  }
  // Without a ping connection nothing proves a read.
  EXPECT_EQ(struckPlace(stroke, {kWindow, 7}).tier({20, 0}, kWindow, stroke + 1h, nullptr), Tier::held);
  // A free place, and one never struck, take a character at once.
  EXPECT_EQ(struckPlace(stroke, {}).tier({21, 0}, kWindow, stroke, nullptr), Tier::now);
}

TEST(SpareKeyPlaces, APlaceTypedToTwoClientsIsFreeOnlyOnceBothHaveReadIt) {
  const auto stroke = SteadyClock::now() - 1h;
  SpareKeyPlaces places(kWaits);
  places.give({20, 0}, 0x1003042, SpareKey{});
  // The same character typed to a client that then stopped, and to another.
  places.noteStroke({20, 0}, stroke, {kOther, 3});
  places.noteStroke({20, 0}, stroke + 2s, {kWindow, 8});
  ScriptedAnswers answers;
  answers.latest = {{kOther, 2}, {kWindow, 8}};
  const auto now = stroke + 3s;
  // The client typed to last has read it; the first has not.
  EXPECT_EQ(places.tier({20, 0}, kWindow, now, &answers), Tier::held);
  EXPECT_EQ(places.awaitReusable({20, 0}, kWindow, &answers), Wait::held);
  EXPECT_TRUE(answers.deadlines.empty()) << "another client's answer is not waited for";
  EXPECT_EQ(places.settledKeys(now, &answers), std::vector<int>{});
  // A later stroke to the same client replaces its earlier one.
  places.noteStroke({20, 0}, stroke + 2500ms, {kWindow, 9});
  EXPECT_EQ(places.key(20)->strokes[0].size(), 2u);
  answers.latest[kWindow] = 9;
  answers.latest[kOther] = 3;
  EXPECT_EQ(places.tier({20, 0}, kWindow, now, &answers), Tier::now);
  EXPECT_EQ(places.settledKeys(now, &answers), std::vector<int>{20});
  // A new character starts with no strokes.
  places.give({20, 0}, 0x1003043, SpareKey{});
  EXPECT_TRUE(places.key(20)->strokes[0].empty());
}

TEST(SpareKeyPlaces, AWaitEndsByWhatTheClientAnswered) {
  const auto stroke = SteadyClock::now() - 1h;
  {
    // Known to answer and silent until the long wait ran out: never ready.
    const SpareKeyPlaces places = struckPlace(stroke, {kWindow, 7});
    ScriptedAnswers answers;
    answers.latest[kWindow] = 6;
    EXPECT_EQ(places.awaitReusable({20, 0}, kWindow, &answers), Wait::silent);
    EXPECT_EQ(answers.deadlines, std::vector{stroke + kWaits.answerWait});
    // The same for a text's last strokes: the text is not read.
    answers.deadlines.clear();
    EXPECT_EQ(places.awaitRead({kWindow, 7}, stroke, &answers), Wait::silent);
    EXPECT_EQ(answers.deadlines, std::vector{stroke + kWaits.answerWait});
  }
  {
    // Known to answer, and it does.
    const SpareKeyPlaces places = struckPlace(stroke, {kWindow, 7});
    ScriptedAnswers answers;
    answers.latest[kWindow] = 6;
    answers.answersDuringWait = 1;
    answers.answerDuringWaitSerial = 7;
    EXPECT_EQ(places.awaitReusable({20, 0}, kWindow, &answers), Wait::ready);
    EXPECT_EQ(places.awaitRead({kWindow, 7}, stroke, &answers), Wait::ready);
  }
  {
    // Known to answer, its answer due, and the focus went to another window:
    // not waited for any more, looked at within the focus check.
    const auto recent = SteadyClock::now();
    const SpareKeyPlaces places = struckPlace(recent, {kWindow, 7});
    ScriptedAnswers answers;
    answers.latest[kWindow] = 6;
    answers.focus = kOther;
    EXPECT_EQ(places.awaitReusable({20, 0}, kWindow, &answers), Wait::left);
    ASSERT_EQ(answers.deadlines.size(), 1u);
    EXPECT_LE(answers.deadlines.front(), SteadyClock::now() + kWaits.focusCheck);
    EXPECT_EQ(places.awaitRead({kWindow, 7}, recent, &answers), Wait::left);
  }
  {
    // Never answered (stopped as its first text began): waited for as long
    // as one that answered before, never given a fixed time.
    const SpareKeyPlaces places = struckPlace(stroke, {kWindow, 7});
    ScriptedAnswers answers;
    EXPECT_EQ(places.awaitReusable({20, 0}, kWindow, &answers), Wait::silent);
    EXPECT_EQ(answers.deadlines, std::vector{stroke + kWaits.answerWait});
    // A text to another client leaves the place to it, without a wait.
    ScriptedAnswers other;
    EXPECT_EQ(places.awaitReusable({20, 0}, kOther, &other), Wait::held);
    EXPECT_TRUE(other.deadlines.empty());
  }
  {
    // A client that cannot say: its place is never reused while typing goes
    // on, and its text counts as typed once its keys were sent.
    const SpareKeyPlaces places = struckPlace(stroke, {});
    ScriptedAnswers answers;
    EXPECT_EQ(places.awaitReusable({20, 0}, 0, &answers), Wait::held);
    EXPECT_EQ(SpareKeyPlaces(kWaits).awaitRead({}, stroke, &answers), Wait::ready);
    EXPECT_TRUE(answers.deadlines.empty());
  }
  {
    std::stop_source stop;
    stop.request_stop();
    const SpareKeyPlaces places = struckPlace(SteadyClock::now(), {kWindow, 7});
    ScriptedAnswers answers;
    EXPECT_EQ(places.awaitReusable({20, 0}, kWindow, &answers, stop.get_token()), Wait::stopped);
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
  const auto placeFor = [&](const std::vector<SparePlace>& among, const std::set<SparePlace>& taken,
                            unsigned long client = kWindow) {
    return places.placeFor(among, taken, neededAgainAt, client, now, &answers);
  };

  // The second level of a taken key is free: it comes first.
  EXPECT_EQ(placeFor(candidates, {}), (SparePlace{20, 1}));
  // Without free places: of the answered ones, the one needed again last.
  const std::vector<SparePlace> taken{{20, 0}, {21, 0}, {22, 0}, {23, 0}};
  EXPECT_EQ(placeFor(taken, {}), (SparePlace{23, 0}));
  EXPECT_EQ(placeFor(taken, {{23, 0}}), (SparePlace{20, 0}));
  // Then one whose answer is due, before one whose client went silent.
  EXPECT_EQ(placeFor(taken, {{20, 0}, {23, 0}}), (SparePlace{21, 0}));
  EXPECT_EQ(placeFor(taken, {{20, 0}, {21, 0}, {23, 0}}), (SparePlace{22, 0}));
  EXPECT_FALSE(placeFor(taken, {taken.begin(), taken.end()}).has_value());
  // A text to another client never takes the places this one has not read.
  EXPECT_FALSE(placeFor(taken, {{20, 0}, {23, 0}}, kOther).has_value());
  EXPECT_FALSE(placeFor(taken, {{20, 0}, {23, 0}}, 0).has_value());

  // The places this client has not read: the one due and the silent one.
  EXPECT_EQ(places.unreadBy(kWindow, now, &answers), (std::set<SparePlace>{{21, 0}, {22, 0}}));
  EXPECT_TRUE(places.unreadBy(kOther, now, &answers).empty());
  EXPECT_TRUE(places.unreadBy(0, now, &answers).empty());
  // They stay when the keys are put back, however long it is silent, and
  // the poster's going waits for the answer to a ping after them.
  EXPECT_EQ(places.settledKeys(now + 1h, &answers), (std::vector<int>{20, 23}));
  const auto awaited = places.awaitedPing(now + 1h, &answers);
  ASSERT_TRUE(awaited.has_value());
  EXPECT_EQ(awaited->window, kWindow);
  EXPECT_TRUE(awaited->serial == 11 || awaited->serial == 12) << awaited->serial;
  answers.latest[kWindow] = 11;
  EXPECT_EQ(places.awaitedPing(now, &answers).value_or(ClientPing{}).serial, 12u);
  answers.latest[kWindow] = 12;
  EXPECT_EQ(places.settledKeys(now + 1h, &answers), (std::vector<int>{20, 21, 22, 23}));
  EXPECT_FALSE(places.awaitedPing(now, &answers).has_value());
  // A client that cannot say holds its key while typing goes on, counted
  // in its share, and no key once typing is idle.
  places.give({24, 0}, 0x1003050, SpareKey{});
  places.noteStroke({24, 0}, now, {});
  EXPECT_EQ(places.unreadBy(0, now, &answers), (std::set<SparePlace>{{24, 0}}));
  EXPECT_FALSE(placeFor({{24, 0}}, {}, kWindow).has_value());
  EXPECT_FALSE(placeFor({{24, 0}}, {}, 0).has_value());
  EXPECT_EQ(places.settledKeys(now, &answers), (std::vector<int>{20, 21, 22, 23, 24}));
  EXPECT_FALSE(places.awaitedPing(now, &answers).has_value()) << "a client that cannot say is waited for";
}

TEST(SpareKeyPlaces, OneClientHoldsNoMoreThanItsShareOfUnreadPlaces) {
  const auto now = SteadyClock::now();
  // 32 keys: 64 places, of which 4 are kept for the others.
  std::vector<SparePlace> all;
  for (int level : {0, 1}) {
    for (int keycode = 20; keycode < 52; ++keycode) all.push_back({keycode, level});
  }
  EXPECT_EQ(SpareKeyPlaces::reserved(all.size()), 4u);
  EXPECT_EQ(SpareKeyPlaces::reserved(38), 2u);
  EXPECT_EQ(SpareKeyPlaces::reserved(8), 2u);
  EXPECT_EQ(SpareKeyPlaces::reserved(4), 0u);

  SpareKeyPlaces places(kWaits);
  ScriptedAnswers answers;
  answers.latest = {{kOther, 1}, {kWindow, 1}};
  const auto neededAgainAt = [](unsigned long) { return std::size_t{100}; };
  // A stopped client was typed 60 characters: it holds its share, not read.
  unsigned long keysym = 0x1003042;
  for (std::size_t i = 0; i < 60; ++i) {
    places.give(all[i], keysym++, SpareKey{});
    places.noteStroke(all[i], now, {kOther, 2});
  }
  // Its own text may take no more free places: it reuses its own, once it reads them.
  const auto forStopped = places.placeFor(all, {}, neededAgainAt, kOther, now, &answers);
  ASSERT_TRUE(forStopped.has_value());
  EXPECT_EQ(places.tier(*forStopped, kOther, now, &answers), Tier::answerPending);
  // Another client gets the 4 places left, one after the other.
  std::set<SparePlace> run;
  for (int i = 0; i < 4; ++i) {
    const auto place = places.placeFor(all, run, neededAgainAt, kWindow, now, &answers);
    ASSERT_TRUE(place.has_value()) << i;
    EXPECT_EQ(places.holder(*place), 0u) << i;
    run.insert(*place);
  }
  EXPECT_FALSE(places.placeFor(all, run, neededAgainAt, kWindow, now, &answers).has_value());
  // Once the stopped client reads, everything is free again.
  answers.latest[kOther] = 2;
  EXPECT_TRUE(places.placeFor(all, run, neededAgainAt, kWindow, now, &answers).has_value());
}

TEST(SpareKeyPlaces, AShortcutKeyIsNeverOneAnotherClientHasNotRead) {
  const auto now = SteadyClock::now();
  SpareKeyPlaces places(kWaits);
  ScriptedAnswers answers;
  answers.latest = {{kOther, 1}};
  places.give({20, 0}, 0x1003042, SpareKey{});
  places.noteStroke({20, 0}, now, {kOther, 2});
  places.give({21, 0}, 0x1003043, SpareKey{});
  places.give({21, 1}, 0x1003044, SpareKey{});
  places.noteStroke({21, 1}, now, {kOther, 2});  // its second level only
  EXPECT_EQ(places.keyFor({20, 21, 22}, kWindow, now, &answers), 22);
  EXPECT_FALSE(places.keyFor({20, 21}, kWindow, now, &answers).has_value());
  EXPECT_EQ(places.keyFor({20, 21}, kOther, now, &answers), 20);
}

}  // namespace
}  // namespace qmz
