#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "updater/UpdaterError.hpp"

namespace qmz {

class SignatureVerificationError : public UpdaterError {
 public:
  enum class Kind { codesignFailed, spctlFailed };
  static SignatureVerificationError codesignFailed(std::int32_t exitCode, std::string output);
  static SignatureVerificationError spctlFailed(std::int32_t exitCode, std::string output);

  Kind kind() const { return kind_; }
  std::int32_t exitCode() const { return exitCode_; }
  const std::string& output() const { return output_; }
  bool operator==(const SignatureVerificationError& other) const {
    return kind_ == other.kind_ && exitCode_ == other.exitCode_ && output_ == other.output_;
  }

 private:
  SignatureVerificationError(Kind kind, std::int32_t exitCode, std::string output);
  Kind kind_;
  std::int32_t exitCode_;
  std::string output_;
};

/// A tool that could not be started or read.
class ProcessLaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The two checks a staged bundle must pass before it is stored:
/// - the seal (deep and strict): every file listed and matching, nothing
///   unlisted, signed by the release key this verifier was built with;
/// - may it run here: "Contents/MacOS/quillmere-host" is a regular ELF
///   executable for this machine, owned by this user, not writable by group
///   or others.
/// Stateless; usable from any thread.
class SignatureVerifier {
 public:
  struct ProcessResult {
    std::int32_t exitCode = 0;
    std::string combinedOutput;  // standard output and error, interleaved, UTF-8
    bool operator==(const ProcessResult&) const = default;
  };

  /// Checks against the release key the host was built with.
  SignatureVerifier();
  /// Checks against `publicKeyHex` (64 hex digits).
  explicit SignatureVerifier(std::string publicKeyHex);
  virtual ~SignatureVerifier() = default;

  /// The seal, then (only if it passed) the run check; the first failure throws.
  virtual void verify(const std::filesystem::path& bundle) const;
  /// Throws codesignFailed(exitCode: 1, output: <what failed, with the path>).
  void runCodesign(const std::filesystem::path& bundle) const;
  /// Throws spctlFailed(exitCode: 1, output: <what failed, with the path>).
  void runSpctl(const std::filesystem::path& bundle) const;

  const std::string& publicKeyHex() const { return publicKeyHex_; }

  /// Runs `executable` with `arguments` unchanged (no shell), standard output
  /// and standard error on one pipe drained while it runs, and waits for it.
  /// Invalid UTF-8 becomes U+FFFD. A tool that cannot be started throws
  /// ProcessLaunchError; one killed by a signal reports 128 + the signal.
  static ProcessResult runProcess(const std::filesystem::path& executable,
                                  const std::vector<std::string>& arguments);

  /// The program a bundle is started with.
  static constexpr const char* kMainExecutable = "Contents/MacOS/quillmere-host";

 private:
  std::string publicKeyHex_;  // the only key a seal may be signed with
};

/// `bytes` as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);

}  // namespace qmz
