#include <gtest/gtest.h>

#include "protocol/MACAddress.hpp"
#include "protocol/SessionProof.hpp"

namespace qmz {
namespace {

TEST(SessionProof, FiveLinesWithLowerCaseChallengeIdAndNoFinalLineFeed) {
  auto challengeID = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(SessionProof::message("d", "t", challengeID, "c"),
            "QMZ_SESSION_OPEN_V1\nd\nt\ne621e1f8-c36c-495a-93fc-0c247a3e6e5f\nc");
  EXPECT_EQ(SessionProof::label.size(), 19u);
}

TEST(SessionProof, TextsAreTakenExactlyAsGiven) {
  auto challengeID = *Uuid::parse("00000000-0000-0000-0000-0000000000AB");
  // Blanks, empty texts and non-ASCII survive; nothing is trimmed or joined
  // with carriage returns.
  std::string message = SessionProof::message(" Dév ", "", challengeID, "YWJj+/==\n");
  EXPECT_EQ(message, "QMZ_SESSION_OPEN_V1\n Dév \n\n00000000-0000-0000-0000-0000000000ab\nYWJj+/==\n");
  EXPECT_EQ(message.find('\r'), std::string::npos);
}

TEST(MACAddress, NormalisesTheUsualForms) {
  struct Case {
    std::optional<std::string> input;
    std::optional<std::string> expected;
  };
  const std::string canonical = "a1:b2:c3:d4:e5:f6";
  const Case cases[] = {
      {" A1-B2-C3-D4-E5-F6\n", canonical},
      {" a1:b2:c3:d4:e5:f6\n", canonical},
      {" a1b2.c3d4.e5f6\n", canonical},
      {"A1B2C3D4E5F6", canonical},
      {"a1 b2 c3 d4 e5 f6", canonical},
      {"\u3000a1:b2:c3:d4:e5:f6\u3000", canonical},  // Unicode blanks around
      {"a1:b2:c3:d4:e5:f6 [xyz]", canonical},        // letters after f are dropped
      // A digit carrying a combining mark is refused, even where dropping it
      // would leave twelve digits; a mark after a separator is just dropped.
      {"a1:b2:c3:d4:e5:f6\u0301", std::nullopt},
      {"a1:b2:c3:d4:e5:f6:a\u20dd", std::nullopt},
      {"a1:b2:c3:d4:e5:f\u0308", std::nullopt},
      {"a1:\u0301b2:c3:d4:e5:f6", canonical},
      {"1:2:3:4:5:6", std::nullopt},                 // six digits only
      {"a1b2c3d4e5f6a", std::nullopt},               // thirteen digits
      {"", std::nullopt},
      {"\n", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> input;
    if (c.input) input = *c.input;
    EXPECT_EQ(MACAddress::normalize(input), c.expected) << c.input.value_or("<absent>");
  }
}

}  // namespace
}  // namespace qmz
