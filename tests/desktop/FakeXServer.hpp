#pragma once

// A pretend X server on an abstract local socket that goes away at a chosen
// moment of a client's connection: part-way through the connection setup, or
// after answering a number of requests. Enough of the protocol for Xlib to
// open a display: one 24-bit TrueColor screen, no extensions, and an empty
// reply to every request that expects one.

#include <X11/X.h>
#include <X11/Xproto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qmz::testing {

class FakeXServer {
 public:
  /// How far the server gets with each client before it closes the socket.
  struct Script {
    /// Sends only the first bytes of the setup answer (no open can finish).
    bool truncateSetup = false;
    /// Requests answered before the one that finds the socket closed;
    /// nullopt: every request is answered and the client ends the connection.
    std::optional<int> repliesBeforeClose;
  };

  explicit FakeXServer(Script script) : script_(script) {
    // A display number nobody on this machine listens on: Xlib tries the
    // abstract socket before the file in /tmp/.X11-unix.
    for (int number = 700; number < 1000 && listener_ < 0; ++number) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
      std::memcpy(address.sun_path + 1, path.data(), path.size());
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, 8) == 0) {
        listener_ = fd;
        displayName_ = ":" + std::to_string(number);
      } else {
        ::close(fd);
      }
    }
    if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
  }

  ~FakeXServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  FakeXServer(const FakeXServer&) = delete;
  FakeXServer& operator=(const FakeXServer&) = delete;

  /// Empty when no display number was free.
  const std::string& displayName() const { return displayName_; }
  /// Connections accepted so far.
  int connections() const { return connections_; }
  /// Closes the connection of the client being served, as a server that
  /// went away would, and returns once it is closed.
  void hangUp() {
    hangUp_ = true;
    while (serving_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    hangUp_ = false;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      serving_ = true;
      converse(client);
      ::close(client);
      serving_ = false;
    }
  }

  bool readExactly(int fd, void* into, std::size_t size) {
    auto* bytes = static_cast<char*>(into);
    while (size > 0) {
      pollfd ready{fd, POLLIN, 0};
      if (stopping_ || hangUp_) return false;
      if (::poll(&ready, 1, 50) <= 0) continue;
      const ssize_t got = ::read(fd, bytes, size);
      if (got <= 0) return false;
      bytes += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

  static bool writeAll(int fd, const std::vector<char>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t put = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (put <= 0) return false;
      done += static_cast<std::size_t>(put);
    }
    return true;
  }

  template <typename T>
  static void append(std::vector<char>& bytes, const T& item, std::size_t size) {
    const auto* raw = reinterpret_cast<const char*>(&item);
    bytes.insert(bytes.end(), raw, raw + size);
  }

  static std::vector<char> setupAnswer() {
    const std::string vendor = "fake";  // a multiple of 4 bytes: no padding
    std::vector<char> body;
    xConnSetup setup{};
    setup.ridBase = 0x00200000;
    setup.ridMask = 0x001fffff;
    setup.nbytesVendor = static_cast<CARD16>(vendor.size());
    setup.maxRequestSize = 0xffff;
    setup.numRoots = 1;
    setup.numFormats = 1;
    setup.imageByteOrder = LSBFirst;
    setup.bitmapBitOrder = LSBFirst;
    setup.bitmapScanlineUnit = 32;
    setup.bitmapScanlinePad = 32;
    setup.minKeyCode = 8;
    setup.maxKeyCode = 255;
    append(body, setup, sz_xConnSetup);
    body.insert(body.end(), vendor.begin(), vendor.end());
    xPixmapFormat format{};
    format.depth = 24;
    format.bitsPerPixel = 32;
    format.scanLinePad = 32;
    append(body, format, sz_xPixmapFormat);
    xWindowRoot root{};
    root.windowId = 0x100;
    root.defaultColormap = 0x20;
    root.whitePixel = 0xffffff;
    root.pixWidth = 1024;
    root.pixHeight = 768;
    root.mmWidth = 270;
    root.mmHeight = 203;
    root.minInstalledMaps = 1;
    root.maxInstalledMaps = 1;
    root.rootVisualID = 0x21;
    root.rootDepth = 24;
    root.nDepths = 1;
    append(body, root, sz_xWindowRoot);
    xDepth depth{};
    depth.depth = 24;
    depth.nVisuals = 1;
    append(body, depth, sz_xDepth);
    xVisualType visual{};
    visual.visualID = 0x21;
    visual.c_class = TrueColor;
    visual.bitsPerRGB = 8;
    visual.colormapEntries = 256;
    visual.redMask = 0xff0000;
    visual.greenMask = 0xff00;
    visual.blueMask = 0xff;
    append(body, visual, sz_xVisualType);

    std::vector<char> answer;
    xConnSetupPrefix prefix{};
    prefix.success = xTrue;
    prefix.majorVersion = X_PROTOCOL;
    prefix.minorVersion = X_PROTOCOL_REVISION;
    prefix.length = static_cast<CARD16>(body.size() / 4);
    append(answer, prefix, sz_xConnSetupPrefix);
    answer.insert(answer.end(), body.begin(), body.end());
    return answer;
  }

  // Requests a client sends while it opens and closes a display that expect
  // an answer: extension queries, the resource database property, atoms and
  // the round trip of a sync; and a read of the screen's pixels.
  static bool expectsReply(int opcode) {
    return opcode == X_QueryExtension || opcode == X_GetProperty || opcode == X_InternAtom ||
           opcode == X_GetInputFocus || opcode == X_GetImage;
  }

  /// Nothing found, or one black pixel for an image.
  static std::vector<char> replyTo(int opcode, CARD16 sequence) {
    std::vector<char> bytes;
    if (opcode == X_GetImage) {
      xGetImageReply reply{};
      reply.type = X_Reply;
      reply.depth = 24;
      reply.sequenceNumber = sequence;
      reply.length = 1;
      reply.visual = 0x21;
      append(bytes, reply, sz_xGetImageReply);
      bytes.resize(bytes.size() + 4, 0);
      return bytes;
    }
    xGenericReply reply{};
    reply.type = X_Reply;
    reply.sequenceNumber = sequence;
    append(bytes, reply, sz_xGenericReply);
    return bytes;
  }

  void converse(int client) {
    xConnClientPrefix hello{};
    if (!readExactly(client, &hello, sz_xConnClientPrefix)) return;
    const auto padded = [](int n) { return static_cast<std::size_t>((n + 3) & ~3); };
    std::vector<char> authorisation(padded(hello.nbytesAuthProto) + padded(hello.nbytesAuthString));
    if (!authorisation.empty() && !readExactly(client, authorisation.data(), authorisation.size()))
      return;
    std::vector<char> answer = setupAnswer();
    if (script_.truncateSetup) answer.resize(sz_xConnSetupPrefix + 4);
    if (!writeAll(client, answer) || script_.truncateSetup) return;

    int replies = 0;
    CARD16 sequence = 0;
    for (;;) {
      xReq request{};
      if (!readExactly(client, &request, sz_xReq)) return;
      ++sequence;
      std::vector<char> rest(request.length > 0 ? request.length * 4u - sz_xReq : 0);
      if (!rest.empty() && !readExactly(client, rest.data(), rest.size())) return;
      if (!expectsReply(request.reqType)) continue;
      if (script_.repliesBeforeClose && replies == *script_.repliesBeforeClose) return;
      if (!writeAll(client, replyTo(request.reqType, sequence))) return;
      ++replies;
    }
  }

  Script script_;
  int listener_ = -1;
  std::string displayName_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<bool> serving_{false};
  std::atomic<bool> hangUp_{false};
  std::thread thread_;
};

}  // namespace qmz::testing
