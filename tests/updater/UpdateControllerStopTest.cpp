// Quitting while the controller talks to a server that holds its answer
// back: stop() and the destructor cancel the transfer instead of waiting for
// the server or the idle rule, remove the partial download and publish
// nothing more.

#include <gtest/gtest.h>

#include <future>

#include "HttpsTestServer.hpp"
#include "ReleaseFixtures.hpp"
#include "UpdaterTestSupport.hpp"
#include "http/ServerTestSupport.hpp"
#include "updater/HttpManifestProvider.hpp"
#include "updater/UpdateController.hpp"
#include "updater/UpdateDownloader.hpp"

namespace qmz {
namespace {

namespace fs = std::filesystem;
using testing::HttpsTestServer;
using testing::NoStrings;
using testing::TempFolder;
using Kind = UpdateState::Kind;

constexpr const char* kBundle = "QuillmereHost.app";
/// Far longer than a cancelled transfer may take, far shorter than the idle
/// rule (60 s) or the server's own hold (20 s).
constexpr auto kPromptly = std::chrono::seconds(5);

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename().string());
  return names;
}

class UpdateControllerStopTest : public ::testing::Test {
 protected:
  UpdateControllerStopTest() : server_(router()) {}
  ~UpdateControllerStopTest() override { *release_ = true; }

  /// Every route holds its answer back until the client goes away.
  Router router() {
    Router r;
    auto stall = [release = release_, arrivals = arrivals_](const Request& request) {
      arrivals->add();
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!request.isCancelled() && !*release && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return Response(HttpStatus::ok, "application/octet-stream", "late");
    };
    r.get("/manifest.json", stall);
    r.get("/r/Host-2.0.0.tar.xz", stall);
    return r;
  }

  fs::path downloads() const { return temp_.path() / "Downloads"; }
  UpdateManifest::Release release() const {
    return UpdateManifest::Release{"2.0.0", server_.url("/r/Host-2.0.0.tar.xz"), std::string(64, 'a'),
                                   Date{std::chrono::seconds{1'740'000'000}}, std::nullopt, std::nullopt};
  }

  std::unique_ptr<UpdateController> controller() {
    auto client = HttpsTestServer::trustingClient();
    UpdaterConfiguration configuration(
        "1.0.0", temp_.path() / "Applications" / kBundle, kBundle, temp_.path() / "Versions", downloads(),
        temp_.path() / "Helper", std::make_shared<HttpManifestProvider>(server_.url("/manifest.json"), client),
        UpdatePolicy{true, std::nullopt, 3}, std::make_shared<NoStrings>(), true,
        testing::testKeyPair().publicKeyHex);
    UpdateController::Pieces pieces;
    pieces.downloader = std::make_shared<UpdateDownloader>(downloads(), client);
    auto made = std::make_unique<UpdateController>(std::move(configuration), executor_, std::move(pieces));
    made->setStateHandler(log_.handler());
    return made;
  }

  std::shared_ptr<std::atomic<bool>> release_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<testing::RequestArrivals> arrivals_ = std::make_shared<testing::RequestArrivals>();
  HttpsTestServer server_;
  TempFolder temp_;
  std::shared_ptr<testing::PumpedExecutor> executor_ = std::make_shared<testing::PumpedExecutor>();
  testing::StateLog log_;
};

TEST_F(UpdateControllerStopTest, DestroyingTheControllerMidDownloadReturnsPromptlyAndLeavesNoFile) {
  auto c = controller();
  ASSERT_TRUE(c->downloadAndStage(release()));
  ASSERT_TRUE(executor_->runUntil([&] { return log_.endsIn(Kind::downloading); }));
  ASSERT_TRUE(arrivals_->waitFor(1));
  EXPECT_EQ(entries(downloads()).size(), 1u);  // the temporary file

  auto destroyed = std::async(std::launch::async, [c = std::move(c)]() mutable { c.reset(); });
  ASSERT_EQ(destroyed.wait_for(kPromptly), std::future_status::ready) << "the controller waited for the server";
  EXPECT_EQ(entries(downloads()), std::vector<std::string>{});
  executor_->runPending();
  EXPECT_EQ(log_.text(), "downloading(0)");
}

TEST_F(UpdateControllerStopTest, StopCancelsTheRunningWorkAndNothingIsPublishedAfterIt) {
  struct Case {
    const char* name;
    std::function<void(UpdateController&)> start;
    const char* firstState;
  };
  const Case cases[] = {
      {"manifest check", [](UpdateController& c) { c.checkForUpdates(true); }, "checking"},
      {"staging", [this](UpdateController& c) { ASSERT_TRUE(c.downloadAndStage(release())); }, "downloading(0)"},
  };
  int requests = 0;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(log_.mutex);
      log_.states.clear();
    }
    auto c = controller();
    row.start(*c);
    ASSERT_TRUE(executor_->runUntil([&] { return !log_.snapshot().empty(); }));
    ASSERT_TRUE(arrivals_->waitFor(++requests));

    // The shell's quit: the controller outlives stop(), so what its workers
    // would still publish is held back by stop() itself.
    auto stopped = std::async(std::launch::async, [&c] { c->stop(); });
    ASSERT_EQ(stopped.wait_for(kPromptly), std::future_status::ready) << "stop() waited for the server";
    EXPECT_EQ(entries(downloads()), std::vector<std::string>{});
    executor_->runPending();
    EXPECT_EQ(log_.text(), row.firstState);  // no failed("cancelled")

    // Nothing starts any more.
    EXPECT_FALSE(c->downloadAndStage(release()));
    c->checkForUpdates(true);
    c->stop();
    executor_->runPending();
    EXPECT_EQ(log_.text(), row.firstState);
    EXPECT_EQ(arrivals_->seen(), requests);
  }
}

}  // namespace
}  // namespace qmz
