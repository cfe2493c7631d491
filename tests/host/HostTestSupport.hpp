#pragma once

// Shared pieces of the runtime tests: a phone with its own P-256 key, the
// pairing and session-open steps over the wire, and runtime options that keep
// everything on loopback and in a private folder.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "api/WireClient.hpp"
#include "host/HostRuntime.hpp"
#include "protocol/Json.hpp"
#include "support/TestPhone.hpp"

namespace qmz::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline Json bodyOf(const WireResponse& response) { return Json::parse(response.body); }

/// True when a TCP connection to the loopback `port` is accepted.
inline bool canConnect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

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
