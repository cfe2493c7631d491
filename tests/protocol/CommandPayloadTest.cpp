/*
 * Tests CommandPayload's checking constructor, which validates the arguments for each command kind
 * and stores a canonical rendering of them in args(). check() turns the constructor's outcome into
 * a string, so table cases can compare the exact error text. The tests pin the order of argument
 * checks, number parsing for coordinates and integers, grapheme-based text length, locale
 * independence of coordinate formatting, which defaults are added or dropped, and that canonical
 * arguments validate again unchanged.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "protocol/CommandPayload.hpp"

namespace qmz {
namespace {

/// The description of the error the checking constructor reports, or "ok".
std::string check(CommandKind kind, const CommandArgs& args) {
  // Only CommandPayloadError is caught. Any other exception escapes and fails the calling test.
  try {
    CommandPayload payload(kind, args);
    return "ok";
  } catch (const CommandPayloadError& e) {
    return e.description();
  }
}

TEST(CommandPayload, ChecksRunInOrderAndReportTheFirstFailure) {
  using K = CommandKind;
  struct Case {
    CommandKind kind;
    CommandArgs args;
    const char* expected;
  };
  // Every required argument's presence is checked before any value. With x=abc and y missing, y is
  // reported; x's bad value surfaces only once both are present. Button and mode values are
  // case-sensitive. An empty combo is accepted, but empty text counts as missing. aiTextSubmit
  // accepts any mode, and an unrecognised key such as Button is ignored.
  const Case cases[] = {
      {K::pointerMove, {}, "Missing required argument: x"},
      {K::pointerMove, {{"x", "1"}}, "Missing required argument: y"},
      {K::pointerMove, {{"x", "abc"}}, "Missing required argument: y"},
      {K::pointerMove, {{"x", "abc"}, {"y", "zz"}}, "Invalid value for argument 'x': abc"},
      {K::pointerClick, {{"x", "10"}, {"y", "20"}, {"button", "middle"}},
       "Invalid value for argument 'button': middle"},
      {K::pointerClick, {{"x", "10"}, {"y", "20"}, {"button", "Right"}},
       "Invalid value for argument 'button': Right"},
      {K::pointerDrag, {{"x", "10"}, {"y", "nan"}}, "Invalid value for argument 'y': nan"},
      {K::scroll, {}, "Missing required argument: dy"},
      {K::scroll2D, {{"dy", "1"}}, "Missing required argument: dx"},
      {K::scroll2D, {{"dx", "a"}}, "Missing required argument: dy"},
      {K::scroll2D, {{"dx", "a"}, {"dy", "b"}}, "Invalid value for argument 'dx': a"},
      {K::shortcut, {}, "Missing required argument: combo"},
      {K::shortcut, {{"combo", ""}}, "ok"},
      {K::textSubmit, {{"text", ""}}, "Missing required argument: text"},
      {K::textSubmit, {{"text", "hi"}, {"mode", "type"}}, "Invalid value for argument 'mode': type"},
      {K::aiTextSubmit, {{"text", "hi"}, {"mode", "type"}}, "ok"},
      {K::aiTextSubmit, {{"mode", "key"}}, "Missing required argument: text"},
      {K::pointerMove, {{"x", "1"}, {"y", "2"}, {"Button", "middle"}}, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.kind, c.args), c.expected) << rawValue(c.kind);
  }
}

TEST(CommandPayload, CoordinatesUseCStrtodSyntaxAndMustBeFinite) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // Exponents, signs, a bare leading or trailing point and hex all parse. The whole text must be
  // consumed and leading whitespace is refused. Infinities, NaN and overflow such as 1e400 fail as
  // non-finite.
  const Case cases[] = {
      {"1e3", 1000}, {"+5", 5},       {".5", 0.5},     {"5.", 5},         {"0x10", 16},
      {"-2.5", -2.5}, {" 5", {}},     {"5 ", {}},      {"1,5", {}},       {"inf", {}},
      {"nan", {}},   {"1e400", {}},   {"", {}},        {"\t5", {}},       {"-infinity", {}},
  };
  for (const auto& c : cases) {
    CommandArgs args{{"x", c.text}, {"y", "0"}};
    if (c.value) {
      CommandPayload payload(CommandKind::pointerMove, args);
      EXPECT_DOUBLE_EQ(payload.get<CommandPayload::PointerMove>()->x, *c.value) << c.text;
    } else {
      EXPECT_EQ(check(CommandKind::pointerMove, args),
                std::string("Invalid value for argument 'x': ") + c.text);
    }
  }
}

TEST(CommandPayload, IntegersAreSignedDecimalWithin64Bits) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // Integers are an optional single sign and decimal digits only: no fraction, hex or spaces. Both
  // int64 extremes parse, while one past the maximum is rejected instead of wrapping.
  const Case cases[] = {
      {"-3", -3}, {"+3", 3}, {"-9223372036854775808", INT64_MIN}, {"9223372036854775807", INT64_MAX},
      {"3.0", {}}, {" 3", {}}, {"-", {}}, {"9223372036854775808", {}}, {"", {}}, {"+-3", {}},
      {"0x10", {}}, {"3 ", {}},
  };
  for (const auto& c : cases) {
    CommandArgs args{{"dy", c.text}};
    if (c.value) {
      CommandPayload payload(CommandKind::scroll, args);
      EXPECT_EQ(payload.get<CommandPayload::Scroll>()->dy, *c.value) << c.text;
    } else {
      EXPECT_EQ(check(CommandKind::scroll, args), std::string("Invalid value for argument 'dy': ") + c.text);
    }
  }
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string text;
  text.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

TEST(CommandPayload, TextLengthCountsUserPerceivedCharacters) {
  const std::size_t limit = CommandPayload::textSubmitMaxLength;
  // A \r\n pair counts as one grapheme, so these four bytes count as two.
  EXPECT_EQ(graphemeCount("\r\n\r\n"), 2u);
  EXPECT_EQ(graphemeCount("\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5"), 1u);  // one flag
  EXPECT_EQ(graphemeCount("e\xCC\x81"), 1u);                          // e + combining acute

  // The limit is inclusive: exactly limit characters pass and one more fails, with the count and
  // limit in the message. Because \r\n pairs and flags count once each, text of 200,000 or 800,000
  // bytes still passes.
  EXPECT_EQ(check(CommandKind::textSubmit, {{"text", repeat("a", limit)}}), "ok");
  EXPECT_EQ(check(CommandKind::textSubmit, {{"text", repeat("a", limit + 1)}}),
            "Invalid value for argument 'text': length 100001 exceeds limit 100000");
  EXPECT_EQ(check(CommandKind::textSubmit, {{"text", repeat("\r\n", limit)}}), "ok");
  EXPECT_EQ(check(CommandKind::aiTextSubmit,
                  {{"text", repeat("\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5", limit)}}),
            "ok");
}

TEST(CommandPayload, DecimalCommaLocaleDoesNotLeakIntoTheWireForm) {
  // The previous name is copied into a string because the pointer setlocale returns may be
  // overwritten by the next call.
  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  // Skips unless the switch succeeds and the locale really uses a comma as its decimal point.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr ||
      std::localeconv()->decimal_point != std::string(",")) {
    std::setlocale(LC_NUMERIC, previous.c_str());
    GTEST_SKIP() << "the de_DE.UTF-8 locale is not generated here (scripts/install-deps generates it)";
  }
  // Coordinates get two decimals and a point whatever the C locale says. -0.001 keeps its sign as
  // -0.00, and a comma in input is still rejected.
  EXPECT_EQ(formatCoordinate(12.3456), "12.35");
  EXPECT_EQ(formatCoordinate(7), "7.00");
  EXPECT_EQ(formatCoordinate(-0.001), "-0.00");
  EXPECT_EQ(CommandPayload(CommandKind::pointerMove, {{"x", "1.5"}, {"y", "2"}}).args(),
            (CommandArgs{{"x", "1.50"}, {"y", "2.00"}}));
  EXPECT_THROW(CommandPayload(CommandKind::pointerMove, {{"x", "1,5"}, {"y", "2"}}), CommandPayloadError);
  // EXPECT failures do not return early, so this restore runs even when a check above fails.
  std::setlocale(LC_NUMERIC, previous.c_str());
}

TEST(CommandPayload, CanonicalRenderingIsComplete) {
  // Canonical args add mode paste to textSubmit without trimming its text and drop button from
  // pointerMove. They add button left to pointerDown, strip a leading plus from integers and drop
  // mode from aiTextSubmit.
  EXPECT_EQ(CommandPayload(CommandKind::textSubmit, {{"text", " a "}}).args(),
            (CommandArgs{{"text", " a "}, {"mode", "paste"}}));
  EXPECT_EQ(CommandPayload(CommandKind::pointerMove, {{"x", "1"}, {"y", "2"}, {"button", "left"}}).args(),
            (CommandArgs{{"x", "1.00"}, {"y", "2.00"}}));
  EXPECT_EQ(CommandPayload(CommandKind::pointerDown, {{"x", "1"}, {"y", "2"}}).args().at("button"), "left");
  EXPECT_EQ(CommandPayload(CommandKind::scroll2D, {{"dx", "+4"}, {"dy", "-5"}}).args(),
            (CommandArgs{{"dx", "4"}, {"dy", "-5"}}));
  EXPECT_EQ(CommandPayload(CommandKind::aiTextSubmit, {{"text", "x"}, {"mode", "key"}}).args(),
            (CommandArgs{{"text", "x"}}));
}

TEST(CommandPayload, EveryKindsCanonicalArgumentsPassTheCheckAgain) {
  // samples.at throws for any kind missing from this map, so a CommandKind added without a sample
  // fails the test.
  const std::map<CommandKind, CommandArgs> samples{
      {CommandKind::pointerMove, {{"x", "1.234"}, {"y", "-5"}}},
      {CommandKind::pointerClick, {{"x", "1"}, {"y", "2"}, {"button", "right"}}},
      {CommandKind::pointerDoubleClick, {{"x", "1"}, {"y", "2"}}},
      {CommandKind::scroll, {{"dy", "3"}}},
      {CommandKind::scroll2D, {{"dx", "1"}, {"dy", "2"}}},
      {CommandKind::shortcut, {{"combo", "cmd+c"}}},
      {CommandKind::textSubmit, {{"text", "hello"}, {"mode", "key"}}},
      {CommandKind::aiTextSubmit, {{"text", "hello"}}},
      {CommandKind::pointerDown, {{"x", "1"}, {"y", "2"}}},
      {CommandKind::pointerUp, {{"x", "1"}, {"y", "2"}}},
      {CommandKind::pointerDrag, {{"x", "1"}, {"y", "2"}}},
  };
  for (CommandKind kind : allCases<CommandKind>()) {
    CommandPayload payload(kind, samples.at(kind));
    EXPECT_EQ(payload.kind(), kind);
    // Canonical args must be a fixed point: validating them a second time neither re-rounds nor
    // adds defaults.
    CommandPayload again(kind, payload.args());
    EXPECT_EQ(again.args(), payload.args()) << rawValue(kind);
  }
}

}  // namespace
}  // namespace qmz
