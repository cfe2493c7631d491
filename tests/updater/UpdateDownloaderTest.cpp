/*
 * Exercises UpdateDownloader over a real HTTPS loopback server and, for URL parsing and schemes,
 * over a FakeHttpClient or a CurlHttpClient. Site builds the server's routes, and
 * UpdateDownloaderHttpsTest::run turns one download into an Outcome: the file, the error text and
 * the progress calls. The tests check the file's name and contents and the exact text of each
 * failure. They also check that failures and cancellation leave the download folder empty, and
 * that sha256Hex agrees with the sha256sum command.
 */
#include "updater/UpdateDownloader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <stop_token>
#include <thread>

#include "HttpsTestServer.hpp"
#include "base/PrivateFiles.hpp"
#include "http/ServerTestSupport.hpp"
#include "updater/FakeHttpClient.hpp"
#include "UpdaterTestSupport.hpp"

namespace qmz {
namespace {

namespace fs = std::filesystem;
using testing::HttpsTestServer;
using testing::TempFolder;

// kEmptyDigest is the digest expected for an empty body. kAbcDigest is expected for the three
// bytes "abc" that /r/Host-1.0.dmg serves; the sha256Hex test checks the first against an empty
// file.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

/// Every entry of `folder` by name; empty when the folder does not exist.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // The error overload turns a missing folder into an empty list instead of throwing, so a failure
  // that never created Downloads still compares equal to {}.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorted so that comparisons do not depend on directory order.
  std::sort(names.begin(), names.end());
  return names;
}

void writeFile(const fs::path& path, const std::string& bytes) {
  testing::writeTextFile(path, bytes);
}

UpdateManifest::Release releaseFor(std::string url, std::string sha256) {
  // Version and date are fixed; only the URL and the expected digest vary between tests.
  return {"1.0.0", std::move(url), std::move(sha256), Date{}, std::nullopt, std::nullopt};
}

/// Routes for the download cases. The redirect targets need the server's
/// own address, known only after it started.
struct Site {
  // These are shared pointers because the handlers copy them. base is filled in only after the
  // server has started, and the fixture flips release from outside the handlers.
  std::shared_ptr<std::string> base = std::make_shared<std::string>();
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<testing::RequestArrivals> stalls = std::make_shared<testing::RequestArrivals>();

  Router router() const {
    Router r;
    r.get("/r/Host-1.0.dmg", [](const Request&) {
      return Response(HttpStatus::ok, "application/octet-stream", "abc");
    });
    // 204 with no body, for the empty-file case.
    r.get("/empty/Host.dmg", [](const Request&) { return HttpStatus::noContent; });
    r.get("/big/Host.dmg", [](const Request&) {
      return Response(HttpStatus::ok, "application/octet-stream", std::string(5000, 'x'));
    });
    r.get("/redirect/Host.dmg", [base = base](const Request&) {
      return Response(static_cast<HttpStatus>(302)).header("Location", *base + "/r/Host-1.0.dmg");
    });
    r.get("/to-plain/Host.dmg", [base = base](const Request&) {
      std::string plain = "http" + base->substr(5);
      return Response(static_cast<HttpStatus>(302)).header("Location", plain + "/r/Host-1.0.dmg");
    });
    // Holds the answer until the client cancels, the fixture sets release, or 20 s pass. stalls
    // counts arrivals so that a test can wait until the request has reached the server.
    r.get("/stall/Host.dmg", [release = release, stalls = stalls](const Request& request) {
      stalls->add();
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!request.isCancelled() && !*release && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return Response(HttpStatus::ok, "application/octet-stream", "late");
    });
    return r;
  }
};

class UpdateDownloaderHttpsTest : public ::testing::Test {
 protected:
  UpdateDownloaderHttpsTest() : server_(site_.router()) {
    *site_.base = server_.url("");
    downloads_ = folder_.path() / "Caches" / "Downloads";
  }
  // Frees any handler still stalled, so the server can shut down without the 20 s wait.
  ~UpdateDownloaderHttpsTest() override { *site_.release = true; }

  struct Outcome {
    std::optional<fs::path> file;
    std::string error;
    int progressCalls = 0;
    double lastProgress = -1;
  };

  // A fresh downloader is built on each call with the given client and byte cap. Any
  // std::exception becomes the error text, and progress is only counted and remembered.
  Outcome run(const std::string& path, const std::string& digest,
              std::shared_ptr<HttpClient> client = HttpsTestServer::trustingClient(),
              std::uint64_t maxBytes = UpdateDownloader::kDefaultMaxDownloadBytes) {
    UpdateDownloader downloader(downloads_, std::move(client), maxBytes);
    Outcome outcome;
    try {
      outcome.file = downloader.download(releaseFor(server_.url(path), digest), [&](double value) {
        ++outcome.progressCalls;
        outcome.lastProgress = value;
      });
    } catch (const std::exception& error) {
      outcome.error = error.what();
    }
    return outcome;
  }

  // Declared before server_, because members are built in declaration order and server_ is built
  // from site_.router().
  Site site_;
  HttpsTestServer server_;
  TempFolder folder_;
  fs::path downloads_;
};

TEST_F(UpdateDownloaderHttpsTest, VerifiedDownloadReportsProgressOnceAndStays) {
  // A stale file of the same name must be replaced. The uppercase digest is accepted, and no
  // temporary file may remain beside the result.
  writeFile(downloads_ / "Host-1.0.dmg", "stale");
  auto outcome = run("/r/Host-1.0.dmg", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.file, downloads_ / "Host-1.0.dmg");
  EXPECT_EQ(readFile(downloads_ / "Host-1.0.dmg"), "abc");
  EXPECT_EQ(outcome.progressCalls, 1);
  EXPECT_EQ(outcome.lastProgress, 1.0);
  EXPECT_EQ(entries(downloads_), std::vector<std::string>{"Host-1.0.dmg"});
}

TEST_F(UpdateDownloaderHttpsTest, FollowsAnHttpsRedirect) {
  auto outcome = run("/redirect/Host.dmg", kAbcDigest);
  ASSERT_EQ(outcome.error, "");
  // The name comes from the release URL, not from where it was redirected.
  EXPECT_EQ(entries(downloads_), std::vector<std::string>{"Host.dmg"});
}

TEST_F(UpdateDownloaderHttpsTest, EmptyNoContentAnswerIsHashed) {
  // 204 yields a zero-byte file whose digest is still checked, and progress is reported once even
  // though no bytes arrived.
  auto outcome = run("/empty/Host.dmg", kEmptyDigest);
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(fs::file_size(downloads_ / "Host.dmg"), 0u);
  EXPECT_EQ(outcome.progressCalls, 1);
}

TEST_F(UpdateDownloaderHttpsTest, FailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string path;
    std::string digest;
    std::uint64_t maxBytes;
    std::string error;  // the exact text
    int progressCalls;
  };
  // Only the digest mismatch reports progress, once, since the whole body had arrived before
  // hashing. The leading space in the expected digest is not trimmed and reappears in the error
  // text.
  const Case cases[] = {
      {"digest mismatch keeps the manifest's text", "/r/Host-1.0.dmg", std::string(" ") + kAbcDigest,
       UpdateDownloader::kDefaultMaxDownloadBytes,
       std::string("sha256Mismatch(expected: \" ") + kAbcDigest + "\", actual: \"" + kAbcDigest + "\")",
       1},
      {"404", "/missing/Host.dmg", kAbcDigest, UpdateDownloader::kDefaultMaxDownloadBytes,
       "badStatus(404)", 0},
      {"redirect to plain HTTP", "/to-plain/Host.dmg", kAbcDigest,
       UpdateDownloader::kDefaultMaxDownloadBytes, "unsupportedScheme(\"http\")", 0},
      {"body over the cap", "/big/Host.dmg", kAbcDigest, 1000, "bodyTooLarge(limit: 1000)", 0},
  };
  for (const Case& c : cases) {
    auto outcome = run(c.path, c.digest, HttpsTestServer::trustingClient(), c.maxBytes);
    EXPECT_FALSE(outcome.file) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_EQ(outcome.progressCalls, c.progressCalls) << c.name;
    // Each failure must leave the folder empty, the temporary file included.
    EXPECT_EQ(entries(downloads_), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(UpdateDownloaderHttpsTest, UntrustedCertificateFails) {
  // A client with only system trust rejects the test server's certificate before anything is kept.
  auto outcome = run("/r/Host-1.0.dmg", kAbcDigest, HttpsTestServer::systemTrustClient());
  EXPECT_FALSE(outcome.file);
  EXPECT_NE(outcome.error.find("certificate"), std::string::npos) << outcome.error;
  EXPECT_EQ(entries(downloads_), std::vector<std::string>{});
}

TEST_F(UpdateDownloaderHttpsTest, StalledTransferEndsByTheIdleRule) {
  auto started = std::chrono::steady_clock::now();
  // The client built with one second has to end the stalled transfer itself, well before the
  // handler's 20 s hold; the 15 s bound tells the two apart.
  auto outcome = run("/stall/Host.dmg", kAbcDigest,
                     HttpsTestServer::trustingClient(std::chrono::seconds(1)));
  EXPECT_FALSE(outcome.file);
  EXPECT_NE(outcome.error.find("too slow"), std::string::npos) << outcome.error;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_EQ(entries(downloads_), std::vector<std::string>{});
}

// Cancellation through the stop token, not the idle rule, must end the transfer and remove the
// temporary file.
TEST_F(UpdateDownloaderHttpsTest, ACancelledDownloadEndsPromptlyAndLeavesNoFile) {
  UpdateDownloader downloader(downloads_, HttpsTestServer::trustingClient());
  const auto release = releaseFor(server_.url("/stall/Host.dmg"), kAbcDigest);
  auto attempt = [&](std::stop_token stop) -> std::optional<HttpClientError> {
    try {
      downloader.download(release, nullptr, stop);
    } catch (const HttpClientError& error) {
      return error;
    }
    return std::nullopt;
  };

  // Cancelled while the server holds the answer back: the idle rule (60 s
  // here) is not what ends it.
  std::stop_source stop;
  auto running = std::async(std::launch::async, attempt, stop.get_token());
  ASSERT_TRUE(site_.stalls->waitFor(1));
  EXPECT_EQ(entries(downloads_).size(), 1u);  // the temporary file
  stop.request_stop();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the cancelled download did not return";
  auto error = running.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), HttpClientError::Kind::cancelled);
  EXPECT_STREQ(error->what(), "cancelled");
  EXPECT_EQ(entries(downloads_), std::vector<std::string>{});

  // Cancelled before it began: no request at all.
  error = attempt(stop.get_token());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), HttpClientError::Kind::cancelled);
  // Still one arrival: the already-stopped token kept the second attempt from reaching the server.
  EXPECT_EQ(site_.stalls->seen(), 1);
  EXPECT_EQ(entries(downloads_), std::vector<std::string>{});
}

// Each URL has no usable last path segment, or one that decodes to a separator, a dot name or a
// NUL, or it names the file only in its query. All are refused before any request, before
// Downloads is created, and without touching the sibling file.
TEST(UpdateDownloaderTest, HostileFileNamesAreRefusedBeforeAnythingIsTouched) {
  TempFolder folder;
  fs::path downloads = folder.path() / "Downloads";
  writeFile(folder.path() / "keep", "x");
  auto client = std::make_shared<FakeHttpClient>();
  UpdateDownloader downloader(downloads, client);
  for (const char* url :
       {"https://x.test/", "https://x.test", "https://x.test/a/..", "https://x.test/a/%2e%2e",
        "https://x.test/a/%2E", "https://x.test/a%2Fb", "https://x.test/a%2fb",
        "https://x.test/a%00b", "https://x.test/releases/?name=Host.dmg"}) {
    try {
      downloader.download(releaseFor(url, kAbcDigest), nullptr);
      ADD_FAILURE() << url << " accepted";
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.kind(), DownloadError::Kind::unsafeFileName) << url;
    }
  }
  EXPECT_TRUE(client->requests().empty());
  EXPECT_FALSE(fs::exists(downloads));
  EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"keep"});
}

TEST(UpdateDownloaderTest, NameIsDecodedAndQueryIgnored) {
  TempFolder folder;
  auto client = std::make_shared<FakeHttpClient>();
  // %20 decodes to a space, while the query and the fragment are not part of the file name.
  const std::string url = "https://x.test/r/Quillmere%20Host%201.0.dmg?token=1#top";
  client->setReply(url, HttpReply{200, true, "abc"});
  UpdateDownloader downloader(folder.path(), client);
  EXPECT_EQ(downloader.download(releaseFor(url, kAbcDigest), nullptr),
            folder.path() / "Quillmere Host 1.0.dmg");
}

TEST(UpdateDownloaderTest, OtherSchemesAreRefusedByTheClient) {
  TempFolder folder;
  // A CurlHttpClient built with no options refuses these schemes itself. The error text contains
  // the URL's first three characters ("htt", "ftp" or "fil").
  UpdateDownloader downloader(folder.path(), std::make_shared<CurlHttpClient>());
  for (const char* url : {"http://127.0.0.1:9/Host.dmg", "ftp://127.0.0.1/Host.dmg",
                          "file:///etc/hostname"}) {
    try {
      downloader.download(releaseFor(url, kAbcDigest), nullptr);
      ADD_FAILURE() << url << " accepted";
    } catch (const HttpClientError& error) {
      EXPECT_EQ(error.kind(), HttpClientError::Kind::unsupportedScheme) << url;
      EXPECT_NE(std::string(error.what()).find(std::string(url).substr(0, 3)), std::string::npos);
    }
  }
  EXPECT_EQ(entries(folder.path()), std::vector<std::string>{});
}

TEST(UpdateDownloaderTest, FileURLsWhereATestConfigurationAllowsThem) {
  TempFolder folder;
  writeFile(folder.path() / "source.dmg", "abc");
  CurlHttpClientOptions options;
  options.allowFileURLs = true;
  UpdateDownloader downloader(folder.path() / "Downloads", std::make_shared<CurlHttpClient>(options));
  auto file = downloader.download(
      releaseFor("file://" + (folder.path() / "source.dmg").string(), kAbcDigest), nullptr);
  EXPECT_EQ(readFile(file), "abc");
}

TEST(UpdateDownloaderTest, Sha256HexReadsWholeChunksAndEmptyFiles) {
  TempFolder folder;
  writeFile(folder.path() / "empty", "");
  EXPECT_EQ(UpdateDownloader::sha256Hex(folder.path() / "empty"), kEmptyDigest);
  // One size is a whole number of mebibytes and the other runs 7 bytes past three, so files that
  // end on a full read and on a short one are both hashed. The first 64 characters of sha256sum's
  // output are its hex digest.
  for (std::size_t size : {std::size_t{1} << 20, (std::size_t{3} << 20) + 7}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 % 251);
    fs::path file = folder.path() / ("data-" + std::to_string(size));
    writeFile(file, bytes);
    auto reference = testing::runCommand("sha256sum " + file.string());
    ASSERT_EQ(reference.exitCode, 0);
    EXPECT_EQ(UpdateDownloader::sha256Hex(file), reference.output.substr(0, 64)) << size;
  }
  // A missing file raises FileError rather than yielding a digest.
  EXPECT_THROW(UpdateDownloader::sha256Hex(folder.path() / "absent"), FileError);
}

}  // namespace
}  // namespace qmz
