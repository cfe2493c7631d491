#pragma once

// Shared pieces of the runtime tests: a phone with its own P-256 key, the
// pairing and session-open steps over the wire, and runtime options that keep
// everything on loopback and in a private folder.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "api/WireClient.hpp"
#include "host/HostRuntime.hpp"
#include "protocol/Json.hpp"

namespace qmz::testing {

inline std::string base64(const unsigned char* bytes, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

/// A phone: its own P-256 key, signing with OpenSSL's ECDSA over SHA-256.
class Phone {
 public:
  Phone() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {}
  ~Phone() { EVP_PKEY_free(key_); }
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  std::string publicKey() const {
    unsigned char point[65];
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length);
    return base64(point, length);
  }
  std::string sign(const std::string& message) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char signature[128];
    std::size_t length = sizeof signature;
    EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_);
    EVP_DigestSign(context, signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(context);
    return base64(signature, length);
  }

 private:
  EVP_PKEY* key_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

inline Json bodyOf(const WireResponse& response) { return Json::parse(response.body); }

/// Pairs `phone` as `deviceID` with `code` and returns its bearer token.
inline std::string pair(WireClient& https, const Phone& phone, const std::string& deviceID, const std::string& code) {
  WireResponse paired = https.request(
      "POST", "/v1/pair/complete", {{"Content-Type", "application/json"}},
      Json{{"one_time_code", code}, {"device_id", deviceID}, {"public_key", phone.publicKey()}, {"device_name", "Phone"}}
          .dump());
  EXPECT_EQ(paired.status, 200) << paired.body;
  return paired.status == 200 ? bodyOf(paired).at("token").get<std::string>() : std::string();
}

/// Challenge, signature and session open; returns the session-open answer.
inline Json openSession(WireClient& https, const Phone& phone, const std::string& deviceID, const std::string& token) {
  const Headers jsonType{{"Content-Type", "application/json"}};
  WireResponse challenge =
      https.request("POST", "/v1/session/challenge", jsonType, Json{{"device_id", deviceID}, {"token", token}}.dump());
  EXPECT_EQ(challenge.status, 200) << challenge.body;
  if (challenge.status != 200) return Json();
  const std::string challengeID = bodyOf(challenge).at("challenge_id");
  std::string lowerID = challengeID;
  for (char& c : lowerID) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string message = "QMZ_SESSION_OPEN_V1\n" + deviceID + "\n" + token + "\n" + lowerID + "\n" +
                              bodyOf(challenge).at("challenge").get<std::string>();
  WireResponse opened = https.request(
      "POST", "/v1/session/open", jsonType,
      Json{{"device_id", deviceID}, {"token", token}, {"challenge_id", challengeID}, {"signature", phone.sign(message)}}
          .dump());
  EXPECT_EQ(opened.status, 200) << opened.body;
  return opened.status == 200 ? bodyOf(opened) : Json();
}

/// Every diagnostic line the runtime wrote, with its stream.
struct LogRecorder {
  struct Line {
    bool toStandardError;
    std::string text;
    friend bool operator==(const Line&, const Line&) = default;
  };
  std::mutex mutex;
  std::vector<Line> lines;

  HostRuntime::LogLine sink() {
    return [this](bool err, const std::string& text) {
      std::lock_guard lock(mutex);
      lines.push_back({err, text});
    };
  }
  std::vector<Line> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
  /// Lines that start with `prefix`.
  std::vector<Line> starting(const std::string& prefix) {
    std::vector<Line> found;
    for (auto& line : snapshot()) {
      if (line.text.starts_with(prefix)) found.push_back(line);
    }
    return found;
  }
};

/// The advertisement must not reach a real daemon from a test: point the
/// system bus at a socket that does not exist.
inline void detachFromSystemBus(const std::filesystem::path& folder) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folder / "no-bus").string()).c_str(), 1);
}

}  // namespace qmz::testing
