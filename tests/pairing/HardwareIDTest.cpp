/*
 * Tests HardwareID::platformUUID, which reads a product UUID file first and otherwise derives an
 * application-specific UUID from the machine id file. It returns nothing when neither file gives a
 * usable value. The derived value is checked against a fixed expectation and, where the tool
 * exists, against systemd-id128 for this machine.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "pairing/HardwareID.hpp"
#include "pairing/IdentityTestSupport.hpp"

namespace qmz {
namespace {

using testing::TempDir;
using testing::writeFile;

constexpr const char* machineID = "0123456789abcdef0123456789abcdef";
// HMAC-SHA256(key = machine id bytes, data = the application id) cut to 16
// bytes with the version and variant bits set, computed independently.
constexpr const char* derivedFromMachineID = "16104835-7635-4059-A876-5DA62CDE628A";

TEST(HardwareID, ProductUUIDIsPreferredAndWrittenUpperCase) {
  TempDir dir;
  writeFile(dir / "product_uuid", "4c4c4544-0042-3510-8053-b7c04f4b4d32\n");
  writeFile(dir / "machine-id", std::string(machineID) + "\n");
  EXPECT_EQ(HardwareID::platformUUID({dir / "product_uuid", dir / "machine-id"}),
            "4C4C4544-0042-3510-8053-B7C04F4B4D32");
}

TEST(HardwareID, FallsBackToAnApplicationSpecificIDThatHidesTheMachineID) {
  TempDir dir;
  writeFile(dir / "machine-id", std::string(machineID) + "\n");
  // Empty, malformed, all-zero and all-f product values are all rejected, and each falls back to
  // the same derived id.
  const std::string unusable[] = {"", "not a uuid", "00000000-0000-0000-0000-000000000000",
                                  "ffffffff-ffff-ffff-ffff-ffffffffffff"};
  for (const auto& product : unusable) {
    writeFile(dir / "product_uuid", product);
    auto id = HardwareID::platformUUID({dir / "product_uuid", dir / "machine-id"});
    EXPECT_EQ(id, derivedFromMachineID) << "product_uuid: " << product;
  }
  auto id = HardwareID::platformUUID({dir / "missing", dir / "machine-id"});
  ASSERT_EQ(id, derivedFromMachineID);
  // With dashes removed and letters lowered, the result must not contain the machine id's first 16
  // hex digits, so the raw id never shows through.
  std::string compact = *id;
  compact.erase(std::remove(compact.begin(), compact.end(), '-'), compact.end());
  std::transform(compact.begin(), compact.end(), compact.begin(), ::tolower);
  EXPECT_EQ(compact.find("0123456789abcdef"), std::string::npos);
}

TEST(HardwareID, MatchesSystemdsApplicationSpecificIDOfThisMachine) {
  if (!testing::haveTool("systemd-id128") || !std::filesystem::exists("/etc/machine-id")) {
    GTEST_SKIP() << "systemd-id128 or /etc/machine-id not available";
  }
  auto expected = testing::runCommand(
      "systemd-id128 machine-id --app-specific=b8670f59e8194fe4bedcceb92a0238e1 --uuid 2>/dev/null");
  if (!expected) GTEST_SKIP() << "systemd-id128 could not derive an id";
  std::string text = *expected;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Newlines are trimmed and letters raised so that the tool's output can be compared with
  // platformUUID's upper-case form.
  std::transform(text.begin(), text.end(), text.begin(), ::toupper);
  EXPECT_EQ(HardwareID::platformUUID({"/nonexistent/product_uuid", "/etc/machine-id"}), text);
}

TEST(HardwareID, AbsentWhenNeitherSourceIsUsable) {
  TempDir dir;
  EXPECT_EQ(HardwareID::platformUUID({dir / "none", dir / "none"}), std::nullopt);
  // A machine id must be 32 hex digits and not all zero: one that is too short, one with a non-hex
  // g, and one of only zeros all give no result.
  for (const std::string bad : {"", "0123456789abcdef", "0123456789abcdef0123456789abcdeg",
                                "00000000000000000000000000000000"}) {
    writeFile(dir / "machine-id", bad);
    EXPECT_EQ(HardwareID::platformUUID({dir / "none", dir / "machine-id"}), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace qmz
