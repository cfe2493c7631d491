#pragma once

// An HttpClient for tests: canned replies by URL, requests recorded.

#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "updater/HttpClient.hpp"

namespace qmz {

class FakeHttpClient final : public HttpClient {
 public:
  /// The reply (or error) for `url`; unknown URLs answer 404.
  void setReply(const std::string& url, HttpReply reply) {
    std::lock_guard lock(mutex_);
    replies_[url] = Entry{std::move(reply), std::nullopt};
  }
  void setError(const std::string& url, HttpClientError error) {
    std::lock_guard lock(mutex_);
    replies_[url] = Entry{HttpReply{}, std::move(error)};
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  /// A stop already requested fails like the real client, before the request.
  HttpReply get(const std::string& url, std::uint64_t maxBodyBytes, std::stop_token stop = {}) override {
    if (stop.stop_requested()) throw HttpClientError::cancelled();
    HttpReply reply = lookup(url);
    if (reply.body.size() > maxBodyBytes) throw HttpClientError::bodyTooLarge(maxBodyBytes);
    return reply;
  }

  HttpReply getToFile(const std::string& url, const std::filesystem::path& file, std::uint64_t maxBytes,
                      std::stop_token stop = {}) override {
    if (stop.stop_requested()) throw HttpClientError::cancelled();
    HttpReply reply = lookup(url);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (reply.body.size() > maxBytes) {
      out.write(reply.body.data(), static_cast<std::streamsize>(maxBytes));
      throw HttpClientError::bodyTooLarge(maxBytes, reply.body.size());
    }
    out.write(reply.body.data(), static_cast<std::streamsize>(reply.body.size()));
    reply.body.clear();
    return reply;
  }

 private:
  struct Entry {
    HttpReply reply;
    std::optional<HttpClientError> error;
  };
  HttpReply lookup(const std::string& url) {
    std::lock_guard lock(mutex_);
    requests_.push_back(url);
    auto it = replies_.find(url);
    if (it == replies_.end()) return HttpReply{404, true, {}};
    if (it->second.error) throw *it->second.error;
    return it->second.reply;
  }

  mutable std::mutex mutex_;
  std::map<std::string, Entry> replies_;  // canned answers by URL
  std::vector<std::string> requests_;     // every URL asked for, in order
};

}  // namespace qmz
