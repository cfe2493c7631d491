// Release images: safe extraction of the archive and the bundle's seal and
// run checks, with archives built here.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ReleaseFixtures.hpp"
#include "UpdaterTestSupport.hpp"
#include "base/PrivateFiles.hpp"
#include "updater/DmgMounter.hpp"
#include "updater/ReleaseArchive.hpp"
#include "updater/SignatureVerifier.hpp"

namespace qmz {
namespace {

namespace fs = std::filesystem;
using testing::RawEntry;
using testing::TempFolder;

// The top-level bundle name that every archive here holds, the same name makeBundle uses by
// default.
constexpr const char* kBundle = "QuillmereHost.app";

class ReleaseImageTest : public ::testing::Test {
 protected:
  // The mounter's working folder. Mount folders and the extraction destination are created inside
  // it, which is what leftovers inspects.
  fs::path work() const { return temp_.path() / "Helper"; }
  fs::path destination() const { return work() / "extract-2.0.0"; }
  // Each call builds a fresh mounter. Passing a small maxBytes makes the total-size cap refuse
  // ordinary releases.
  DmgMounter mounter(std::uint64_t maxBytes = DmgMounter::kDefaultMaxTotalBytes) const {
    return DmgMounter(work(), maxBytes);
  }

  /// Names left in the working folder (mount folders must never stay).
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    std::error_code ec;
    // Iterating with an error_code means a work folder that does not exist yet gives an empty list
    // instead of a throw.
    for (fs::directory_iterator it(work(), ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    return names;
  }

  // Builds, seals and packs a default bundle with the given key into release.tar.xz under the temp
  // folder. Each call overwrites the previous archive.
  fs::path sealedArchive(const std::string& keyPem) {
    const fs::path bundle = testing::makeBundle(temp_.path() / "build");
    const fs::path archive = temp_.path() / "release.tar.xz";
    testing::sealAndPack(bundle, archive, keyPem);
    return archive;
  }

  TempFolder temp_;
};

TEST_F(ReleaseImageTest, GoodImageYieldsTheSealedBundleAndLeavesNoMount) {
  const fs::path archive = sealedArchive(testing::testKeyPair().privateKeyPem);
  const fs::path bundle = mounter().extractApp(archive, kBundle, destination());
  EXPECT_EQ(bundle, destination() / kBundle);
  EXPECT_EQ(readFile(bundle / "Contents" / "Resources" / "current-notes.txt"), "release 2.0.0\n");
  // The relative link survives extraction as a link with its original target text, not as a copy
  // of the file.
  EXPECT_EQ(fs::read_symlink(bundle / "Contents" / "Resources" / "current-notes.txt"), "notes.txt");
  // Only the destination remains in the work folder, which shows the temporary mount folder was
  // removed after extraction.
  EXPECT_EQ(leftovers(), std::vector<std::string>{"extract-2.0.0"});
  EXPECT_NO_THROW(SignatureVerifier(testing::testKeyPair().publicKeyHex).verify(bundle));

  // A second extraction replaces the older copy completely.
  testing::writeTextFile(bundle / "Contents" / "stale", "from before");
  // The stale file sits inside the returned bundle path. Its absence afterwards shows the old
  // folder was replaced, not merged into.
  mounter().extractApp(archive, kBundle, destination());
  EXPECT_FALSE(fs::exists(bundle / "Contents" / "stale"));
}

TEST_F(ReleaseImageTest, BundleOnlyInASubfolderIsNotFoundAndDetached) {
  const fs::path bundle = testing::makeBundle(temp_.path() / "build" / "nested");
  const fs::path archive = temp_.path() / "nested.tar.xz";
  // Packing the parent folder puts the bundle one level down, where extractApp does not look for
  // it.
  packReleaseArchive(temp_.path() / "build" / "nested", archive);  // top level: "nested/QuillmereHost.app"
  try {
    mounter().extractApp(archive, kBundle, destination());
    FAIL() << "extracted";
  } catch (const DmgMountError& e) {
    EXPECT_EQ(e.kind(), DmgMountError::Kind::appBundleNotFound);
    // The message names the temporary mount folder (a "mount-" entry directly in the work folder)
    // and the expected bundle name.
    EXPECT_TRUE(std::string(e.what()).starts_with("appBundleNotFound(in: \"" + work().string() + "/mount-"))
        << e.what();
    EXPECT_TRUE(std::string(e.what()).ends_with("\", expected: \"QuillmereHost.app\")")) << e.what();
  }
  EXPECT_TRUE(leftovers().empty());  // detached, and no destination made
}

TEST_F(ReleaseImageTest, AFailingCopyStillDetachesAndThrowsTheFileError) {
  const fs::path archive = sealedArchive(testing::testKeyPair().privateKeyPem);
  // A regular file where the destination's parent folder must be makes the copy fail after the
  // archive has been unpacked.
  testing::writeTextFile(work() / "blocker", "a file where the destination's parent should be");
  // The copy failure surfaces as FileError rather than DmgMountError, yet leftovers shows the
  // mount folder was still removed.
  EXPECT_THROW(mounter().extractApp(archive, kBundle, work() / "blocker" / "extract-2.0.0"), FileError);
  EXPECT_EQ(leftovers(), std::vector<std::string>{"blocker"});
}

TEST_F(ReleaseImageTest, HostileEntriesAreRefusedAndNothingRemains) {
  // Entry paths in the cases start with the bundle name and a slash, except the cases that test
  // the top level itself.
  const std::string app = std::string(kBundle) + "/";
  struct Case {
    const char* name;
    std::vector<RawEntry> entries;
    const char* message;
  };
  // Each case is one archive of raw entries. Every one must be refused with the refusal status and
  // an output holding the case's text.
  const std::vector<Case> cases = {
      {"dot-dot", {{app + "Contents/../../escape", RawEntry::Type::file, "x"}}, "\"..\" in"},
      {"absolute path", {{"/tmp/qmz-absolute-entry", RawEntry::Type::file, "x"}}, "absolute path"},
      {"link leaving the bundle",
       {{app + "Contents", RawEntry::Type::folder, "", 0755},
        {app + "Contents/escape", RawEntry::Type::symlink, "../../outside"}},
       "points outside the bundle"},
      {"absolute link", {{app + "passwd", RawEntry::Type::symlink, "/etc/passwd"}}, "points outside the bundle"},
      {"the bundle itself a link", {{kBundle, RawEntry::Type::symlink, "elsewhere"}}, "points outside the bundle"},
      {"hard link",
       {{app + "a", RawEntry::Type::file, "x"}, {app + "b", RawEntry::Type::hardlink, app + "a"}},
       "hard link"},
      {"fifo", {{app + "pipe", RawEntry::Type::fifo, ""}}, "is not a file, folder or link"},
      // Each link alone stays inside, read as text; followed through the
      // other link, "esc" leads out of the bundle and the mount folder.
      {"link leaving through an earlier link",
       {{app + "Contents", RawEntry::Type::folder, "", 0755},
        {app + "Contents/sub", RawEntry::Type::folder, "", 0755},
        {app + "Contents/sub/x", RawEntry::Type::symlink, ".."},
        {app + "Contents/sub/esc", RawEntry::Type::symlink, "x/../../.."}},
       "points outside the bundle"},
      {"link leaving through a later link",
       {{app + "Contents", RawEntry::Type::folder, "", 0755},
        {app + "Contents/sub", RawEntry::Type::folder, "", 0755},
        {app + "Contents/sub/esc", RawEntry::Type::symlink, "x/../../.."},
        {app + "Contents/sub/x", RawEntry::Type::symlink, ".."}},
       "points outside the bundle"},
      {"link named with a trailing slash",
       {{app + "Contents", RawEntry::Type::folder, "", 0755},
        {app + "Contents/esc/", RawEntry::Type::symlink, "../.."}},
       "points outside the bundle"},
  };
  // The same archive path is rewritten for each case. After every refusal the work folder must
  // hold nothing, not even a destination.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = temp_.path() / "hostile.tar.xz";
    testing::writeRawArchive(archive, c.entries);
    try {
      mounter().extractApp(archive, kBundle, destination());
      ADD_FAILURE() << "extracted";
    } catch (const DmgMountError& e) {
      // Entry refusals come as attachFailed with kRefusedEntryStatus as exit code. That sets them
      // apart from library failures, whose exit code is negative.
      EXPECT_EQ(e.kind(), DmgMountError::Kind::attachFailed);
      EXPECT_EQ(e.exitCode(), DmgMounter::kRefusedEntryStatus);
      EXPECT_NE(e.output().find(c.message), std::string::npos) << e.output();
    }
    EXPECT_TRUE(leftovers().empty());
  }
  // The absolute-path and escaping-link cases aim outside the temp work area. These checks show
  // nothing was written there, even partly.
  EXPECT_FALSE(fs::exists("/tmp/qmz-absolute-entry"));
  EXPECT_FALSE(fs::exists(temp_.path() / "outside"));
}

TEST_F(ReleaseImageTest, OnlyXzIsDecompressedAndNoOutsideProgramRuns) {
  // An lzop stream is decompressed by running "lzop -d" from PATH when the
  // library has no built-in decoder: a downloaded image must never start a
  // program before its seal is checked.
  const fs::path tools = temp_.path() / "tools";
  // The fake lzop touches this marker when run, so the marker's existence would prove an outside
  // decompressor started.
  const fs::path marker = temp_.path() / "decompressor-ran";
  // The script drains its input and exits 1, so even if run it would end promptly rather than
  // block on the pipe.
  testing::writeTextFile(tools / "lzop", "#!/bin/sh\ntouch '" + marker.string() + "'\ncat >/dev/null\nexit 1\n");
  fs::permissions(tools / "lzop", fs::perms(0755));
  const fs::path lzop = temp_.path() / "release.tar.lzo";
  // Written as a .lzo file: the lzop stream header the test comment refers to, padded with zeros.
  testing::writeTextFile(lzop, std::string("\x89LZO\x00\r\n\x1a\n", 9) + std::string(4096, '\0'));
  const fs::path gzip = temp_.path() / "release.tar.gz";
  // A well-formed gzip archive holding one folder. It must be refused too, because only xz is
  // accepted, not because it is broken.
  testing::writeRawArchive(gzip, {{std::string(kBundle) + "/Contents", RawEntry::Type::folder, "", 0755}}, "gzip");

  // PATH is saved and then pointed at the tools folder, so any lookup of "lzop" would find the
  // marker script.
  const char* oldPath = std::getenv("PATH");
  const std::string savedPath = oldPath != nullptr ? oldPath : "";
  ::setenv("PATH", tools.c_str(), 1);
  // Both archives must fail as attachFailed and leave no folders behind in the work folder.
  for (const fs::path& archive : {lzop, gzip}) {
    SCOPED_TRACE(archive.filename().string());
    try {
      mounter().extractApp(archive, kBundle, destination());
      ADD_FAILURE() << "extracted";
    } catch (const DmgMountError& e) {
      EXPECT_EQ(e.kind(), DmgMountError::Kind::attachFailed) << e.what();
    }
    EXPECT_TRUE(leftovers().empty());
  }
  ::setenv("PATH", savedPath.c_str(), 1);
  // Checked after PATH is restored: no decompressor process ran for either archive.
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ReleaseImageTest, LinksInsideTheBundleAreKeptAndSetIdBitsDropped) {
  const std::string app = std::string(kBundle) + "/";
  const fs::path archive = temp_.path() / "modes.tar.xz";
  // The "./" entry with mode 0777 and paths with and without a leading "./" must all land in the
  // same bundle folder.
  testing::writeRawArchive(archive, {{"./", RawEntry::Type::folder, "", 0777},  // as "tar -C dir ." writes
                                     {"./" + app + "Contents", RawEntry::Type::folder, "", 0755},
                                     {app + "Contents/tool", RawEntry::Type::file, "#!", 06755},
                                     {app + "Contents/sub", RawEntry::Type::folder, "", 0755},
                                     {app + "Contents/sub/up", RawEntry::Type::symlink, "../tool"},
                                     {app + "Contents/sub/x", RawEntry::Type::symlink, ".."},
                                     {app + "Contents/sub/via", RawEntry::Type::symlink, "x/sub/x/tool"}});
  // "via" resolves inside the bundle, so it is kept. From Contents/sub, x is ".." and leads to
  // Contents, then sub, then x again leads to Contents, then tool, giving Contents/tool.
  const fs::path bundle = mounter().extractApp(archive, kBundle, destination());
  struct stat info {};
  ASSERT_EQ(::stat((bundle / "Contents" / "tool").c_str(), &info), 0);
  // Masking with 07777 keeps the set-id bits in view. The packed mode was 06755, so 0755 means
  // both bits were cleared.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(fs::read_symlink(bundle / "Contents" / "sub" / "up"), "../tool");
  EXPECT_EQ(readFile(bundle / "Contents" / "sub" / "via"), "#!");  // through a link, still inside
}

TEST_F(ReleaseImageTest, FoldersStayOpenToTheirOwnerSoFailuresCanBeCleanedUp) {
  // A folder packed as 0000 or 0555 could not be emptied again by its owner:
  // the mount folder would outlive its detach and an extraction folder the
  // next staging's clean-up. Releases give their owner rwx on every folder.
  const std::string app = std::string(kBundle) + "/";
  const fs::path archive = temp_.path() / "closed.tar.xz";
  // Contents is packed as 0555 and closed as 0000. The file inside can only be written if
  // extraction can still enter closed.
  testing::writeRawArchive(archive, {{app + "Contents", RawEntry::Type::folder, "", 0555},
                                     {app + "Contents/closed", RawEntry::Type::folder, "", 0},
                                     {app + "Contents/closed/data", RawEntry::Type::file, "x", 0644}});
  const fs::path bundle = mounter().extractApp(archive, kBundle, destination());
  for (const fs::path& folder : {bundle / "Contents", bundle / "Contents" / "closed"}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The owner bits must be rwx on both folders, whatever was packed.
    EXPECT_EQ(info.st_mode & 0700, 0700u) << folder;
  }
  struct stat info {};
  ASSERT_EQ(::stat((bundle / "Contents").c_str(), &info), 0);
  // 0555 packed gives 0055 in the group and other bits: only the owner bits were raised.
  EXPECT_EQ(info.st_mode & 0077, 0055u);  // the rest as packed
}

TEST_F(ReleaseImageTest, ArchivesTheLibraryRefusesAndOversizedOnesFail) {
  const fs::path junk = temp_.path() / "junk.tar.xz";
  // 4096 bytes of one letter are not an xz stream, so libarchive itself rejects the input.
  testing::writeTextFile(junk, std::string(4096, 'j'));
  try {
    mounter().extractApp(junk, kBundle, destination());
    FAIL() << "extracted";
  } catch (const DmgMountError& e) {
    EXPECT_EQ(e.kind(), DmgMountError::Kind::attachFailed);
    // A library failure gives a negative exit code and carries a non-empty message as output,
    // unlike the entry refusals above.
    EXPECT_LT(e.exitCode(), 0);
    EXPECT_FALSE(e.output().empty());
  }

  const fs::path archive = sealedArchive(testing::testKeyPair().privateKeyPem);
  try {
    mounter(1000).extractApp(archive, kBundle, destination());  // /bin/true alone is larger
    FAIL() << "extracted";
  } catch (const DmgMountError& e) {
    // The size cap counts as an entry refusal: it uses the refusal status and names the limit in
    // the output.
    EXPECT_EQ(e.exitCode(), DmgMounter::kRefusedEntryStatus);
    EXPECT_NE(e.output().find("larger than 1000 bytes"), std::string::npos) << e.output();
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ReleaseImageTest, ContentsStayWithinTheFreeSpaceLessTheReserve) {
  const fs::path archive = sealedArchive(testing::testKeyPair().privateKeyPem);
  // 64 << 20 = 67108864 bytes, the amount that must stay free after the release is written.
  constexpr std::uint64_t kReserve = std::uint64_t{64} << 20;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> free;
    const char* refusal;  // nothing: extracted
  };
  // Half the reserve is 33554432. Reserve + 1000 is 67109864, which leaves only 1000 usable bytes,
  // fewer than the release needs. Unknown free space falls back to the size cap alone.
  const Case cases[] = {
      {"plenty of space", std::uint64_t{1} << 30, nullptr},
      {"free space unknown: the cap alone", std::nullopt, nullptr},
      {"less free than the reserve", kReserve / 2, "only 33554432 are free, less than the 67108864 that stay free"},
      {"a little more than the reserve", kReserve + 1000, "67109864 are free of which 67108864 stay free"},
  };
  // The refusal says what the whole release needs: all its files' contents.
  std::uint64_t needed = 0;
  {
    // The expected need is counted here on its own, by summing the sizes of regular-file entries.
    // Folders and links add nothing.
    std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    archive_read_support_filter_xz(reader.get());
    archive_read_support_format_tar(reader.get());
    ASSERT_EQ(archive_read_open_filename(reader.get(), archive.c_str(), 1 << 16), ARCHIVE_OK);
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
      if (archive_entry_filetype(entry) == AE_IFREG) needed += static_cast<std::uint64_t>(archive_entry_size(entry));
    }
  }
  // Every refusal's output starts with this prefix and ends with the case's own text.
  const std::string needs = "not enough free space: the release needs " + std::to_string(needed) + " bytes, and ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fs::path> asked;
    // The last argument replaces the free-space query. It records each folder asked about and
    // answers with the case's value, where nullopt means unknown.
    const DmgMounter mounter(work(), DmgMounter::kDefaultMaxTotalBytes, DmgMounter::kDefaultMaxEntries, kReserve,
                             [&](const fs::path& folder) {
                               asked.push_back(folder);
                               return c.free;
                             });
    // Removed before each case, because a successful case leaves the extracted bundle there.
    fs::remove_all(destination());
    try {
      mounter.extractApp(archive, kBundle, destination());
      EXPECT_EQ(c.refusal, nullptr) << "extracted";
    } catch (const DmgMountError& e) {
      ASSERT_NE(c.refusal, nullptr) << e.what();
      EXPECT_EQ(e.exitCode(), DmgMounter::kRefusedEntryStatus);
      EXPECT_EQ(e.output(), needs + c.refusal);
      // A space refusal happens before anything is written to the destination.
      EXPECT_FALSE(fs::exists(destination()));
    }
    // Free space is asked exactly once per extraction, whether or not it is refused.
    ASSERT_EQ(asked.size(), 1u);
    // The folder asked about is a direct child of the canonical work folder. So the space measured
    // is on the file system the release is unpacked to.
    EXPECT_EQ(asked[0].parent_path(), fs::canonical(work()));  // the mount folder's own file system
    // At most the destination may remain, so the mount folder is gone in every case.
    for (const auto& name : leftovers()) EXPECT_EQ(name, destination().filename().string());
  }
}

// The seal and run checks on a bundle, each failing the way it should.
class SealTest : public ReleaseImageTest {
 protected:
  // makeBundle over the same folder resets the files, modes and link, then the test key reseals
  // it. The tests call it between cases to start clean.
  fs::path sealedBundle() {
    const fs::path bundle = testing::makeBundle(temp_.path() / "build");
    BundleSeal::seal(bundle, testing::testKeyPair().privateKeyPem);
    return bundle;
  }
  // Every expected failure has exit code 1 and exactly the given output text.
  static void expectFailure(const fs::path& bundle, SignatureVerificationError::Kind kind,
                            const std::string& output) {
    try {
      SignatureVerifier(testing::testKeyPair().publicKeyHex).verify(bundle);
      ADD_FAILURE() << "verified";
    } catch (const SignatureVerificationError& e) {
      EXPECT_EQ(e.kind(), kind) << e.what();
      EXPECT_EQ(e.exitCode(), 1);
      EXPECT_EQ(e.output(), output);
    }
  }
};

TEST_F(SealTest, EveryChangeToASealedBundleIsNamedWithItsPath) {
  using Kind = SignatureVerificationError::Kind;
  const fs::path bundle = sealedBundle();
  const fs::path notes = bundle / "Contents" / "Resources" / "notes.txt";
  EXPECT_NO_THROW(SignatureVerifier(testing::testKeyPair().publicKeyHex).verify(bundle));

  testing::writeTextFile(notes, "changed after sealing\n");
  // A content change after sealing is reported as "modified" with the full path.
  expectFailure(bundle, Kind::codesignFailed, "modified: " + notes.string());

  sealedBundle();
  // Only the mode changed here, and it is still reported as modified, so the seal covers modes as
  // well as contents.
  fs::permissions(notes, fs::perms(0666));
  expectFailure(bundle, Kind::codesignFailed, "modified: " + notes.string());

  sealedBundle();
  testing::writeTextFile(bundle / "Contents" / "extra file", "x");
  // A name the seal does not list is reported as "not sealed", with its space written as %20 in
  // the message.
  expectFailure(bundle, Kind::codesignFailed, "not sealed: " + (bundle / "Contents" / "extra%20file").string());
  // Removed so the next sealedBundle call does not carry the extra file into the new seal.
  fs::remove(bundle / "Contents" / "extra file");

  sealedBundle();
  fs::remove(notes);
  expectFailure(bundle, Kind::codesignFailed, "missing: " + notes.string());

  // The bundle is rebuilt without resealing with the test key, then sealed with the other key. The
  // seal's list is intact, but its signature fails.
  testing::makeBundle(temp_.path() / "build");
  BundleSeal::seal(bundle, testing::otherKeyPair().privateKeyPem);
  expectFailure(bundle, Kind::codesignFailed,
                "seal signature does not verify with the release key: " + (bundle / BundleSeal::kSealPath).string());

  // With the seal file gone, the failure names the missing seal path itself.
  fs::remove(bundle / BundleSeal::kSealPath);
  expectFailure(bundle, Kind::codesignFailed,
                "not sealed: " + (bundle / BundleSeal::kSealPath).string() + " is missing");

  // A verifier without a usable key refuses every bundle.
  sealedBundle();
  // An empty key string cannot verify any seal, so even a freshly sealed bundle is refused.
  EXPECT_THROW(SignatureVerifier("").verify(bundle), SignatureVerificationError);
}

TEST_F(SealTest, TheBundleFolderAndTheSealMayNotBeWritableByOthers) {
  // The list names what lies inside the bundle, not the bundle folder or the
  // seal file: a world-writable bundle folder (an archive can say so) would
  // let any local user put another Contents in after the check.
  using Kind = SignatureVerificationError::Kind;
  const fs::path bundle = sealedBundle();
  // 0777 on the bundle folder fails even though every listed file matches the seal.
  fs::permissions(bundle, fs::perms(0777));
  expectFailure(bundle, Kind::codesignFailed, "writable by group or others: " + bundle.string());

  fs::permissions(bundle, fs::perms(0755));
  // The same rule applies to the seal file once the folder is back at 0755.
  fs::permissions(bundle / BundleSeal::kSealPath, fs::perms(0666));
  expectFailure(bundle, Kind::codesignFailed,
                "writable by group or others: " + (bundle / BundleSeal::kSealPath).string());

  fs::permissions(bundle / BundleSeal::kSealPath, fs::perms(0644));
  EXPECT_NO_THROW(SignatureVerifier(testing::testKeyPair().publicKeyHex).verify(bundle));
}

TEST_F(SealTest, TheMainProgramMustBeAnOwnNativeElfExecutable) {
  using Kind = SignatureVerificationError::Kind;
  const fs::path bundle = sealedBundle();
  const fs::path program = bundle / SignatureVerifier::kMainExecutable;

  // A script replaces the program and the bundle is resealed, so only the run check can fail.
  testing::writeTextFile(program, "#!/bin/sh\necho hi\n");
  fs::permissions(program, fs::perms(0755));
  BundleSeal::seal(bundle, testing::testKeyPair().privateKeyPem);
  // Run-check failures are spctlFailed, while seal failures are codesignFailed.
  expectFailure(bundle, Kind::spctlFailed, "not an ELF program: " + program.string());

  sealedBundle();
  // 0757 gives others write permission. After resealing the seal passes and the run check refuses.
  fs::permissions(program, fs::perms(0757));
  BundleSeal::seal(bundle, testing::testKeyPair().privateKeyPem);
  expectFailure(bundle, Kind::spctlFailed, "writable by group or others: " + program.string());

  sealedBundle();
  // 0644 has no execute bit, so the resealed program is refused as not executable.
  fs::permissions(program, fs::perms(0644));
  BundleSeal::seal(bundle, testing::testKeyPair().privateKeyPem);
  expectFailure(bundle, Kind::spctlFailed, "not executable: " + program.string());

  // The seal is checked first: an unsealed bundle never reaches the run check.
  fs::remove(bundle / BundleSeal::kSealPath);
  expectFailure(bundle, Kind::codesignFailed,
                "not sealed: " + (bundle / BundleSeal::kSealPath).string() + " is missing");
}

TEST(SignatureVerificationErrorTest, RendersAsItsCase) {
  // The rendering names the case and its fields and escapes the quotes inside the output.
  EXPECT_STREQ(SignatureVerificationError::codesignFailed(1, "missing: /a \"b\"").what(),
               "codesignFailed(exitCode: 1, output: \"missing: /a \\\"b\\\"\")");
  // Errors built from the same case and values compare equal, and the same values under another
  // case do not.
  EXPECT_EQ(SignatureVerificationError::spctlFailed(1, "x"), SignatureVerificationError::spctlFailed(1, "x"));
  EXPECT_FALSE(SignatureVerificationError::spctlFailed(1, "x") == SignatureVerificationError::codesignFailed(1, "x"));
}

TEST(RunProcessTest, OnePipeForBothStreamsAndNoShell) {
  TempFolder temp;
  // A folder name with spaces shows that an argument reaches the program whole, without word
  // splitting.
  const fs::path spaced = temp.path() / "a folder with spaces";
  fs::create_directories(spaced);
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::int32_t exitCode;
    std::string output;
  };
  // Each case runs /bin/sh directly with its arguments. Output and exit code come back together in
  // one result.
  const std::vector<Case> cases = {
      {"standard error only", {"-c", "echo oops >&2; exit 3"}, 3, "oops\n"},
      {"interleaved", {"-c", "echo a; echo b >&2; echo c"}, 0, "a\nb\nc\n"},
      {"invalid UTF-8", {"-c", "printf 'ok \\377\\300\\200 \\343\\201 end'"}, 0,
       "ok \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD end"},
      {"a path with spaces is one argument", {"-c", "test -d \"$1\" && printf '%s' \"$1\"", "sh", spaced.string()}, 0,
       spaced.string()},
      {"no output", {"-c", "exit 0"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = SignatureVerifier::runProcess("/bin/sh", c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode);
    // Both streams share one pipe, so the order across them is kept, as the interleaved case
    // checks.
    EXPECT_EQ(result.combinedOutput, c.output);
  }

  // Far more than a pipe holds still runs to its end, all of it returned.
  const auto large = SignatureVerifier::runProcess("/bin/sh", {"-c", "head -c 500000 /dev/zero | tr '\\0' x; echo done >&2"});
  // 500000 bytes is more than a pipe buffer holds, so the output must be read while the child
  // runs, or the child would block.
  EXPECT_EQ(large.exitCode, 0);
  EXPECT_EQ(large.combinedOutput, std::string(500000, 'x') + "done\n");

  // A program that does not exist throws ProcessLaunchError instead of returning an exit code.
  EXPECT_THROW(SignatureVerifier::runProcess(temp.path() / "no-such-tool", {}), ProcessLaunchError);
}

TEST(Utf8LossyTest, ReplacesEachBrokenSequence) {
  // Empty input gives empty output, and valid multibyte text passes through unchanged.
  EXPECT_EQ(decodeUtf8Lossy(""), "");
  EXPECT_EQ(decodeUtf8Lossy("h\xC3\xA9llo \xE2\x9C\x93"), "h\xC3\xA9llo \xE2\x9C\x93");
  EXPECT_EQ(decodeUtf8Lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(decodeUtf8Lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");                       // cut short
}

}  // namespace
}  // namespace qmz
