#pragma once

// The shared secret that local AI assistants present to the loopback API.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace qmz {

/// Why the assistant token could not be read or made.
class AITokenManagerError : public std::runtime_error {
 public:
  enum class Kind {
    tokenGenerationFailed,  // the secure random source failed; status() holds its result
    fileFailed,             // reading, decoding, creating or writing the file failed
  };

  AITokenManagerError(Kind kind, std::string message, int status = 0)
      : std::runtime_error(std::move(message)), kind_(kind), status_(status) {}

  Kind kind() const { return kind_; }
  int status() const { return status_; }

 private:
  Kind kind_;   // which of the failures above
  int status_;  // the random source's status for tokenGenerationFailed, else 0
};

/// The token and where it is kept (the runtime logs the location at start).
struct AITokenMaterial {
  std::string token;
  std::filesystem::path fileURL;

  friend bool operator==(const AITokenMaterial&, const AITokenMaterial&) = default;
};

/// Reads the assistant token from its file, or makes one: 32 secure random
/// bytes as 64 lower-case hex digits, written without a line break to a file
/// that only the owner can read (0600, folder 0700), atomically.
class AITokenManager {
 public:
  explicit AITokenManager(std::filesystem::path fileURL);

  /// "ai_token" in the host's data folder ($XDG_DATA_HOME/QuillmereHost,
  /// ~/.local/share/QuillmereHost by default). Computed once.
  static const std::filesystem::path& defaultFileURL();

  /// The token of an existing file, trimmed of white space at both ends, used
  /// as it is whatever it holds; a new token when the file is missing or holds
  /// only white space. An unreadable or non-UTF-8 file throws and makes
  /// nothing. An existing file that others can read or write is narrowed to
  /// its owner (0644 becomes 0600), with a line on standard error. Temporary
  /// files an interrupted write left beside the file are removed first.
  AITokenMaterial loadOrCreate() const;

  const std::filesystem::path& fileURL() const { return fileURL_; }

 private:
  AITokenMaterial createAndPersist() const;
  static std::string randomHexToken(std::size_t byteCount);

  std::filesystem::path fileURL_;  // where the token file lives
};

}  // namespace qmz
