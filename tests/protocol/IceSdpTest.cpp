/*
 * Tests the ICE server defaults, the TURN server list built from environment variables, and two
 * SDP rewrites. TURN parsing reads QMZ_TURN_URL first. It splits it on '|', trims each piece and
 * drops empty ones; only if a url is left does it look up user and password, without trimming
 * them. The SDP tests pin, by exact output text, where a playout delay line and a video bandwidth
 * line are inserted, and which lines leave the text unchanged.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "protocol/IceServerRegistry.hpp"
#include "protocol/SDPMunging.hpp"

namespace qmz {
namespace {

using IceServerRegistry::TurnServer;
using Env = std::map<std::string, std::string>;

TEST(IceServerRegistry, DefaultsAreTwoStunServersOnTheExpectedPorts) {
  // Only the prefix and port of each default url are checked, not its host.
  ASSERT_EQ(IceServerRegistry::defaultStunURLs.size(), 2u);
  EXPECT_TRUE(IceServerRegistry::defaultStunURLs[0].starts_with("stun:"));
  EXPECT_TRUE(IceServerRegistry::defaultStunURLs[0].ends_with(":19302"));
  EXPECT_TRUE(IceServerRegistry::defaultStunURLs[1].starts_with("stun:"));
  EXPECT_TRUE(IceServerRegistry::defaultStunURLs[1].ends_with(":3478"));
  EXPECT_EQ(IceServerRegistry::candidatePoolSize, 4);
}

TEST(IceServerRegistry, TurnServerFromEnvironment) {
  struct Case {
    const char* name;
    Env env;
    std::vector<TurnServer> expected;
  };
  const std::nullopt_t none = std::nullopt;
  // Pieces are trimmed of spaces, tabs and Unicode space separators, but not of line breaks or a
  // zero width space, and inner blanks stay. All urls go into one server in their original order.
  // An empty user reads as absent, while a password keeps its padding.
  const Case cases[] = {
      {"unset url ignores credentials", {{"QMZ_TURN_USER", "u"}, {"QMZ_TURN_PASS", "p"}}, {}},
      {"empty url ignores credentials",
       {{"QMZ_TURN_URL", ""}, {"QMZ_TURN_USER", "u"}, {"QMZ_TURN_PASS", "p"}}, {}},
      {"two urls trimmed in order",
       {{"QMZ_TURN_URL", "  turn:a.example:3478 | \tturns:b.example:5349?transport=tcp  "},
        {"QMZ_TURN_USER", "u"},
        {"QMZ_TURN_PASS", "p"}},
       {{{"turn:a.example:3478", "turns:b.example:5349?transport=tcp"}, "u", "p"}}},
      {"only separators and blanks", {{"QMZ_TURN_URL", " | |\t|| \u3000 "}, {"QMZ_TURN_USER", "u"}}, {}},
      {"empty pieces dropped", {{"QMZ_TURN_URL", "|turn:a||turn:b|"}},
       {{{"turn:a", "turn:b"}, none, none}}},
      {"unicode space separators trimmed",
       {{"QMZ_TURN_URL", "\u00a0\u3000turn:a\u2009\u202f|\u205fturn:b\u1680"}},
       {{{"turn:a", "turn:b"}, none, none}}},
      {"inner blanks stay", {{"QMZ_TURN_URL", " turn:a b "}}, {{{"turn:a b"}, none, none}}},
      {"line breaks are not blanks",
       {{"QMZ_TURN_URL", "turn:a\n| \r\n |\nturn:b"}},
       {{{"turn:a\n", "\r\n", "\nturn:b"}, none, none}}},
      {"zero width space is not a separator", {{"QMZ_TURN_URL", "\u200bturn:a"}},
       {{{"\u200bturn:a"}, none, none}}},
      {"empty user is absent, padded credential kept",
       {{"QMZ_TURN_URL", "turn:a"}, {"QMZ_TURN_USER", ""}, {"QMZ_TURN_PASS", " p "}},
       {{{"turn:a"}, none, " p "}}},
      {"user with blanks kept", {{"QMZ_TURN_URL", "turn:a"}, {"QMZ_TURN_USER", " u\t"}},
       {{{"turn:a"}, " u\t", none}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IceServerRegistry::additionalTurnServers(c.env), c.expected) << c.name;
  }
}

// With no url the lookup is asked only for QMZ_TURN_URL, so credentials are never read when no
// server results.
TEST(IceServerRegistry, LookupIsNotAskedForCredentialsWithoutUrl) {
  std::vector<std::string> asked;
  auto servers = IceServerRegistry::additionalTurnServers(
      [&](std::string_view name) -> std::optional<std::string> {
        asked.emplace_back(name);
        return std::nullopt;
      });
  EXPECT_TRUE(servers.empty());
  EXPECT_EQ(asked, std::vector<std::string>{"QMZ_TURN_URL"});
}

// The process environment is read on each call: after the url is unset, the second call returns no
// servers.
TEST(IceServerRegistry, ProcessEnvironmentIsReadAtCallTime) {
  ::setenv("QMZ_TURN_URL", "turn:process.example", 1);
  ::setenv("QMZ_TURN_USER", "", 1);
  ::unsetenv("QMZ_TURN_PASS");
  auto servers = IceServerRegistry::additionalTurnServersFromProcess();
  ::unsetenv("QMZ_TURN_URL");
  ::unsetenv("QMZ_TURN_USER");
  ASSERT_EQ(servers.size(), 1u);
  // The empty QMZ_TURN_USER reads as absent here too, matching the map-based lookup.
  EXPECT_EQ(servers[0], (TurnServer{{"turn:process.example"}, std::nullopt, std::nullopt}));
  EXPECT_TRUE(IceServerRegistry::additionalTurnServersFromProcess().empty());
}

// Equality depends on url order and tells an empty user apart from an absent one.
TEST(IceServerRegistry, TurnServerEquality) {
  TurnServer a{{"turn:a", "turn:b"}, "u", std::nullopt};
  EXPECT_EQ(a, (TurnServer{{"turn:a", "turn:b"}, "u", std::nullopt}));
  EXPECT_NE(a, (TurnServer{{"turn:b", "turn:a"}, "u", std::nullopt}));
  EXPECT_NE(a, (TurnServer{{"turn:a", "turn:b"}, "u", ""}));
  EXPECT_NE(a, (TurnServer{{"turn:a", "turn:b"}, std::nullopt, std::nullopt}));
}

TEST(SDPMunging, InsertsPlayoutDelayAfterEachWholeMidZeroLine) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::string delay = "a=playout-delay:0 1";
  // The delay line goes right after each line that is exactly "a=mid:0" at a line start, matched
  // case-sensitively. It is preceded by "\r\n" and is followed by the original line ending. For
  // example, "a=mid:0\na=x" becomes "a=mid:0\r\na=playout-delay:0 1\na=x". At the end of the text
  // no ending follows.
  const Case cases[] = {
      {"no mid 0", "v=0\r\nm=audio 9 x\r\na=mid:audio\r\nm=video 9 x\r\na=mid:video\r\n",
       "v=0\r\nm=audio 9 x\r\na=mid:audio\r\nm=video 9 x\r\na=mid:video\r\n"},
      {"one occurrence", "m=video 9 x\r\na=mid:0\r\na=sendonly\r\n",
       "m=video 9 x\r\na=mid:0\r\n" + delay + "\r\na=sendonly\r\n"},
      {"two occurrences", "a=mid:0\r\nx\r\na=mid:0\r\n",
       "a=mid:0\r\n" + delay + "\r\nx\r\na=mid:0\r\n" + delay + "\r\n"},
      {"line feed endings", "m=video\na=mid:0\na=x\n", "m=video\na=mid:0\r\n" + delay + "\na=x\n"},
      {"at end of text", "m=video\r\na=mid:0", "m=video\r\na=mid:0\r\n" + delay},
      {"longer mid is left alone", "a=mid:01\r\na=mid:0x\r\n", "a=mid:01\r\na=mid:0x\r\n"},
      {"longer mid next to a real one", "a=mid:01\r\na=mid:0\r\n",
       "a=mid:01\r\na=mid:0\r\n" + delay + "\r\n"},
      {"not at line start", "xa=mid:0\r\n", "xa=mid:0\r\n"},
      {"case-sensitive", "A=MID:0\r\n", "A=MID:0\r\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SDPMunging::applyLowLatency(c.input), c.expected) << c.name;
  }
}

TEST(SDPMunging, GivesVideoSectionsWithoutOneABandwidthLine) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Each m=video section without its own b=AS line gets "b=AS:14000". It goes after the section's
  // c= line, or after the media line if there is none, and uses the text's line ending even when
  // the last line has none. Audio and application sections are untouched.
  const Case cases[] = {
      {"after the connection line of the video section only",
       "v=0\r\nm=audio 9 UDP 0\r\nc=IN IP4 0.0.0.0\r\nm=video 9 UDP 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n",
       "v=0\r\nm=audio 9 UDP 0\r\nc=IN IP4 0.0.0.0\r\nm=video 9 UDP 96\r\nc=IN IP4 0.0.0.0\r\nb=AS:14000\r\n"
       "a=mid:1\r\n"},
      {"a section's own line is kept", "m=video 9 UDP 96\r\nc=IN IP4 0.0.0.0\r\nb=AS:500\r\n",
       "m=video 9 UDP 96\r\nc=IN IP4 0.0.0.0\r\nb=AS:500\r\n"},
      {"no connection line: after the media line", "m=video 9 UDP 96\na=mid:0\n",
       "m=video 9 UDP 96\nb=AS:14000\na=mid:0\n"},
      {"the last line without a break", "m=video 9 UDP 96\r\nc=IN IP4 0.0.0.0",
       "m=video 9 UDP 96\r\nc=IN IP4 0.0.0.0\r\nb=AS:14000"},
      {"no video", "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
       "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"},
      {"every video section", "m=video 1 U 96\nc=x\nm=video 2 U 96\nc=y\n",
       "m=video 1 U 96\nc=x\nb=AS:14000\nm=video 2 U 96\nc=y\nb=AS:14000\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SDPMunging::withVideoBandwidth(c.input, 14000), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qmz
