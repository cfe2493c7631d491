/*
 * Tests the pairing crypto helpers: base64 encoding and strict decoding, lower-case SHA-256 hex,
 * constant-time string comparison, secure random bytes and bounded numbers, and DeviceKey parsing
 * of uncompressed P-256 points and verification of DER signatures. Each test checks one valid
 * input, then builds malformed variants from it and expects every variant to be refused.
 */
#include "pairing/PairingCrypto.hpp"

#include <gtest/gtest.h>

#include "pairing/DeviceKey.hpp"
#include "pairing/TestDevice.hpp"

namespace qmz {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters as bytes, with no terminating zero.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(PairingCryptoTest, Base64RoundTripsEveryLength) {
  Bytes data;
  // Encoding happens before each push, so lengths 0 to 39 are covered, starting with empty data.
  // This reaches every remainder modulo 3 and every padding form. The byte value wraps modulo 256;
  // for example, n = 2 gives 274, which is stored as 18.
  for (int n = 0; n < 40; ++n) {
    const std::string text = encodeBase64(data);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(decodeBase64Strict(text), data) << text;
    data.push_back(static_cast<std::uint8_t>(n * 37 + 200));
  }
  // Four bytes leave one byte past a full group of three, so the output ends in two padding
  // characters.
  EXPECT_EQ(encodeBase64(bytesOf("foob")), "Zm9vYg==");
  EXPECT_EQ(encodeBase64(Bytes{0xfb, 0xff}), "+/8=");
}

TEST(PairingCryptoTest, Base64DecodingAcceptsOnlyStrictStandardText) {
  EXPECT_EQ(decodeBase64Strict("Zm9vYg=="), bytesOf("foob"));
  EXPECT_EQ(decodeBase64Strict("+/8="), (Bytes{0xfb, 0xff}));
  EXPECT_EQ(decodeBase64Strict(""), Bytes{});
  const char* refused[] = {
      "Zm9vYg",      // padding missing
      "Zm9vYg=",     // padding short
      "Zm9v Yg==",   // white space inside
      "Zm9vYg==\n",  // line break after
      " Zm9vYg==",   // white space before
      "-_8=",        // URL-safe alphabet
      "Zm9=Yg==",    // padding in the middle
      "Zg===",       // too much padding
      "====",
      "Zm9vYh==",    // bits after the last byte are not zero
      "+/9=",
      "Zm9vYg==Zm9v",
  };
  for (const char* text : refused) EXPECT_EQ(decodeBase64Strict(text), std::nullopt) << text;
  // The explicit length 8 keeps the embedded NUL inside the view, so the decoder must refuse it
  // rather than stop there.
  EXPECT_EQ(decodeBase64Strict(std::string_view("Zm9vYg\0=", 8)), std::nullopt);
}

TEST(PairingCryptoTest, Sha256IsLowerCaseHex) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
}

TEST(PairingCryptoTest, SecureRandomValuesStayInRange) {
  EXPECT_EQ(secureRandomBytes(32).size(), 32u);
  // Two 32-byte draws match only with chance 2^-256.
  EXPECT_NE(secureRandomBytes(32), secureRandomBytes(32));
  for (int i = 0; i < 200; ++i) EXPECT_LT(secureRandomBelow(1'000'000), 1'000'000u);
  EXPECT_EQ(secureRandomBelow(1), 0u);
}

TEST(DeviceKeyTest, OnlyUncompressedPointsOnTheCurveAreKeys) {
  testing::TestDevice device;
  const Bytes point = device.point();
  // An uncompressed point is 65 bytes: the 0x04 prefix, then 32 bytes of X and 32 bytes of Y.
  ASSERT_EQ(point.size(), 65u);
  auto key = DeviceKey::fromX963(point);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->x963(), point);

  Bytes hybrid = point;  // OpenSSL alone would take this form
  // The hybrid prefix carries the parity of Y, taken from Y's last byte.
  hybrid[0] = (point[64] & 1) ? 0x07 : 0x06;
  Bytes offCurve = point;
  offCurve[64] ^= 0x01;
  Bytes longer = point;
  longer.push_back(0);
  const std::pair<const char*, Bytes> refused[] = {
      {"compressed", device.compressedPoint()},
      {"hybrid", hybrid},
      {"off the curve", offCurve},
      {"too long", longer},
      {"X only", Bytes(point.begin(), point.begin() + 33)},
      {"empty", Bytes{}},
      {"infinity", Bytes{0x00}},
  };
  for (const auto& [name, bytes] : refused) {
    EXPECT_FALSE(DeviceKey::fromX963(bytes)) << name;
  }
}

TEST(DeviceKeyTest, OnlyCanonicalDerSignaturesByTheKeyVerify) {
  testing::TestDevice device;
  testing::TestDevice stranger;
  auto key = DeviceKey::fromX963(device.point());
  ASSERT_TRUE(key);
  const std::string message = "message\nto sign";
  const Bytes der = device.sign(message);
  ASSERT_EQ(der[0], 0x30);
  ASSERT_LT(der[1], 0x80);  // short-form length: a P-256 signature is at most 72 bytes
  EXPECT_TRUE(key->verify(message, der));
  EXPECT_TRUE(DeviceKey::isCanonicalDerSignature(der));

  Bytes trailing = der;
  trailing.push_back(0x00);
  // The original length byte follows 0x81, so the total length is unchanged but written in long
  // form.
  Bytes longForm = {0x30, 0x81};  // the same length in the long form
  longForm.insert(longForm.end(), der.begin() + 1, der.end());
  // The sequence length and the r length each grow by one to hold the extra leading 0x00. For
  // example, an r length of 0x20 becomes 0x21. The original r bytes from index 4 onward are then
  // appended after it.
  Bytes paddedR = {0x30, static_cast<std::uint8_t>(der[1] + 1), 0x02,
                   static_cast<std::uint8_t>(der[3] + 1), 0x00};  // r with a needless zero
  paddedR.insert(paddedR.end(), der.begin() + 4, der.end());
  const std::pair<const char*, Bytes> refused[] = {
      {"other message", der},
      {"other key", stranger.sign(message)},
      {"trailing byte", trailing},
      {"long-form length", longForm},
      {"padded integer", paddedR},
      {"raw r and s", testing::TestDevice::rawForm(der)},
      {"empty", Bytes{}},
  };
  for (const auto& [name, bytes] : refused) {
    // Both of these are well-formed DER, so only verification is expected to reject them.
    if (std::string_view(name) != "other message" && std::string_view(name) != "other key") {
      EXPECT_FALSE(DeviceKey::isCanonicalDerSignature(bytes)) << name;
    }
    const bool otherMessage = std::string_view(name) == "other message";
    // For "other message", the genuine signature is checked against a message with one extra
    // character.
    EXPECT_FALSE(key->verify(otherMessage ? "message\nto sign!" : message, bytes)) << name;
  }
}

}  // namespace
}  // namespace qmz
