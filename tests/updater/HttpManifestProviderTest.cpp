/*
 * Checks HttpManifestProvider against a local HTTPS server and against a FakeHttpClient with
 * canned replies. Each failure's what() text must read as its case name with arguments, such as
 * badStatus(404), unsupportedSchemaVersion(2) or unsupportedScheme("http"). Decoder errors are
 * wrapped as invalidPayload and keep the underlying message.
 */
#include "updater/HttpManifestProvider.hpp"

#include <gtest/gtest.h>

#include "HttpsTestServer.hpp"
#include "updater/FakeHttpClient.hpp"

namespace qmz {
namespace {

using testing::HttpsTestServer;

// A minimal valid manifest: schemaVersion 1 and a "latest" that names the one listed version; the
// sha256 value is only compared as text.
const std::string kManifest = R"({"schemaVersion":1,"latest":"1.2.0","versions":[
  {"version":"1.2.0","url":"https://x.test/Host-1.2.0.dmg","sha256":"ab","publishedAt":"2025-03-01T18:30:00+09:00"}]})";

Router manifestSite() {
  Router r;
  r.get("/releases/manifest.json",
        [](const Request&) { return Response(HttpStatus::ok, "application/json", kManifest); });
  // 204 with no body, so decoding has nothing to read.
  r.get("/empty", [](const Request&) { return HttpStatus::noContent; });
  r.get("/schema2", [](const Request&) {
    std::string body = kManifest;
    // The token "\"schemaVersion\":1" is 17 characters (quote, 13 letters, quote, colon, digit),
    // so exactly it is replaced by the version 2 form.
    body.replace(body.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":2");
    return Response(HttpStatus::ok, "application/json", body);
  });
  // One byte more than kMaxManifestBytes, enough to trip the size limit that the error then names.
  r.get("/huge", [](const Request&) {
    return Response(HttpStatus::ok, "application/json",
                    std::string(HttpManifestProvider::kMaxManifestBytes + 1, ' '));
  });
  return r;
}

// Returns "" when the fetch succeeds, otherwise the error's text, so tests can compare rendered
// cases directly.
std::string fetchError(const HttpManifestProvider& provider) {
  try {
    provider.fetchManifest();
    return "";
  } catch (const std::exception& error) {
    return error.what();
  }
}

TEST(HttpManifestProviderTest, FetchesOverHttps) {
  HttpsTestServer server(manifestSite());
  HttpManifestProvider provider(server.url("/releases/manifest.json"),
                                HttpsTestServer::trustingClient());
  auto manifest = provider.fetchManifest();
  ASSERT_EQ(manifest.versions.size(), 1u);
  EXPECT_EQ(manifest.latestRelease()->sha256, "ab");
}

TEST(HttpManifestProviderTest, FailuresRenderAsTheirCases) {
  HttpsTestServer server(manifestSite());
  auto client = HttpsTestServer::trustingClient();
  // An unrouted path gets 404 from the server.
  EXPECT_EQ(fetchError(HttpManifestProvider(server.url("/missing"), client)), "badStatus(404)");
  EXPECT_EQ(fetchError(HttpManifestProvider(server.url("/schema2"), client)),
            "unsupportedSchemaVersion(2)");
  EXPECT_EQ(fetchError(HttpManifestProvider(server.url("/huge"), client)),
            "bodyTooLarge(limit: 1048576)");
  // Only the prefix is fixed; the decoder's own message follows it.
  std::string empty = fetchError(HttpManifestProvider(server.url("/empty"), client));
  EXPECT_EQ(empty.rfind("invalidPayload(underlying: ", 0), 0u) << empty;
  try {
    HttpManifestProvider(server.url("/empty"), client).fetchManifest();
  } catch (const ManifestFetchError& error) {
    EXPECT_EQ(error.kind(), ManifestFetchError::Kind::invalidPayload);
  }
}

TEST(HttpManifestProviderTest, PlainHttpIsRefusedNamingTheScheme) {
  // The same routes served without TLS; even a client that trusts the test root must refuse the
  // http URL.
  HttpsTestServer plain(manifestSite(), /*tls=*/false);
  HttpManifestProvider provider(plain.url("/releases/manifest.json"),
                                HttpsTestServer::trustingClient());
  EXPECT_EQ(fetchError(provider), "unsupportedScheme(\"http\")");
}

TEST(HttpManifestProviderTest, DecodingErrorsBecomeInvalidPayload) {
  auto client = std::make_shared<FakeHttpClient>();
  // The only release lacks sha256, and the decoder error must name that field.
  client->setReply("https://x.test/m", HttpReply{200, true, R"({"schemaVersion":1,"latest":"1.2.0",
    "versions":[{"version":"1.2.0","url":"https://x.test/a","publishedAt":"2025-03-01T09:30:00Z"}]})"});
  // "latest" names a version the empty list does not hold.
  client->setReply("https://x.test/missing-latest",
                   HttpReply{200, true, R"({"schemaVersion":1,"latest":"9.0.0","versions":[]})"});
  client->setReply("https://x.test/file", HttpReply{0, false, kManifest});
  std::string missingDigest = fetchError(HttpManifestProvider("https://x.test/m", client));
  EXPECT_EQ(missingDigest.rfind("invalidPayload(underlying: ", 0), 0u);
  EXPECT_NE(missingDigest.find("sha256"), std::string::npos) << missingDigest;
  EXPECT_EQ(fetchError(HttpManifestProvider("https://x.test/missing-latest", client)),
            "latestVersionMissing(\"9.0.0\")");
  // A response that is not HTTP has no status to test.
  EXPECT_EQ(fetchError(HttpManifestProvider("https://x.test/file", client)), "");
}

}  // namespace
}  // namespace qmz
