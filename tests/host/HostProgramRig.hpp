#pragma once

// The real quillmere-host program for the end-to-end tests: the network
// namespace it runs in, its arguments on the private desktop, and a phone
// that pairs with it and streams the screen to an in-process WebRTC peer.

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <optional>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HostProcess.hpp"
#include "HostTestSupport.hpp"
#include "network/NetworkNamespace.hpp"
#include "streaming/LoopbackDevice.hpp"
#include "support/VirtualDesktop.hpp"

namespace qmz::testing {

inline constexpr std::uint16_t kLanPort = 47910;  // the namespace is ours: the real ports are free
inline constexpr std::uint16_t kAiPort = 47911;
inline constexpr std::chrono::seconds kStartTime{30};  // a start on the private desktop

/// The program on its default ports, without tray, on the private folder.
inline std::vector<std::string> hostArguments(const std::filesystem::path& data) {
  return {"--headless", "--data-dir", data.string()};
}

/// The private desktop is the only X server the program is pointed at.
inline HostProcess::Extras desktopOnly() {
  HostProcess::Extras extras;
  extras.environment = {"DISPLAY=" + VirtualDesktop::displayName()};
  return extras;
}

/// The same for the program with its tray, which also needs a runtime folder
/// of its own (made inside `folder`) for its single-instance socket.
inline HostProcess::Extras trayOnDesktop(const std::filesystem::path& folder) {
  const auto runtimeFolder = folder / "run";
  std::filesystem::create_directories(runtimeFolder);
  std::filesystem::permissions(runtimeFolder, std::filesystem::perms::owner_all);
  auto extras = desktopOnly();
  extras.environment.push_back("XDG_RUNTIME_DIR=" + runtimeFolder.string());
  return extras;
}

/// Moves the test into a network namespace of its own with only `lo` and a
/// veth pair whose both ends stay in it: the host has a LAN address, and
/// nothing it sends can leave. Empty when done, else why not.
inline std::string enterPrivateLan() {
  if (auto why = enterFreshNetworkNamespace(); !why.empty()) return why;
  if (!testing::ip({"link", "set", "lo", "up"}) ||
      !testing::ip({"link", "add", "qmz0", "type", "veth", "peer", "name", "qmz1"}) ||
      !testing::ip({"addr", "add", "10.20.30.40/24", "dev", "qmz0"}) || !testing::ip({"link", "set", "qmz0", "up"}) ||
      !testing::ip({"link", "set", "qmz1", "up"})) {
    return "cannot set up the namespace's links (ip, veth)";
  }
  return {};
}

/// True once something accepts connections on the loopback `port`.
inline bool awaitListening(std::uint16_t port, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

/// Starts the program, headless or with its tray, on the private desktop and
/// waits until both its ports listen (a fatal failure says why not).
inline void startOnDesktop(std::optional<HostProcess>& host, const std::filesystem::path& folder,
                           const std::filesystem::path& data, bool headless) {
  if (headless) {
    host.emplace(folder, hostArguments(data), "headless", desktopOnly());
  } else {
    host.emplace(folder, std::vector<std::string>{"--data-dir", data.string()}, "tray", trayOnDesktop(folder));
  }
  ASSERT_TRUE(awaitListening(kAiPort, kStartTime)) << host->output() << host->errors();
  ASSERT_TRUE(awaitListening(kLanPort, kStartTime)) << host->output() << host->errors();
}

/// Ends a program started above and checks it left cleanly.
inline void stopOnSigterm(std::optional<HostProcess>& host) {
  if (!host) return;
  host->signal(SIGTERM);
  EXPECT_EQ(host->awaitExit(), 0) << host->output() << host->errors();
}

/// A command's status as "status[ code]" ("failed execution_failed"), asked
/// of the assistant server.
inline std::string commandStatus(const std::string& localToken, const std::string& commandID) {
  WireClient http(kAiPort);
  WireResponse found = http.request("GET", "/v1/qmz/commands/" + commandID, {{"x-qmz-local-token", localToken}});
  if (found.status != 200) return "HTTP " + std::to_string(found.status);
  Json result = bodyOf(found);
  std::string text = result.at("status");
  if (result.contains("error_code")) text += " " + result.at("error_code").get<std::string>();
  return text;
}

/// The command's status once it is none of `passing` (by default once the
/// command has ended), asked again and again for at most two minutes.
inline std::string commandStatusPast(const std::string& localToken, const std::string& commandID,
                                     const std::vector<std::string>& passing = {"queued", "running"}) {
  std::string status;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2); std::chrono::steady_clock::now() < until;) {
    status = commandStatus(localToken, commandID);
    if (std::find(passing.begin(), passing.end(), status) == passing.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

/// A valid offer (video to receive, the data channels' transport) with ICE
/// credentials nobody answers to and no candidates: it is answered, and
/// never connects.
inline std::string offerThatNeverConnects() {
  std::mt19937 random(std::random_device{}());
  auto text = [&](int length) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (int i = 0; i < length; ++i) out += letters[random() % (sizeof letters - 1)];
    return out;
  };
  std::string fingerprint;
  for (int i = 0; i < 32; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, i ? ":%02X" : "%02X", static_cast<unsigned>(random() % 256));
    fingerprint += byte;
  }
  const std::string transport = "a=ice-ufrag:" + text(8) + "\r\na=ice-pwd:" + text(24) +
                                "\r\na=ice-options:trickle\r\na=fingerprint:sha-256 " + fingerprint +
                                "\r\na=setup:actpass\r\n";
  return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
         "a=msid-semantic: WMS\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n" +
         transport +
         "a=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:102 H264/90000\r\n"
         "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n" +
         transport + "a=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
}

/// A phone that pairs with the running host on data folder `data` (the code
/// from the assistant server's pairing link) and opens a session. Use with
/// ASSERT_NO_FATAL_FAILURE.
struct SessionPhone {
  Phone phone;
  std::unique_ptr<WireClient> https;
  Headers headers;  // the session and the JSON content type

  void open(const std::filesystem::path& data) {
    WireClient http(kAiPort);
    WireResponse link =
        http.request("GET", "/v1/qmz/pair/url", {{"x-qmz-local-token", testing::readFile(data / "ai_token")}});
    ASSERT_EQ(link.status, 200) << link.body;
    const std::string code = link.body.substr(link.body.find("code=") + 5, 6);
    const std::string rootBytes = testing::readFile(data / "tls" / "root-cert.der");
    const std::vector<std::uint8_t> root(rootBytes.begin(), rootBytes.end());
    https = std::make_unique<WireClient>(kLanPort, &root);
    const std::string token = pair(*https, phone, "phone-1", code);
    Json opened = openSession(*https, phone, "phone-1", token);
    ASSERT_TRUE(opened.is_object());
    headers = {{"x-session-id", opened.at("session_id")}, {"Content-Type", "application/json"}};
  }

  /// Sends one command as the phone does, without waiting for it; its
  /// identifier, or nothing (and a failure) when it was refused.
  std::string send(const std::string& kind, const Json& args) {
    WireResponse queued =
        https->request("POST", "/v1/session/commands", headers, Json{{"kind", kind}, {"args", args}}.dump());
    EXPECT_EQ(queued.status, 200) << queued.body;
    return queued.status == 200 ? bodyOf(queued).at("id").get<std::string>() : std::string();
  }
};

/// A phone with a session that streams the screen to a loopback WebRTC peer.
struct StreamingPhone : SessionPhone {
  LoopbackDevice stream;

  /// `clientInfo`: the screen description the offer carries, if any.
  void start(const std::filesystem::path& data, const std::optional<Json>& clientInfo = std::nullopt) {
    ASSERT_NO_FATAL_FAILURE(open(data));
    Json offer{{"sdp", stream.createOffer()}, {"type", "offer"}};
    if (clientInfo) offer["client_info"] = *clientInfo;
    WireResponse answer = https->request("POST", "/v1/webrtc/offer", headers, offer.dump());
    ASSERT_EQ(answer.status, 200) << answer.body;
    stream.setAnswer(bodyOf(answer).at("sdp"));
    ASSERT_TRUE(stream.waitConnected(std::chrono::seconds(20)));
    ASSERT_TRUE(stream.waitFrames(3, std::chrono::seconds(20)));
  }
};

}  // namespace qmz::testing
