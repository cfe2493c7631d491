/*
 * Fetches one URL per call with libcurl, keeping the body in memory (get) or writing it to a file
 * (getToFile). Both entry points first check the scheme, then fill a Sink with the destination,
 * the byte limit and the stop token, and pass it to perform(). During the transfer, perform()'s
 * write, header and progress callbacks all share that Sink. After a failure, perform() reads the
 * Sink's flags in a fixed order (cancellation, size, disk write, refused redirect scheme, then the
 * library's message) to pick the HttpClientError kind. curl_global_init runs once per process,
 * when the first client is built.
 */
#include "updater/CurlHttpClient.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace qmz {
namespace {

// Passed as CURLOPT_MAXREDIRS; a longer chain of redirects fails with the library's message as a
// transport error.
constexpr long kMaxRedirects = 10;

// curl_global_init is not thread-safe, so call_once makes clients built at the same time on
// several threads run it exactly once.
void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ASCII-only folding that ignores the locale, so schemes and header names compare byte by byte.
std::string lowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

/// The URL's scheme in lower case; throws invalidURL when the text is no
/// absolute URL.
std::string schemeOf(const std::string& url) {
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse. An unknown scheme such as "ftp" therefore
  // reaches checkedScheme and fails as unsupportedScheme, not as invalidURL.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) throw std::bad_alloc();
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    throw HttpClientError::invalidURL(url);
  }
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    throw HttpClientError::invalidURL(url);
  }
  std::string result = lowercase(scheme);
  // The string from curl_url_get belongs to libcurl's allocator and is released only after it has
  // been copied.
  curl_free(scheme);
  return result;
}

/// Where one transfer's body goes and how much of it is allowed.
struct Sink {
  std::string* memory = nullptr;  // body kept in memory, or
  std::FILE* file = nullptr;      // written to this file
  std::uint64_t limit = 0;        // bytes allowed
  std::uint64_t received = 0;     // bytes taken so far
  bool tooLarge = false;          // the limit stopped the transfer
  curl_off_t declared = -1;       // the last answer's Content-Length, if it had one
  int writeErrno = 0;             // the file write that failed
  std::stop_token stop;           // the caller's request to stop
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* context) {
  auto* sink = static_cast<Sink*>(context);
  std::size_t bytes = size * count;
  // Subtracting instead of adding keeps received + bytes from overflowing, and received never
  // passes limit. With limit 100, received 90 and a 20-byte chunk, 20 > 10: tooLarge is set and
  // nothing of that chunk is kept.
  if (bytes > sink->limit - sink->received) {
    sink->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  if (sink->memory != nullptr) {
    sink->memory->append(data, bytes);
  } else if (bytes > 0 && std::fwrite(data, 1, bytes, sink->file) != bytes) {
    sink->writeErrno = errno;
    return 0;
  }
  sink->received += bytes;
  return bytes;
}

/// Keeps the announced body size: a body refused for its size is then told
/// by it (the library forgets it once it refuses the transfer).
std::size_t readHeader(char* data, std::size_t size, std::size_t count, void* context) {
  auto* sink = static_cast<Sink*>(context);
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  constexpr std::string_view kName = "content-length:";
  if (line.starts_with("HTTP/")) {
    sink->declared = -1;  // a new answer (after a redirect)
  } else if (line.size() > kName.size() && lowercase(std::string(line.substr(0, kName.size()))) == kName) {
    std::string value(line.substr(kName.size()));
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r\n");
    if (first != std::string::npos && last != std::string::npos && last >= first) {
      value = value.substr(first, last - first + 1);
      // Digits only and at most 18 of them keep std::stoll from throwing, since 18 digits stay
      // below the signed 64-bit maximum. A signed, oversized or malformed value is simply not
      // recorded.
      if (value.find_first_not_of("0123456789") == std::string::npos && value.size() <= 18) {
        sink->declared = static_cast<curl_off_t>(std::stoll(value));
      }
    }
  }
  // Returning the full count lets the transfer go on; any other value would abort it.
  return bytes;
}

/// libcurl's progress callback; a non-zero answer aborts the transfer.
int checkStop(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Sink*>(context)->stop.stop_requested() ? 1 : 0;
}

}  // namespace

HttpClientError::HttpClientError(Kind kind, std::string description)
    : UpdaterError(description), kind_(kind) {}

HttpClientError HttpClientError::unsupportedScheme(std::string scheme) {
  return HttpClientError(Kind::unsupportedScheme,
                         updater_text::describeCase("unsupportedScheme",
                                                    {{"", updater_text::quoted(scheme)}}));
}

HttpClientError HttpClientError::invalidURL(std::string url) {
  return HttpClientError(Kind::invalidURL, updater_text::describeCase(
                                               "invalidURL", {{"", updater_text::quoted(url)}}));
}

HttpClientError HttpClientError::bodyTooLarge(std::uint64_t limit, std::optional<std::uint64_t> declaredBytes) {
  HttpClientError error(Kind::bodyTooLarge,
                        updater_text::describeCase("bodyTooLarge", {{"limit", std::to_string(limit)}}));
  // Set only when the server announced a size, so the error tells an announced oversize body from
  // one cut off mid-stream.
  error.declaredBytes_ = declaredBytes;
  return error;
}

HttpClientError HttpClientError::transport(std::string message) {
  // Failures of the network or the disk show the library's own message.
  return HttpClientError(Kind::transport, std::move(message));
}

HttpClientError HttpClientError::cancelled() { return HttpClientError(Kind::cancelled, "cancelled"); }

CurlHttpClient::CurlHttpClient(CurlHttpClientOptions options) : options_(std::move(options)) {
  initialiseCurlOnce();
}

std::shared_ptr<CurlHttpClient> CurlHttpClient::shared() {
  // A function-local static: it is built on the first call, its initialisation is thread-safe by
  // the language, and every caller shares it.
  static const auto client = std::make_shared<CurlHttpClient>();
  return client;
}

namespace {

/// The URL's scheme when this client may fetch it; throws otherwise.
std::string checkedScheme(const CurlHttpClientOptions& options, const std::string& url) {
  std::string scheme = schemeOf(url);
  bool allowed = scheme == "https" || (scheme == "file" && options.allowFileURLs);
  if (!allowed) throw HttpClientError::unsupportedScheme(scheme);
  return scheme;
}

HttpReply perform(const CurlHttpClientOptions& options, const std::string& url,
                  const std::string& scheme, Sink& sink) {
  // A stop requested before the start throws without creating a handle.
  if (sink.stop.stop_requested()) throw HttpClientError::cancelled();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) throw std::bad_alloc();
  CURL* curl = handle.get();
  // libcurl writes its detailed message here on failure; when it stays empty, curl_easy_strerror
  // supplies the text below.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  // Without NOSIGNAL, libcurl may use signals for its timeouts, which is unsafe when transfers run
  // on several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Limits the first request to the same schemes checkedScheme admits.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, options.allowFileURLs ? "https,file" : "https");
  // A redirect may never leave HTTPS, not even for a file URL.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.caFile) curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile->c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connectTimeout.count()));
  // Together with LOW_SPEED_TIME, this ends a transfer that averages under one byte per second for
  // idleTimeout seconds.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.idleTimeout.count()));
  // Lets libcurl refuse an announced body above the limit before any of it arrives
  // (CURLE_FILESIZE_EXCEEDED). writeBody enforces the same limit when no size is announced or the
  // body runs past it.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &writeBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &readHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  // The progress callback is installed only when a stop can be requested; otherwise progress
  // reporting stays off.
  if (sink.stop.stop_possible()) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &checkStop);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }

  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    // Checked first, so a stop that arrives while another failure is under way still reports
    // cancelled.
    if (code == CURLE_ABORTED_BY_CALLBACK || sink.stop.stop_requested()) throw HttpClientError::cancelled();
    if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
      // With limit 100 and "Content-Length: 500", libcurl refuses at once and the error carries
      // 500. A body without that header carries no size.
      throw HttpClientError::bodyTooLarge(
          sink.limit,
          sink.declared >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(sink.declared)) : std::nullopt);
    }
    if (sink.writeErrno != 0) {
      throw HttpClientError::transport(std::string("Cannot write the download: ") +
                                       std::strerror(sink.writeErrno));
    }
    if (code == CURLE_UNSUPPORTED_PROTOCOL) {
      // Only a redirect can get here: the first URL's scheme was checked.
      // The refused target is then the effective URL.
      char* target = nullptr;
      curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &target);
      std::string next;
      try {
        // A target that no longer parses is ignored, and the library's message follows.
        if (target != nullptr) next = schemeOf(target);
      } catch (const HttpClientError&) {
      }
      // Only a changed scheme is reported as unsupported; otherwise the transfer fails as
      // transport with the library's message.
      if (!next.empty() && next != scheme) throw HttpClientError::unsupportedScheme(next);
    }
    std::string message = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
    throw HttpClientError::transport(message);
  }

  HttpReply reply;
  char* usedScheme = nullptr;
  curl_easy_getinfo(curl, CURLINFO_SCHEME, &usedScheme);
  // For a file URL the used scheme is "file", so isHttp is false and no response code is read.
  std::string used = usedScheme != nullptr ? lowercase(usedScheme) : scheme;
  reply.isHttp = used == "https" || used == "http";
  if (reply.isHttp) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace

HttpReply CurlHttpClient::get(const std::string& url, std::uint64_t maxBodyBytes, std::stop_token stop) {
  std::string scheme = checkedScheme(options_, url);
  std::string body;
  Sink sink;
  sink.memory = &body;
  sink.limit = maxBodyBytes;
  sink.stop = std::move(stop);
  HttpReply reply = perform(options_, url, scheme, sink);
  // The body collects in a local string and moves into the reply only after perform() returns, so
  // a failed call returns no partial body.
  reply.body = std::move(body);
  return reply;
}

HttpReply CurlHttpClient::getToFile(const std::string& url, const std::filesystem::path& file,
                                    std::uint64_t maxBytes, std::stop_token stop) {
  std::string scheme = checkedScheme(options_, url);
  // Opening with "wb" truncates the file before the transfer starts. If perform() throws, the
  // unique_ptr closes the file and whatever arrived stays in it.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::fopen(file.c_str(), "wb"),
                                                          &std::fclose);
  if (!out) {
    throw HttpClientError::transport("Cannot open " + file.string() + ": " + std::strerror(errno));
  }
  Sink sink;
  sink.file = out.get();
  sink.limit = maxBytes;
  sink.stop = std::move(stop);
  HttpReply reply = perform(options_, url, scheme, sink);
  // fflush makes write errors still held in stdio's buffer show up here, rather than being lost.
  if (std::fflush(out.get()) != 0) {
    throw HttpClientError::transport("Cannot write " + file.string() + ": " + std::strerror(errno));
  }
  return reply;
}

}  // namespace qmz
