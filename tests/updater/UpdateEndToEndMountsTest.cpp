// The road of an update on disks that fill and folders that cannot be
// written: a small tmpfs or a read-only mount where the update keeps or puts
// its files.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "PrivateMounts.hpp"
#include "UpdateEndToEndFixture.hpp"
#include "updater/ReleaseArchive.hpp"

namespace qmz {
namespace {

using namespace update_test;

/// A tar.xz of a few kilobytes whose one file, inside a bundle folder,
/// expands to `bytes` of zeros.
void writeZeroBomb(const fs::path& path, std::uint64_t bytes) {
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
  archive_write_add_filter_xz(writer.get());
  archive_write_set_format_pax_restricted(writer.get());
  ASSERT_EQ(archive_write_open_filename(writer.get(), path.c_str()), ARCHIVE_OK);
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(entry.get(), "QuillmereHost.app/Contents/Resources/zeros");
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes));
  ASSERT_EQ(archive_write_header(writer.get(), entry.get()), ARCHIVE_OK);
  const std::string chunk(1 << 20, '\0');
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    ASSERT_EQ(archive_write_data(writer.get(), chunk.data(), length), static_cast<la_ssize_t>(length));
    left -= length;
  }
  ASSERT_EQ(archive_write_close(writer.get()), ARCHIVE_OK);
}

// Cases that need a small disk or a read-only folder: the process moves into
// a mount namespace of its own before the first of them starts anything.
class UpdateEndToEndMountsTest : public UpdateEndToEndTest {
 protected:
  static void SetUpTestSuite() { namespaceProblem() = testing::enterPrivateMountNamespace(); }
  static std::string& namespaceProblem() {
    static std::string problem;
    return problem;
  }
  void SetUp() override {
    if (!namespaceProblem().empty()) {
      GTEST_SKIP() << "SKIPPED: needs a mount namespace of its own (" << namespaceProblem() << ")";
    }
  }
  static std::optional<std::uint64_t> freeBytes(const fs::path& folder) { return DmgMounter::availableBytes(folder); }
};

TEST_F(UpdateEndToEndMountsTest, ADecompressionBombIsRefusedAndTheDiskIsLeftAsItWas) {
  testing::ScopedMount disk;
  ASSERT_EQ(disk.tmpfs(helper(), std::uint64_t{96} << 20), "");
  // 160 MiB of zeros in a few kilobytes: more than the disk holds, far less
  // than the cap on a release.
  writeZeroBomb(temp_.path() / "bomb.tar.xz", std::uint64_t{160} << 20);
  publish(temp_.path() / "bomb.tar.xz", "2.0.0");
  const auto before = freeBytes(helper());
  ASSERT_TRUE(before);

  auto c = controller(1);
  const UpdateState last = checkAndStage(*c);
  ASSERT_EQ(last.kind, Kind::failed) << log_.text();
  // What the release needs, and what the disk has.
  EXPECT_TRUE(last.message.starts_with("attachFailed(exitCode: -30, output: \"not enough free space: the release needs " +
                                       std::to_string(std::uint64_t{160} << 20) + " bytes, and "))
      << last.message;
  EXPECT_NE(last.message.find(" are free of which 67108864 stay free"), std::string::npos) << last.message;
  EXPECT_EQ(freeBytes(helper()), before);
  EXPECT_TRUE(extractionLeftovers().empty());
  EXPECT_FALSE(fs::exists(versions() / "2.0.0"));
}

TEST_F(UpdateEndToEndMountsTest, ADiskThatFillsDuringExtractionIsReportedAsFull) {
  testing::ScopedMount disk;
  ASSERT_EQ(disk.tmpfs(helper(), std::uint64_t{8} << 20), "");
  // A genuine release, larger than the disk.
  publishLargeRelease(std::size_t{16} << 20);
  const auto before = freeBytes(helper());

  // The free space read before the extraction no longer holds once it
  // writes: another program filled the disk meanwhile.
  auto mounter = std::make_shared<DmgMounter>(helper(), DmgMounter::kDefaultMaxTotalBytes,
                                              DmgMounter::kDefaultMaxEntries, 0,
                                              [](const fs::path&) { return std::optional<std::uint64_t>(1ull << 40); });
  auto c = controller(1, "1.0.0", mounter);
  const UpdateState last = checkAndStage(*c);
  ASSERT_EQ(last.kind, Kind::failed) << log_.text();
  EXPECT_TRUE(last.message.starts_with("attachFailed(")) << last.message;
  EXPECT_NE(last.message.find("large.bin"), std::string::npos) << last.message;
  EXPECT_NE(last.message.find("No space left on device (errno 28)"), std::string::npos) << last.message;
  EXPECT_EQ(freeBytes(helper()), before);
  EXPECT_TRUE(extractionLeftovers().empty());
}

TEST_F(UpdateEndToEndMountsTest, AFolderTheHostCannotWriteStopsTheSwapBeforeTheHostQuits) {
  package();
  testing::StandInHost oldHost;
  auto c = controller(oldHost.pid());
  ASSERT_EQ(checkAndStage(*c).kind, Kind::readyToApply) << log_.text();
  const InstalledVersion installed = *log_.snapshot().back().installed;

  testing::ScopedMount locked;  // as an installation owned by root is to its user
  ASSERT_EQ(locked.readOnly(temp_.path() / "Applications"), "");
  try {
    c->applyUpdate(installed);
    FAIL() << "a swap was started";
  } catch (const AppSwapError& e) {
    EXPECT_EQ(e.kind(), AppSwapError::Kind::targetFolderNotWritable);
    EXPECT_EQ(std::string(e.what()), "targetFolderNotWritable(folder: \"" + (temp_.path() / "Applications").string() +
                                         "\", underlying: \"Read-only file system\")");
  }
  for (const auto& entry : fs::directory_iterator(helper())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("swap-")) << entry.path();
  }
}

TEST_F(UpdateEndToEndMountsTest, AFolderThatBecomesReadOnlyDuringTheSwapGetsTheOldHostBack) {
  package();
  makeTargetRelaunchable();
  // The old host reports its start beside its bundle, in a folder that will
  // be read-only by then: the report goes through a link to a writable one.
  fs::create_directories(temp_.path() / "reports");
  fs::create_symlink(temp_.path() / "reports" / "relaunched.txt", temp_.path() / "Applications" / "relaunched.txt");
  testing::StandInHost oldHost;
  auto c = controller(oldHost.pid());
  ASSERT_EQ(checkAndStage(*c).kind, Kind::readyToApply) << log_.text();
  const fs::path swapLog = c->applyUpdate(*log_.snapshot().back().installed);

  testing::ScopedMount locked;
  ASSERT_EQ(locked.readOnly(temp_.path() / "Applications"), "");
  oldHost.quit();
  const fs::path report = temp_.path() / "reports" / "relaunched.txt";
  ASSERT_TRUE(waitForReport(report)) << readFileIfPresent(swapLog).value_or("(no swap log)");
  EXPECT_EQ(readFile(report), (target_ / "Contents" / "MacOS" / "quillmere-host").string() + "\n");
  EXPECT_TRUE(fs::exists(target_ / "Contents" / "old-only"));
  ASSERT_TRUE(waitFor([&] { return readFileIfPresent(swapLog).value_or("").find("relaunched") != std::string::npos; }));
  EXPECT_NE(readFile(swapLog).find("failed: cannot copy the source next to the target"), std::string::npos)
      << readFile(swapLog);
}

// The manifest is not signed: whoever serves it names the file and its
// digest. A download may not fill the cache's disk, and goes when refused.
TEST_F(UpdateEndToEndMountsTest, AnImageTheCacheDiskCannotSpareIsRefusedAndNothingStays) {
  testing::ScopedMount disk;
  const fs::path downloads = temp_.path() / "Downloads";
  ASSERT_EQ(disk.tmpfs(downloads, std::uint64_t{96} << 20), "");
  // More than the disk can spare above the reserve, far less than the cap.
  std::string junk(std::size_t{48} << 20, '\0');
  for (std::size_t i = 0; i < junk.size(); i += 4096) junk[i] = static_cast<char>(i / 4096);
  testing::writeTextFile(temp_.path() / "junk.tar.xz", junk);
  junk.clear();
  publish(temp_.path() / "junk.tar.xz", "2.0.0");
  const auto before = freeBytes(downloads);
  ASSERT_TRUE(before);

  auto c = controller(1);
  const UpdateState last = checkAndStage(*c);
  ASSERT_EQ(last.kind, Kind::failed) << log_.text();
  // What the release needs, as its server announced it, beside what is free.
  EXPECT_EQ(last.message, "notEnoughSpace(needed: " + std::to_string(std::size_t{48} << 20) + ", free: " +
                              std::to_string(*before) + ", reserve: 67108864)");
  EXPECT_EQ(freeBytes(downloads), before);
  EXPECT_TRUE(fs::is_empty(downloads));
}

// The store shares its disk with the host's pairings, keys and logs: a
// bundle that does not fit is refused before a byte is copied, with its
// cause, and nothing of it is listed or left.
TEST_F(UpdateEndToEndMountsTest, AStoreDiskTooSmallForTheBundleIsRefusedWithItsCause) {
  testing::ScopedMount disk;
  ASSERT_EQ(disk.tmpfs(versions(), std::uint64_t{16} << 20), "");
  publishLargeRelease(std::size_t{24} << 20);
  const auto before = freeBytes(versions());

  auto c = controller(1);
  const UpdateState last = checkAndStage(*c);
  ASSERT_EQ(last.kind, Kind::failed) << log_.text();
  EXPECT_TRUE(last.message.starts_with("not enough free space to store 2.0.0: the bundle needs ")) << last.message;
  // Less is free than must stay free: said as it is.
  EXPECT_NE(last.message.find(" bytes, and only " + std::to_string(*before) + " are free, less than the 67108864 "
                              "that stay free, in "),
            std::string::npos)
      << last.message;
  EXPECT_TRUE(last.message.ends_with(": No space left on device")) << last.message;
  EXPECT_EQ(freeBytes(versions()), before);
  EXPECT_TRUE(fs::is_empty(versions()));
  EXPECT_TRUE(extractionLeftovers().empty());
  EXPECT_TRUE(fs::is_empty(temp_.path() / "Downloads"));
  EXPECT_TRUE(c->versionStore().listInstalledVersions("1.0.0").empty());
}

// A release staged again (offered again, or after a failed swap) while its
// first copy is stored: that copy goes only once the new one is whole, so
// both must fit above the reserve. On a disk that holds one, the second
// staging is refused by its cause before a byte is written, the disk never
// runs full, and the first copy stays.
TEST_F(UpdateEndToEndMountsTest, StagingAStoredReleaseAgainOnATightDiskIsRefusedAndKeepsTheFirstCopy) {
  testing::ScopedMount disk;
  // Room for one copy above the reserve, not for two: with the first copy
  // stored, less than a bundle is free, but more than the reserve.
  constexpr std::uint64_t kBundleBytes = std::uint64_t{72} << 20;
  ASSERT_EQ(disk.tmpfs(versions(), kBundleBytes + VersionStore::kDefaultFreeSpaceReserve + (std::uint64_t{4} << 20)),
            "");
  publishLargeRelease(kBundleBytes);
  auto c = controller(1);
  ASSERT_EQ(checkAndStage(*c).kind, Kind::readyToApply) << log_.text();
  const fs::path stored = versions() / "2.0.0" / kBundle;
  const std::string plist = readFile(stored / "Contents" / "Info.plist");
  const auto before = freeBytes(versions());
  ASSERT_TRUE(before);

  // The least free space seen while the second staging runs.
  std::atomic<bool> watching{true};
  std::atomic<std::uint64_t> least{*before};
  std::thread watcher([&] {
    while (watching) {
      if (const auto now = freeBytes(versions()); now && *now < least) least = *now;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  {
    std::lock_guard lock(log_.mutex);
    log_.states.clear();
  }
  const UpdateState last = checkAndStage(*c);
  watching = false;
  watcher.join();

  ASSERT_EQ(last.kind, Kind::failed) << log_.text();
  EXPECT_TRUE(last.message.starts_with("not enough free space to store 2.0.0: the bundle needs ")) << last.message;
  EXPECT_NE(last.message.find(" bytes, and " + std::to_string(*before) + " are free of which 67108864 stay free"),
            std::string::npos)
      << last.message;
  EXPECT_TRUE(last.message.ends_with(": No space left on device")) << last.message;
  EXPECT_GE(least.load(), VersionStore::kDefaultFreeSpaceReserve);
  EXPECT_EQ(freeBytes(versions()), before);
  // The first copy is still there, whole, and the only entry.
  EXPECT_EQ(readFile(stored / "Contents" / "Info.plist"), plist);
  EXPECT_EQ(fs::file_size(stored / "Contents" / "Resources" / "large.bin"), kBundleBytes);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(versions())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"2.0.0"});
  const auto listed = c->versionStore().listInstalledVersions("1.0.0");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].bundleURL, stored);
}

}  // namespace
}  // namespace qmz
