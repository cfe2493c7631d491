/*
 * Fetches a release image named by its manifest entry into the updater's download folder, checks
 * its SHA-256 digest and builds the DownloadError values for each way that fails. download() runs
 * a fixed sequence: derive and check the file name, empty the folder, work out a byte limit from
 * the cap and the free space, transfer into a temporary file in that folder, check for a stop and
 * the HTTP status, rename the file into place, then hash it. The file-name, cache and comparison
 * helpers above it serve only that sequence.
 */
#include "updater/UpdateDownloader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "base/PrivateFiles.hpp"

namespace qmz {
namespace fs = std::filesystem;
namespace {

using updater_text::describeCase;

// Each read() in sha256Hex asks for at most this many bytes, so a large image is hashed without
// being held in memory.
constexpr std::size_t kHashChunkBytes = 1024 * 1024;

// Returns -1 for anything that is not a hex digit, which percentDecode uses to leave a malformed
// escape as it is.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// "%41" becomes "A"; a "%" not followed by two hex digits stays as it is.
std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits are checked before either is used, so "%4" or "%G1" is copied unchanged; "%2F"
    // becomes '/', which fileNameOf then refuses.
    if (text[i] == '%' && i + 2 < text.size() &&
        hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      // The high digit is weighted by 16: "%41" gives 4 * 16 + 1 = 65.
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

/// The decoded last component of the URL's path (query and fragment play no
/// part); throws unsafeFileName when it cannot name a file in the download
/// folder, invalidURL when the text is no URL.
std::string fileNameOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) throw std::bad_alloc();
  // CURLU_NON_SUPPORT_SCHEME lets a URL with a scheme that curl does not handle still parse, so
  // only malformed text is reported as invalidURL.
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    throw HttpClientError::invalidURL(url);
  }
  char* rawPath = nullptr;
  std::string path;
  if (curl_url_get(handle.get(), CURLUPART_PATH, &rawPath, 0) == CURLUE_OK && rawPath != nullptr) {
    path = rawPath;
    curl_free(rawPath);
  }
  // With no '/' the whole path is kept; a path ending in '/' leaves an empty name, which is
  // refused below.
  std::string_view last = path;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  // Decoding comes before the checks, so an encoded "..", "/" or NUL in the last component is
  // refused as well.
  std::string name = percentDecode(last);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw DownloadError::unsafeFileName(name);
  }
  return name;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only ASCII A to Z are folded, so manifest digests in upper case still match the
           // lowercase output of sha256Hex.
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

/// Every file in the cache folder; folders (which no download makes) stay.
void clearCache(const fs::path& folder) {
  std::error_code ec;
  // A folder that cannot be listed is left alone; a failure to remove a listed file is thrown
  // instead.
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code typeError;
    // symlink_status does not follow links, so a link to a folder counts as a file and is removed
    // without touching its target.
    if (fs::is_directory(it->symlink_status(typeError))) continue;
    std::error_code removeError;
    fs::remove(it->path(), removeError);
    if (removeError) throw FileError("Cannot remove an earlier download", it->path(), removeError.value());
  }
}

}  // namespace

DownloadError::DownloadError(Kind kind, std::string description, long status)
    : UpdaterError(description), kind_(kind), status_(status) {}

DownloadError DownloadError::badStatus(long status) {
  // Only badStatus passes a status; every other kind keeps the constructor's default of 0.
  return DownloadError(Kind::badStatus, describeCase("badStatus", {{"", std::to_string(status)}}),
                       status);
}

DownloadError DownloadError::sha256Mismatch(std::string expected, std::string actual) {
  return DownloadError(Kind::sha256Mismatch,
                       describeCase("sha256Mismatch",
                                    {{"expected", updater_text::quoted(expected)}, {"actual", updater_text::quoted(actual)}}));
}

DownloadError DownloadError::notEnoughSpace(std::optional<std::uint64_t> neededBytes, std::uint64_t allowedBytes,
                                            std::uint64_t freeBytes, std::uint64_t reserve) {
  // The server's announced size is reported when known, otherwise only that the image exceeded the
  // limit it was given.
  const updater_text::Field needed = neededBytes ? updater_text::Field{"needed", std::to_string(*neededBytes)}
                                                 : updater_text::Field{"neededMoreThan", std::to_string(allowedBytes)};
  return DownloadError(Kind::notEnoughSpace,
                       describeCase("notEnoughSpace", {needed,
                                                       {"free", std::to_string(freeBytes)},
                                                       {"reserve", std::to_string(reserve)}}));
}

DownloadError DownloadError::unsafeFileName(std::string name) {
  return DownloadError(Kind::unsafeFileName, describeCase("unsafeFileName", {{"", updater_text::quoted(name)}}));
}

UpdateDownloader::UpdateDownloader(fs::path cacheDirectory, std::shared_ptr<HttpClient> client,
                                   std::uint64_t maxDownloadBytes, std::uint64_t freeSpaceReserve)
    : cacheDirectory_(std::move(cacheDirectory)),
      client_(std::move(client)),
      maxDownloadBytes_(maxDownloadBytes),
      freeSpaceReserve_(freeSpaceReserve) {}

fs::path UpdateDownloader::download(const UpdateManifest::Release& release, const DownloadProgress& progress,
                                    std::stop_token stop) {
  // The name is checked before anything on disk is touched: an empty, "." or
  // ".." name would make the removal below hit the folder or its parent.
  const fs::path destination = cacheDirectory_ / fileNameOf(release.url);

  std::error_code error;
  fs::create_directories(cacheDirectory_, error);
  if (error) throw FileError("Cannot create the download folder", cacheDirectory_, error.value());

  // remove_all also clears a folder that has the image's name, which would otherwise block the
  // rename at the end.
  if (fs::exists(fs::symlink_status(destination))) {
    fs::remove_all(destination, error);
    if (error) throw FileError("Cannot remove the earlier download", destination, error.value());
  }
  clearCache(cacheDirectory_);

  // Worked example: with 96 MiB free and a 64 MiB reserve, usable is 32 MiB, below the 512 MiB
  // default cap, so the limit becomes 32 MiB and diskLimits is set. With less free space than the
  // reserve, the limit is 0.
  std::uint64_t limit = maxDownloadBytes_;
  bool diskLimits = false;  // the free space, not the cap, sets the limit
  std::uint64_t freeBytes = 0;
  fs::space_info space = fs::space(cacheDirectory_, error);
  // When the free space cannot be read, the cap alone applies and an oversized body is rethrown as
  // bodyTooLarge.
  if (!error) {
    freeBytes = space.available;
    const std::uint64_t usable = freeBytes > freeSpaceReserve_ ? freeBytes - freeSpaceReserve_ : 0;
    if (usable < limit) {
      limit = usable;
      diskLimits = true;
    }
  }

  // mkstemp replaces the six X characters with a unique suffix in place; the file lives in the
  // cache folder so the rename below stays on one file system.
  std::string pattern = (cacheDirectory_ / ".download-XXXXXX").string();
  int descriptor = ::mkstemp(pattern.data());
  if (descriptor < 0) throw FileError("Cannot create a temporary file", cacheDirectory_, errno);
  ::close(descriptor);
  const fs::path temporary = pattern;

  HttpReply reply;
  try {
    // Every failure path removes the temporary file before throwing, so no partial download is
    // left behind.
    reply = client_->getToFile(release.url, temporary, limit, stop);
  } catch (const HttpClientError& e) {
    removeQuietly(temporary);
    // A too-large body is reported as a lack of space only when the disk, not the cap, set the
    // limit.
    if (diskLimits && e.kind() == HttpClientError::Kind::bodyTooLarge) {
      throw DownloadError::notEnoughSpace(e.declaredBytes(), limit, freeBytes, freeSpaceReserve_);
    }
    throw;
  } catch (...) {
    removeQuietly(temporary);
    throw;
  }
  // A stop that came as the transfer ended: hashing a large image would keep
  // the caller waiting for nothing.
  if (stop.stop_requested()) {
    removeQuietly(temporary);
    throw HttpClientError::cancelled();
  }
  // Replies from non-HTTP schemes skip the status check.
  if (reply.isHttp && (reply.status < 200 || reply.status > 299)) {
    removeQuietly(temporary);
    throw DownloadError::badStatus(reply.status);
  }

  // The image gets its final name only after a complete transfer with an accepted status.
  fs::rename(temporary, destination, error);
  if (error) {
    removeQuietly(temporary);
    throw FileError("Cannot move the download into place", destination, error.value());
  }
  // Progress is reported here, before hashing, so the caller sees 1.0 while the digest is still
  // being computed.
  if (progress) progress(1.0);

  std::string actual = sha256Hex(destination);
  // On a mismatch the renamed image is removed, leaving the folder empty.
  if (!equalIgnoringCase(release.sha256, actual)) {
    removeQuietly(destination);
    throw DownloadError::sha256Mismatch(release.sha256, actual);
  }
  return destination;
}

std::string UpdateDownloader::sha256Hex(const fs::path& file) {
  int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) throw FileError("Cannot open the download", file, errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    ::close(descriptor);
    throw std::bad_alloc();
  }
  std::vector<unsigned char> chunk(kHashChunkBytes);
  for (;;) {
    ssize_t count = ::read(descriptor, chunk.data(), chunk.size());
    if (count < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      // errno is saved before close(), which may overwrite it.
      int readError = errno;
      ::close(descriptor);
      throw FileError("Cannot read the download", file, readError);
    }
    if (count == 0) break;
    EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(count));
  }
  ::close(descriptor);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high nibble is written first, so the byte 0x3f becomes "3f"; SHA-256's 32 bytes give 64
    // digits.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace qmz
