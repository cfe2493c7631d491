/*
 * Tests how UpdateManifest::decode turns manifest JSON text into a schema version, a latest
 * version text and a list of releases, and how validated and latestRelease then judge that result.
 * The release and manifest helpers build documents by pasting strings, so each case changes only
 * the fields it tests. parseInternetDateTime and isSafeVersionText are tested on their own.
 * Decoding faults throw DecodingError, while validated throws UpdateManifestError carrying a kind
 * and the offending value.
 */
#include "updater/UpdateManifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "protocol/Json.hpp"

namespace qmz {
namespace {

using namespace std::chrono;

// Builds one release with all four required fields; extra is pasted just before the closing brace,
// so it must begin with a comma, and the url embeds the version, e.g. Host-1.2.0.dmg.
std::string release(const std::string& version, const std::string& extra = "") {
  return R"({"version":")" + version +
         R"(","url":"https://example.test/r/Host-)" + version +
         R"(.dmg","sha256":"abc","publishedAt":"2025-03-01T09:30:00Z")" + extra + "}";
}

// Wraps the releases text in a versions array; schema is pasted unquoted, so "\"1\"" makes it a
// JSON string and "1.5" a fractional number.
std::string manifest(const std::string& releases, const std::string& latest = "1.2.0",
                     const std::string& schema = "1") {
  return R"({"schemaVersion":)" + schema + R"(,"latest":")" + latest + R"(","versions":[)" +
         releases + "]}";
}

TEST(UpdateManifestTest, DecodesReleasesWithOptionalFieldsAbsentOrNull) {
  // The second release carries an unknown "extra" field, which must be ignored, and the third sets
  // the optional fields to null, which must decode the same as leaving them out.
  auto decoded = UpdateManifest::decode(manifest(
      release("1.1.0") + "," +
      release("1.2.0", R"(,"minimumSystemVersion":"2.31.0","notes":"Faster\nSmaller","extra":[1])") +
      "," + release("1.0.0", R"(,"minimumSystemVersion":null,"notes":null)")));
  ASSERT_EQ(decoded.versions.size(), 3u);
  EXPECT_EQ(decoded.schemaVersion, 1);
  EXPECT_EQ(decoded.latest, "1.2.0");
  EXPECT_EQ(decoded.versions[0].version, "1.1.0");
  EXPECT_FALSE(decoded.versions[0].minimumSystemVersion);
  EXPECT_FALSE(decoded.versions[0].notes);
  EXPECT_EQ(decoded.versions[1].minimumSystemVersion, "2.31.0");
  EXPECT_EQ(decoded.versions[1].notes, "Faster\nSmaller");
  EXPECT_EQ(decoded.versions[1].url, "https://example.test/r/Host-1.2.0.dmg");
  // publishedAt 2025-03-01T09:30:00Z must equal that UTC day plus nine hours thirty minutes.
  EXPECT_EQ(decoded.versions[1].publishedAt, Date{sys_days{2025y / March / 1} + 9h + 30min});
  EXPECT_FALSE(decoded.versions[2].minimumSystemVersion);
  EXPECT_FALSE(decoded.versions[2].notes);
}

TEST(UpdateManifestTest, OneBadReleaseFailsTheWholeDocument) {
  struct Case {
    const char* name;
    std::string document;
  };
  // Each document breaks exactly one rule; in the first case the fault is in the second release,
  // so a valid earlier release does not save the document.
  const Case cases[] = {
      {"missing sha256",
       manifest(release("1.2.0") + R"(,{"version":"1.3.0","url":"https://x.test/a","publishedAt":"2025-03-01T09:30:00Z"})")},
      {"null required", manifest(R"({"version":"1.2.0","url":"https://x.test/a","sha256":null,"publishedAt":"2025-03-01T09:30:00Z"})")},
      {"version not text", manifest(R"({"version":120,"url":"https://x.test/a","sha256":"a","publishedAt":"2025-03-01T09:30:00Z"})")},
      {"bare date", manifest(R"({"version":"1.2.0","url":"https://x.test/a","sha256":"a","publishedAt":"2025-03-01"})")},
      {"fractional seconds", manifest(R"({"version":"1.2.0","url":"https://x.test/a","sha256":"a","publishedAt":"2025-03-01T09:30:00.5Z"})")},
      {"no zone", manifest(R"({"version":"1.2.0","url":"https://x.test/a","sha256":"a","publishedAt":"2025-03-01T09:30:00"})")},
      {"not a URL", manifest(R"({"version":"1.2.0","url":"","sha256":"a","publishedAt":"2025-03-01T09:30:00Z"})")},
      {"url with spaces", manifest(R"({"version":"1.2.0","url":"not a url","sha256":"a","publishedAt":"2025-03-01T09:30:00Z"})")},
      {"notes not text", manifest(release("1.2.0", R"(,"notes":["a"])"))},
      {"schema not a number", manifest(release("1.2.0"), "1.2.0", "\"1\"")},
      {"schema fractional", manifest(release("1.2.0"), "1.2.0", "1.5")},
      {"versions missing", R"({"schemaVersion":1,"latest":"1.2.0"})"},
      {"versions null", R"({"schemaVersion":1,"latest":"1.2.0","versions":null})"},
      {"versions an object", R"({"schemaVersion":1,"latest":"1.2.0","versions":{}})"},
      {"null element", manifest("null")},
      {"not JSON", "{"},
      {"empty body", ""},
      {"top-level array", "[]"},
  };
  for (const Case& c : cases) {
    // The case name is streamed into the failure message so a failing document can be told apart.
    EXPECT_THROW(UpdateManifest::decode(c.document), DecodingError) << c.name;
  }
}

TEST(UpdateManifestTest, InternetDateTimesNeedWholeSecondsAndAZone) {
  const Date base{sys_days{2025y / March / 1} + 9h + 30min};
  EXPECT_EQ(parseInternetDateTime("2025-03-01T09:30:00Z"), base);
  // Offsets are taken back out to reach UTC: 18:30 at +09:00 and 04:00 at -05:30 both give 09:30Z.
  EXPECT_EQ(parseInternetDateTime("2025-03-01T18:30:00+09:00"), base);
  EXPECT_EQ(parseInternetDateTime("2025-03-01T04:00:00-05:30"), base);
  EXPECT_EQ(parseInternetDateTime("2024-02-29T00:00:00Z"), Date{sys_days{2024y / February / 29}});
  // Refused forms: no time, no seconds, no zone, fractional seconds, a space separator, 29
  // February in a non-leap year, month 13, hour 24, minute 60, offsets without a colon or without
  // minutes, lower-case t and z, a trailing space and a sign before the year.
  for (const char* bad : {"2025-03-01", "2025-03-01T09:30Z", "2025-03-01T09:30:00",
                          "2025-03-01T09:30:00.000Z", "2025-03-01 09:30:00Z", "2025-02-29T00:00:00Z",
                          "2025-13-01T00:00:00Z", "2025-03-01T24:00:00Z", "2025-03-01T09:60:00Z",
                          "2025-03-01T09:30:00+0900", "2025-03-01T09:30:00+09", "2025-03-01t09:30:00z",
                          "2025-03-01T09:30:00Z ", "+2025-03-01T09:30:00Z"}) {
    EXPECT_FALSE(parseInternetDateTime(bad)) << bad;
  }
  // Well formed, but outside what the clock can hold: refused rather than
  // wrapped round to some other date.
  EXPECT_EQ(parseInternetDateTime("2200-01-01T00:00:00Z"), Date{sys_days{2200y / January / 1}});
  // All three must come back empty, while the 2200 date above still parses.
  for (const char* far : {"9999-12-31T23:59:59Z", "1000-01-01T00:00:00Z", "2262-12-31T00:00:00+01:00"}) {
    EXPECT_FALSE(parseInternetDateTime(far)) << far;
  }
}

TEST(UpdateManifestTest, ValidatedChecksSchemaThenLatest) {
  auto good = UpdateManifest::decode(manifest(release("1.1.0") + "," + release("1.2.0")));
  // A valid manifest comes back equal to itself, so validated can follow decode directly.
  EXPECT_EQ(good.validated(), good);

  auto schema2 = UpdateManifest::decode(manifest(release("1.2.0"), "1.2.0", "2"));
  // A try block rather than EXPECT_THROW lets the test inspect the kind, the stored schema number
  // and the message text.
  try {
    schema2.validated();
    FAIL() << "schema 2 accepted";
  } catch (const UpdateManifestError& error) {
    EXPECT_EQ(error.kind(), UpdateManifestError::Kind::unsupportedSchemaVersion);
    EXPECT_EQ(error.schemaVersion(), 2);
    EXPECT_STREQ(error.what(), "unsupportedSchemaVersion(2)");
  }
  // The schema is judged first, even when latest is missing as well.
  auto both = UpdateManifest::decode(manifest(release("1.1.0"), "9.9.9", "0"));
  // The inner catch checks the kind and rethrows, so EXPECT_THROW still sees an
  // UpdateManifestError.
  EXPECT_THROW(
      {
        try {
          both.validated();
        } catch (const UpdateManifestError& error) {
          EXPECT_EQ(error.kind(), UpdateManifestError::Kind::unsupportedSchemaVersion);
          throw;
        }
      },
      UpdateManifestError);

  // latest keeps its default 1.2.0, but only 1.1.0 is listed.
  auto missing = UpdateManifest::decode(manifest(release("1.1.0"), "1.2.0"));
  try {
    missing.validated();
    FAIL() << "missing latest accepted";
  } catch (const UpdateManifestError& error) {
    EXPECT_EQ(error.kind(), UpdateManifestError::Kind::latestVersionMissing);
    EXPECT_EQ(error.latest(), "1.2.0");
    EXPECT_STREQ(error.what(), "latestVersionMissing(\"1.2.0\")");
  }
}

TEST(UpdateManifestTest, LatestReleaseIsTheFirstMatchAndOtherEntriesAreNotJudged) {
  // Two entries share 1.2.0 with a non-semver text between them; validation must still pass and
  // the first of the pair be returned.
  auto decoded = UpdateManifest::decode(
      manifest(release("1.2.0", R"(,"notes":"first")") + "," + release("not-semver") + "," +
               release("1.2.0", R"(,"notes":"second")")));
  ASSERT_NO_THROW(decoded.validated());
  ASSERT_NE(decoded.latestRelease(), nullptr);
  EXPECT_EQ(decoded.latestRelease()->notes, "first");
  EXPECT_EQ(decoded.latestRelease()->id(), "1.2.0");
}

TEST(UpdateManifestTest, OtherEntriesMayHoldAnyVersionText) {
  // Only staging and the store judge a version text, where it names a folder.
  for (const char* odd : {"0.9.0_rc1", "..", "1.2.0/../../x", "", "é1"}) {
    // The odd text is put in the entry before the latest one, which must still be found.
    const auto decoded = UpdateManifest::decode(manifest(release(odd) + "," + release("1.2.0")));
    ASSERT_NO_THROW(decoded.validated()) << odd;
    EXPECT_EQ(decoded.versions[0].version, odd);
    EXPECT_EQ(decoded.latestRelease()->version, "1.2.0") << odd;
  }
}

TEST(UpdateManifestTest, SafeVersionTexts) {
  // No version structure is required: "dev" passes, and "1..2" passes although ".." alone is
  // refused.
  for (const char* good : {"1.2.3", "v1.2.3-beta.1", "1.2.3+build-7", "dev", "1..2"}) {
    EXPECT_TRUE(isSafeVersionText(good)) << good;
  }
  for (const char* bad : {"", ".", "..", "1.2/3", "1.2.3 ", "../1", "1\\2", "é1"}) {
    EXPECT_FALSE(isSafeVersionText(bad)) << bad;
  }
  // The explicit length 5 keeps the embedded NUL before the 3; building from the bare literal
  // would stop at the NUL.
  EXPECT_FALSE(isSafeVersionText(std::string("1.2\0003", 5)));
}

}  // namespace
}  // namespace qmz
