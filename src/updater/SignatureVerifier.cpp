/*
 * Decides whether a staged bundle may be installed and runs helper tools with bounded resources.
 * verify first checks the seal with BundleSeal::verify against the held public key, then inspects
 * the bundle's main executable with runRefusal. Either failure is rethrown as a
 * SignatureVerificationError with exit code 1 and the reason as output. runRefusal reads only file
 * metadata and the ELF header. runProcess runs a tool through ProcessRunner and makes its output
 * valid UTF-8 with decodeUtf8Lossy, which walks the bytes with sequenceAt.
 */
#include "updater/SignatureVerifier.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "base/ProcessRunner.hpp"
#include "updater/BundleSeal.hpp"

namespace qmz {
namespace {

namespace fs = std::filesystem;

/// The ELF machine this host was built for: a release must match it.
constexpr std::uint16_t hostMachine() {
#if defined(__x86_64__)
  return EM_X86_64;
#elif defined(__aarch64__)
  return EM_AARCH64;
#elif defined(__i386__)
  return EM_386;
#elif defined(__arm__)
  return EM_ARM;
#elif defined(__riscv)
  return EM_RISCV;
#else
  // On any architecture not listed, the expected machine is EM_NONE.
  return EM_NONE;
#endif
}

/// Why `path` may not run here, or nothing when it may.
std::optional<std::string> runRefusal(const fs::path& path) {
  struct stat info {};
  // lstat rather than stat, so a symbolic link at this path counts as not a regular file instead
  // of being followed.
  if (::lstat(path.c_str(), &info) != 0) return "missing: " + path.string();
  if (!S_ISREG(info.st_mode)) return "not a regular file: " + path.string();
  if (info.st_uid != ::geteuid()) return "not owned by this user: " + path.string();
  if (info.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others: " + path.string();
  if (!(info.st_mode & S_IXUSR)) return "not executable: " + path.string();

  // O_NOFOLLOW makes the open fail if a link was put at the path after the lstat check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "cannot read: " + path.string();
  unsigned char header[sizeof(Elf64_Ehdr)] = {};
  const ssize_t length = ::read(fd, header, sizeof header);
  ::close(fd);
  // At least EI_NIDENT + 4 = 20 bytes are needed so that e_type (offset 16) and e_machine (offset
  // 18) were actually read.
  if (length < EI_NIDENT + 4 || std::memcmp(header, ELFMAG, SELFMAG) != 0) {
    return "not an ELF program: " + path.string();
  }
  const bool is64 = header[EI_CLASS] == ELFCLASS64;
  // Class and byte order must match this build, so the two 16-bit fields copied below are in host
  // order and can be compared directly.
  if (is64 != (sizeof(void*) == 8) || header[EI_DATA] != (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB)) {
    return "built for another machine: " + path.string();
  }
  std::uint16_t type = 0;
  std::uint16_t machine = 0;
  // memcpy reads the fields without an unaligned access into the byte buffer.
  std::memcpy(&type, header + 16, sizeof type);      // e_type, same offset in both classes
  std::memcpy(&machine, header + 18, sizeof machine);  // e_machine
  if (type != ET_EXEC && type != ET_DYN) return "not an executable ELF file: " + path.string();
  if (machine != hostMachine()) return "built for another machine: " + path.string();
  return std::nullopt;
}

/// Length of the valid UTF-8 sequence at `i`, or the length of its longest
/// valid beginning as a negative number (at least -1).
int sequenceAt(std::string_view bytes, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = b(i);
  if (lead < 0x80) return 1;
  int length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 are excluded because they could only begin overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // These narrowed second-byte ranges reject overlong three- and four-byte forms, UTF-16
    // surrogates (after 0xED) and code points above U+10FFFF (after 0xF4).
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < length; ++k) {
    // -k means the lead and k-1 valid continuation bytes form one bad sequence. For example, a
    // trailing "\xE2\x82" gives -2 and one replacement, while "\xE2A" gives -1 and keeps the A.
    if (i + k >= bytes.size()) return -k;
    const unsigned char c = b(i + k);
    const unsigned char min = k == 1 ? low : 0x80;
    const unsigned char max = k == 1 ? high : 0xBF;
    if (c < min || c > max) return -k;
  }
  return length;
}

}  // namespace

std::string decodeUtf8Lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int length = sequenceAt(bytes, i);
    if (length > 0) {
      text.append(bytes.substr(i, static_cast<std::size_t>(length)));
      i += static_cast<std::size_t>(length);
    } else {
      // U+FFFD encoded in UTF-8; each maximal invalid beginning yields exactly one.
      text.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-length);
    }
  }
  return text;
}

SignatureVerificationError::SignatureVerificationError(Kind kind, std::int32_t exitCode, std::string output)
    : UpdaterError(updater_text::describeCase(kind == Kind::codesignFailed ? "codesignFailed" : "spctlFailed",
                                              {{"exitCode", std::to_string(exitCode)},
                                               {"output", updater_text::quoted(output)}})),
      kind_(kind),
      exitCode_(exitCode),
      output_(std::move(output)) {}

SignatureVerificationError SignatureVerificationError::codesignFailed(std::int32_t exitCode, std::string output) {
  return SignatureVerificationError(Kind::codesignFailed, exitCode, std::move(output));
}

SignatureVerificationError SignatureVerificationError::spctlFailed(std::int32_t exitCode, std::string output) {
  return SignatureVerificationError(Kind::spctlFailed, exitCode, std::move(output));
}

SignatureVerifier::SignatureVerifier() : publicKeyHex_(BundleSeal::builtInPublicKey()) {}

SignatureVerifier::SignatureVerifier(std::string publicKeyHex) : publicKeyHex_(std::move(publicKeyHex)) {}

void SignatureVerifier::verify(const fs::path& bundle) const {
  // Order matters: the run check is reached only after the seal passed.
  runCodesign(bundle);
  runSpctl(bundle);
}

void SignatureVerifier::runCodesign(const fs::path& bundle) const {
  try {
    BundleSeal::verify(bundle, publicKeyHex_);
  } catch (const BundleSealError& e) {
    // No process runs here, so the exit code is always 1 and the output is the seal error's
    // message.
    throw SignatureVerificationError::codesignFailed(1, e.what());
  }
}

void SignatureVerifier::runSpctl(const fs::path& bundle) const {
  if (auto refusal = runRefusal(bundle / kMainExecutable)) {
    throw SignatureVerificationError::spctlFailed(1, *refusal);
  }
}

SignatureVerifier::ProcessResult SignatureVerifier::runProcess(const fs::path& executable,
                                                               const std::vector<std::string>& arguments) {
  ProcessRunner::Options options;
  options.standardErrorToOutput = true;
  options.timeout = std::chrono::minutes(10);   // a tool that hangs must not hold the updater for ever
  options.maxOutputBytes = 64 * 1024 * 1024;
  const ProcessRun run = ProcessRunner::run(executable.string(), arguments, options);
  switch (run.outcome) {
    case ProcessRun::Outcome::failedToStart:
      // A start error of 0 falls back to ENOENT so the message always names a reason.
      throw ProcessLaunchError("cannot start " + executable.string() + ": " +
                               std::strerror(run.startError != 0 ? run.startError : ENOENT));
    case ProcessRun::Outcome::timedOut:
      throw ProcessLaunchError(executable.string() + " did not finish within 10 minutes");
    case ProcessRun::Outcome::outputTooLarge:
      throw ProcessLaunchError(executable.string() + " wrote more than 64 MiB");
    case ProcessRun::Outcome::stopped:  // never asked for here
      throw ProcessLaunchError(executable.string() + " was stopped");
    case ProcessRun::Outcome::signalled:
      // As a shell reports it: a tool killed by signal 9 gives 137, with whatever it wrote before
      // dying.
      return ProcessResult{128 + run.signal, decodeUtf8Lossy(run.standardOutput)};
    case ProcessRun::Outcome::exited:
      break;
  }
  return ProcessResult{run.exitCode, decodeUtf8Lossy(run.standardOutput)};
}

}  // namespace qmz
