/*
 * Tests that check how SemanticVersion::parse accepts or rejects version text, how parsed versions
 * order, compare and hash, and how UpdateChecker::evaluate decides whether a manifest's latest
 * release is offered. The parse and evaluate checks are tables: each row is run through the code
 * and its result compared with the expected one. A nullopt expectation means the text is rejected,
 * or that nothing is offered. Each evaluate case builds an UpdateManifest whose named latest
 * version has a matching Release entry, which may carry a minimum system version.
 */
#include "updater/SemanticVersion.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "updater/UpdateChecker.hpp"

namespace qmz {
namespace {

using namespace std::chrono;

// A single lowercase 'v' or '+' prefix and stray dots are tolerated, and a trailing '-' gives an
// empty tag. An uppercase 'V', a doubled prefix, surrounding spaces, hex digits and a major one
// past INT64_MAX are rejected.
TEST(SemanticVersionTest, ParsesTheOddCases) {
  struct Case {
    const char* text;
    std::optional<SemanticVersion> expected;
  };
  const Case cases[] = {
      {"1.2.3", SemanticVersion(1, 2, 3)},
      {"v1.2.3", SemanticVersion(1, 2, 3)},
      {"+1.2.3", SemanticVersion(1, 2, 3)},
      {"1..2.3", SemanticVersion(1, 2, 3)},
      {".1.2.3", SemanticVersion(1, 2, 3)},
      {"1.2.3.", SemanticVersion(1, 2, 3)},
      {"1.2.3-", SemanticVersion(1, 2, 3, "")},
      {"1.2.3-beta-2", SemanticVersion(1, 2, 3, "beta-2")},
      {"1.5.0-beta.1", SemanticVersion(1, 5, 0, "beta.1")},
      {"9223372036854775807.0.0", SemanticVersion(INT64_MAX, 0, 0)},
      {"V1.2.3", std::nullopt},
      {"vv1.2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"-1.2.3", std::nullopt},
      // Build metadata is read and dropped; only well-formed metadata is.
      {"1.2.3+build", SemanticVersion(1, 2, 3)},
      {"2.0.0+local", SemanticVersion(2, 0, 0)},
      {"1.2.3-beta.1+exp.sha.5114f85", SemanticVersion(1, 2, 3, "beta.1")},
      {"1.2.3+build-7", SemanticVersion(1, 2, 3)},
      {"1.2.+3+b", SemanticVersion(1, 2, 3)},
      {"1.2.3+", std::nullopt},
      {"1.2.3+a..b", std::nullopt},
      {"1.2.3+a+b", std::nullopt},
      {"1.2.3+a_b", std::nullopt},
      {"1.2+3.4", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.+.3", std::nullopt},
      {"1.++2.3", std::nullopt},
      {"1.2.0x3", std::nullopt},
      {"9223372036854775808.0.0", std::nullopt},
      {"", std::nullopt},
      {"dev", std::nullopt},
  };
  for (const Case& c : cases) {
    // Streaming the text names the failing row in the message.
    EXPECT_EQ(SemanticVersion::parse(c.text), c.expected) << c.text;
  }
  // The prefix leaves no trace: both parses give equal values.
  EXPECT_EQ(SemanticVersion::parse("v1.2.3"), SemanticVersion::parse("1.2.3"));
}

TEST(SemanticVersionTest, EmptyTagIsPresentAndSortsBeforeTheRelease) {
  auto tagged = *SemanticVersion::parse("1.2.3-");
  auto plain = *SemanticVersion::parse("1.2.3");
  EXPECT_NE(tagged, plain);
  EXPECT_LT(tagged, plain);
  // The empty tag must differ from no tag in hash as well as in equality, while "v1.2.3" and
  // "1.2.3" fall into one set entry.
  EXPECT_NE(std::hash<SemanticVersion>{}(tagged), std::hash<SemanticVersion>{}(plain));
  std::unordered_set<SemanticVersion> set{plain, *SemanticVersion::parse("v1.2.3")};
  EXPECT_EQ(set.size(), 1u);
}

TEST(SemanticVersionTest, OrdersNumbersThenTagsAsText) {
  // Tags compare as plain text, not as dot-separated numbers, so "beta.10" sorts before "beta.2"
  // and uppercase "RC1" before "alpha". The numeric fields compare as numbers, so 1.9.0 sorts
  // before 1.10.0.
  const char* ascending[] = {"1.0.0-RC1", "1.0.0-alpha", "1.0.0-beta", "1.0.0-beta.10",
                             "1.0.0-beta.2", "1.0.0",     "1.9.0",      "1.10.0",
                             "2.0.0-0",    "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = *SemanticVersion::parse(ascending[i]);
    auto b = *SemanticVersion::parse(ascending[i + 1]);
    EXPECT_TRUE(a < b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_FALSE(b < a) << ascending[i + 1] << " < " << ascending[i];
    // <=, >= and > must agree with < for each adjacent pair.
    EXPECT_TRUE(a <= b && b >= a && b > a);
  }
  auto same = *SemanticVersion::parse("1.2.3-x");
  EXPECT_FALSE(same < same);
  EXPECT_TRUE(same <= same && same >= same);
  // Canonically equal tags (composed and decomposed é) are equal in order.
  auto composed = *SemanticVersion::parse("1.0.0-\xC3\xA9");
  auto decomposed = *SemanticVersion::parse("1.0.0-e\xCC\x81");
  EXPECT_FALSE(composed < decomposed);
  EXPECT_FALSE(decomposed < composed);
}

// Only the version and the optional minimum system version vary between releases; the other fields
// are the same for every release.
UpdateManifest::Release makeRelease(std::string version,
                                    std::optional<std::string> minimum = std::nullopt) {
  return {std::move(version), "https://x.test/Host.dmg", "00", Date{}, std::move(minimum),
          std::nullopt};
}

TEST(UpdateCheckerTest, EvaluateTable) {
  struct Case {
    const char* running;
    const char* latest;
    std::optional<std::string> minimum;
    std::optional<SystemVersion> system;
    bool offered;
  };
  const SystemVersion system{14, 5, 0};
  // Rows cover these cases. A newer latest is offered, even a prerelease; an equal or older one is
  // not. When either text does not parse, any difference is offered. A three-part minimum above
  // 14.5.0 blocks the offer, and an unknown system version skips that check.
  const Case cases[] = {
      {"1.2.3", "1.2.3", {}, system, false},
      {"1.2.3", "1.2.4-beta", {}, system, true},
      {"1.2.4-beta", "1.2.4", {}, system, true},
      {"1.3.0", "1.2.0", {}, system, false},
      {"v1.2.3", "1.2.3", {}, system, false},
      {"dev", "1.0.0", {}, system, true},
      {"1.0.0", "1.0", {}, system, true},   // not parsable: any different text
      {"1.0", "1.0", {}, system, false},
      {"1.2.0", "1.3.0", "26.0.0", system, false},
      {"1.2.0", "1.3.0", "14.5.0", system, true},
      {"1.2.0", "1.3.0", "14.5.1", system, false},
      {"1.2.0", "1.3.0", "14.0", system, true},   // two-part minimum: no gate
      {"1.2.0", "1.3.0", "26.0.0", std::nullopt, true},
      {"dev", "1.3.0", "26.0.0", system, false},   // the gate comes before the fallback
      {"2.0.0+local", "2.0.0", {}, system, false},  // build metadata plays no part
      {"2.0.0+local", "2.0.1", {}, system, true},
  };
  UpdateChecker checker;
  for (const Case& c : cases) {
    // The older 0.9.0 entry comes first, so the matching release must be found by its version, not
    // by its position, and the offer must equal versions[1].
    UpdateManifest manifest{1, c.latest, {makeRelease("0.9.0"), makeRelease(c.latest, c.minimum)}};
    auto offered = checker.evaluate(c.running, manifest, c.system);
    EXPECT_EQ(offered.has_value(), c.offered)
        << c.running << " -> " << c.latest << " min " << c.minimum.value_or("-");
    if (offered) {
      EXPECT_EQ(*offered, manifest.versions[1]);
    }
  }
}

TEST(UpdateCheckerTest, NothingWithoutAMatchingLatestEntry) {
  // No entry carries the named latest version 2.0.0, so nothing is offered even though 2.0.0 is
  // newer than 1.0.0.
  UpdateManifest manifest{1, "2.0.0", {makeRelease("1.5.0")}};
  EXPECT_FALSE(UpdateChecker().evaluate("1.0.0", manifest, std::nullopt));
}

TEST(UpdateCheckerTest, SystemVersionIsTheCLibrarys) {
  auto version = currentSystemVersion();
  ASSERT_TRUE(version);
  // Only a loose lower bound is checked, since the running system's version is not fixed.
  EXPECT_GE(version->major, 2);
}

}  // namespace
}  // namespace qmz
