/*
 * Tests PairedDeviceStore, which keeps paired devices in one compact JSON object keyed by device
 * key, with dates as seconds since 2001-01-01. Loading never changes the file, and it returns an
 * empty map for a missing or unusable file, reporting an unusable one once on standard error. The
 * next save moves an unusable file aside under a name stamped with the ManualClock time, then
 * writes atomically with private modes. Each save carries a revision, and a save older than the
 * last one written is skipped.
 */
#include "pairing/PairedDeviceStore.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/TempFolder.hpp"

namespace qmz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

constexpr Date referenceDate{std::chrono::seconds{978'307'200}};  // 2001-01-01T00:00:00Z

// Masks the mode to permission bits and reports a failed stat as a test failure.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// pairedAt lands 86,400.5 seconds after the reference date, the number the date test expects to
// find in the file.
PairedDevice sampleDevice(std::string id) {
  PairedDevice device;
  device.deviceID = std::move(id);
  device.publicKey = "BKey";
  device.tokenHash = std::string(64, 'a');
  device.pairedAt = referenceDate + 86'400s + 500ms;
  return device;
}

class PairedDeviceStoreTest : public ::testing::Test {
 protected:
  TempFolder temp;
  fs::path file = temp.path() / "QuillmereHost" / "paired-devices.json";
  ManualClock clock;  // 2023-11-14T22:13:20Z
  PairedDeviceStore store{file, clock};

  /// Loads while capturing standard error.
  PairedDeviceStore::Devices loadCapturing(std::string& err) {
    ::testing::internal::CaptureStderr();
    auto devices = store.load();
    err = ::testing::internal::GetCapturedStderr();
    return devices;
  }
};

// A missing file loads as empty without creating even its folder.
TEST_F(PairedDeviceStoreTest, MissingFileIsAnEmptyStoreAndLeavesNoFile) {
  std::string err;
  EXPECT_TRUE(loadCapturing(err).empty());
  EXPECT_EQ(err, "");
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST_F(PairedDeviceStoreTest, DatesAreSecondsSinceTheReferenceDate) {
  // Date{} sits 978,307,200 seconds before the reference date, hence the negative value; a value
  // as large as 1e300 has no Date, so that conversion gives nothing.
  EXPECT_EQ(secondsSinceReferenceDate(referenceDate), 0.0);
  EXPECT_EQ(secondsSinceReferenceDate(Date{}), -978'307'200.0);
  EXPECT_EQ(dateFromSecondsSinceReferenceDate(86'400.5), referenceDate + 86'400s + 500ms);
  EXPECT_EQ(dateFromSecondsSinceReferenceDate(1e300), std::nullopt);

  PairedDevice device = sampleDevice("phone");
  device.lastConnectedAt = referenceDate - 1s;
  store.save({{"phone", device}}, 1);

  Json written = parseJson(readFile(file));
  EXPECT_EQ(written["phone"]["pairedAt"], 86'400.5);
  EXPECT_TRUE(written["phone"]["pairedAt"].is_number());
  EXPECT_EQ(written["phone"]["lastConnectedAt"], -1.0);
  // Compact, and absent fields are left out rather than written as null.
  EXPECT_EQ(readFile(file).find_first_of("\n "), std::string::npos);
  EXPECT_FALSE(written["phone"].contains("deviceName"));

  PairedDeviceStore reopened(file, clock);
  auto loaded = reopened.load();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.at("phone"), device);
}

TEST_F(PairedDeviceStoreTest, NullOptionalsAndUnknownKeysAreDroppedOnTheNextWrite) {
  fs::create_directories(file.parent_path());
  // Unknown keys and null optionals load without complaint but are gone after the next save;
  // integer and fractional dates both read.
  writeFile(file, R"({"k1":{"deviceID":"other-id","publicKey":"p","tokenHash":"h",)"
                  R"("pairedAt":12.25,"deviceName":null,"colour":"blue","macAddress":"aa"},"k2":)"
                  R"({"deviceID":"k2","publicKey":"p","tokenHash":"h","pairedAt":-3}})");
  std::string err;
  auto devices = loadCapturing(err);
  EXPECT_EQ(err, "");
  ASSERT_EQ(devices.size(), 2u);
  // The member name is the key; the record's own identifier is not compared.
  EXPECT_EQ(devices.at("k1").deviceID, "other-id");
  EXPECT_EQ(devices.at("k1").deviceName, std::nullopt);
  EXPECT_EQ(devices.at("k1").macAddress, "aa");
  EXPECT_EQ(devices.at("k1").pairedAt, referenceDate + 12'250ms);
  EXPECT_EQ(devices.at("k2").pairedAt, referenceDate - 3s);

  store.save(devices, 1);
  Json written = parseJson(readFile(file));
  EXPECT_FALSE(written["k1"].contains("deviceName"));
  EXPECT_FALSE(written["k1"].contains("colour"));
  EXPECT_EQ(written["k1"]["macAddress"], "aa");
}

// On load, a date beyond the range that converts is clamped rather than rejected: 1e300 becomes a
// date over 200 years ahead, and -1e15 becomes one over 200 years before 1970.
TEST_F(PairedDeviceStoreTest, AFarDateKeepsTheDeviceWithTheDateClamped) {
  fs::create_directories(file.parent_path());
  writeFile(file, R"({"far":{"deviceID":"far","publicKey":"p","tokenHash":"h","pairedAt":1e300,)"
                  R"("lastConnectedAt":-1e15},"near":{"deviceID":"near","publicKey":"p","tokenHash":"h",)"
                  R"("pairedAt":5}})");
  std::string err;
  auto devices = loadCapturing(err);
  EXPECT_EQ(err, "");
  ASSERT_EQ(devices.size(), 2u);
  const PairedDevice& far = devices.at("far");
  EXPECT_GT(far.pairedAt, referenceDate + 200 * 365 * 24h);
  ASSERT_TRUE(far.lastConnectedAt.has_value());
  EXPECT_LT(*far.lastConnectedAt, Date{} - 200 * 365 * 24h);
  EXPECT_EQ(devices.at("near").pairedAt, referenceDate + 5s);

  // The clamped dates write back as numbers that read again.
  store.save(devices, 1);
  PairedDeviceStore reopened(file, clock);
  EXPECT_EQ(reopened.load(), devices);
}

// Any unusable file is rejected as a whole, reported once, and kept aside
// (not overwritten) when the first write comes.
TEST_F(PairedDeviceStoreTest, UnusableFileIsReportedAndMovedAsideBeforeTheFirstWrite) {
  const std::string good = R"("ok":{"deviceID":"ok","publicKey":"p","tokenHash":"h","pairedAt":1})";
  // The cases are an empty file, invalid JSON, a non-object, a record missing tokenHash beside a
  // good one, a string date and a null record; the good record is lost along with the bad one.
  const std::string cases[] = {
      "",
      "{not json",
      "[]",
      "{" + good + R"(,"bad":{"deviceID":"bad","publicKey":"p","pairedAt":1}})",  // no tokenHash
      R"({"bad":{"deviceID":"bad","publicKey":"p","tokenHash":"h","pairedAt":"yesterday"}})",
      R"({"bad":null})",
      // A number too large for a double: the JSON reader fails with another kind of error.
      R"({"bad":{"deviceID":"bad","publicKey":"p","tokenHash":"h","pairedAt":1e400}})",
  };
  for (const std::string& content : cases) {
    SCOPED_TRACE(content);
    // Each case gets its own folder, so the moved-aside copy and the new file are checked in
    // isolation.
    TempFolder folder;
    const fs::path path = folder.path() / "paired-devices.json";
    writeFile(path, content);
    PairedDeviceStore damaged(path, clock);

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(damaged.load().empty());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[PairingManager] load failed: ", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(readFile(path), content);  // loading alone changes nothing

    ::testing::internal::CaptureStderr();
    damaged.save({{"new", sampleDevice("new")}}, 1);
    const std::string moved = ::testing::internal::GetCapturedStderr();
    // The aside name adds .corrupt- and the clock time in compact UTC form to the file name.
    const fs::path aside = folder.path() / "paired-devices.json.corrupt-20231114T221320Z";
    EXPECT_NE(moved.find(aside.string()), std::string::npos) << moved;
    EXPECT_EQ(readFile(aside), content);
    EXPECT_TRUE(parseJson(readFile(path)).contains("new"));

    // Only the first write moves anything.
    clock.advance(1s);
    ::testing::internal::CaptureStderr();
    // A second save finds nothing to move and writes the empty map as {}; stepping the clock back
    // afterwards restores the time that the next case's aside name expects.
    damaged.save({}, 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(readFile(path), "{}");
    clock.advance(-1s);
  }
}

TEST_F(PairedDeviceStoreTest, AKeyFromTheFileCannotForgeALogLine) {
  // The failure names the device's key; a key holding a line break must stay
  // inside the one "load failed" line.
  fs::create_directories(file.parent_path());
  // The key holds a line break and an escape sequence, and the record lacks tokenHash, which makes
  // the whole file unusable.
  writeFile(file, R"({"x\n[TLS] forged\u001b[2J":{"deviceID":"x","publicKey":"p","pairedAt":1}})");
  std::string err;
  EXPECT_TRUE(loadCapturing(err).empty());
  EXPECT_EQ(err.rfind("[PairingManager] load failed: ", 0), 0u) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  // Control characters appear escaped, \n as backslash-n and the escape byte as \x1b, which keeps
  // the report on one line.
  EXPECT_NE(err.find("x\\n[TLS] forged\\x1b[2J"), std::string::npos) << err;
}

TEST_F(PairedDeviceStoreTest, FileIsPrivateAndWrittenAtomically) {
  store.save({{"phone", sampleDevice("phone")}}, 1);
  // The store creates both missing folders with mode 0700 and the file with mode 0600.
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(modeOf(file.parent_path().parent_path()), 0700u);  // created by us too
  EXPECT_EQ(modeOf(file), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // An existing folder open to others is closed up.
  TempFolder other;
  fs::permissions(other.path(), fs::perms(0755));
  PairedDeviceStore second(other.path() / "paired-devices.json", clock);
  second.save({}, 1);
  EXPECT_EQ(modeOf(other.path()), 0700u);
  EXPECT_EQ(modeOf(other.path() / "paired-devices.json"), 0600u);
}

TEST_F(PairedDeviceStoreTest, LoadingRemovesWhatAnInterruptedSaveLeftBehind) {
  store.save({{"phone", sampleDevice("phone")}}, 1);
  // Only files named with a dot, the store's file name and a suffix are removed on load; other
  // files in the folder stay.
  const fs::path leftover = file.parent_path() / ".paired-devices.json.q1W2e3";
  std::ofstream(leftover) << "{\"half";
  const fs::path unrelated = file.parent_path() / "notes.txt";
  std::ofstream(unrelated) << "mine";

  PairedDeviceStore restarted(file, clock);
  EXPECT_EQ(restarted.load().size(), 1u);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(unrelated));
}

TEST_F(PairedDeviceStoreTest, WriteFailureIsThrown) {
  fs::create_directories(file.parent_path().parent_path());
  // A file blocks the folder the store must create, so the save throws.
  writeFile(file.parent_path(), "a file where the folder should be");
  EXPECT_THROW(store.save({}, 1), PairedDeviceStoreError);
}

// A save with revision 4 after revision 5 is skipped without error, leaving the newer contents.
TEST_F(PairedDeviceStoreTest, OlderRevisionNeverReplacesANewerOne) {
  store.save({{"newer", sampleDevice("newer")}}, 5);
  store.save({{"older", sampleDevice("older")}}, 4);
  EXPECT_TRUE(parseJson(readFile(file)).contains("newer"));
  // An equal revision is written, so an empty map replaces the file's contents.
  store.save({}, 5);  // the same revision may be written again
  EXPECT_EQ(readFile(file), "{}");
}

}  // namespace
}  // namespace qmz
