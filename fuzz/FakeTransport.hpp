#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "http/detail/Transport.hpp"

namespace qmz::fuzz {

/// A transport whose peer is the harness: reads and writes stay outstanding
/// until the harness completes them (with bytes, an error or the peer's
/// close). Completions are posted to the strand, as a socket's are. Driven
/// from the thread that runs the I/O context, between runs.
class FakeTransport final : public detail::Transport {
 public:
  explicit FakeTransport(detail::IoContextPtr io, bool failHandshake)
      : Transport(io, std::string("192.0.2.7")),
        strand_(asio::make_strand(io->get_executor())),
        failHandshake_(failHandshake) {}

  asio::any_io_executor executor() override { return strand_; }

  void handshake(std::function<void(const std::error_code&)> done) override {
    std::error_code ec = failHandshake_ ? asio::error::connection_reset : std::error_code{};
    asio::post(strand_, [done = std::move(done), ec] { done(ec); });
  }

  void readSome(char* data, std::size_t size, IoDone done) override {
    if (read_) __builtin_trap();  // two reads at once
    if (closed_) {
      complete(std::move(done), asio::error::bad_descriptor, 0);
      return;
    }
    readData_ = data;
    readSize_ = size;
    read_ = std::move(done);
  }

  void write(const char*, std::size_t size, IoDone done) override {
    if (write_) __builtin_trap();  // two writes at once
    if (closed_) {
      complete(std::move(done), asio::error::bad_descriptor, 0);
      return;
    }
    if (sendShut_) __builtin_trap();  // nothing may follow the shutdown
    writeSize_ = size;
    write_ = std::move(done);
  }

  void shutdownSend() override { sendShut_ = true; }

  void close() override {
    closed_ = true;
    if (read_) complete(std::exchange(read_, nullptr), asio::error::operation_aborted, 0);
    if (write_) complete(std::exchange(write_, nullptr), asio::error::operation_aborted, 0);
  }

  // The peer's side.

  /// A read is outstanding: the connection wants more bytes.
  bool reading() const { return static_cast<bool>(read_); }
  /// A write is outstanding: the connection waits for the peer to take it.
  bool writing() const { return static_cast<bool>(write_); }

  /// Hands up to `bytes.size()` bytes to the outstanding read; how many it took.
  std::size_t deliver(std::string_view bytes) {
    if (!read_ || bytes.empty()) return 0;
    std::size_t n = std::min(bytes.size(), readSize_);
    std::memcpy(readData_, bytes.data(), n);
    complete(std::exchange(read_, nullptr), {}, n);
    return n;
  }

  void peerCloses() {
    if (read_) complete(std::exchange(read_, nullptr), asio::error::eof, 0);
  }

  void finishWrite(bool fail) {
    if (!write_) return;
    if (fail) {
      complete(std::exchange(write_, nullptr), asio::error::broken_pipe, 0);
    } else {
      complete(std::exchange(write_, nullptr), {}, writeSize_);
    }
  }

 private:
  void complete(IoDone done, std::error_code ec, std::size_t n) {
    asio::post(strand_, [done = std::move(done), ec, n] { done(ec, n); });
  }

  asio::strand<asio::io_context::executor_type> strand_;
  bool failHandshake_;
  IoDone read_;                 // the outstanding read
  char* readData_ = nullptr;
  std::size_t readSize_ = 0;
  IoDone write_;                // the outstanding write
  std::size_t writeSize_ = 0;
  bool sendShut_ = false;
  bool closed_ = false;
};

}  // namespace qmz::fuzz
