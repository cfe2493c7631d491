#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/BundleSeal.hpp"
#include "updater/UpdaterError.hpp"

namespace qmz {

class AppSwapError : public UpdaterError {
 public:
  enum class Kind { helperLaunchFailed, helperResourceMissing, targetFolderNotWritable };
  static AppSwapError helperLaunchFailed(std::string underlying);
  static AppSwapError helperResourceMissing();
  /// The folder holding the running bundle cannot take the new one (an
  /// installation owned by another user, a read-only file system):
  /// targetFolderNotWritable(folder: "/opt", underlying: "Permission denied").
  static AppSwapError targetFolderNotWritable(const std::filesystem::path& folder, std::string underlying);
  Kind kind() const { return kind_; }

 private:
  AppSwapError(Kind kind, std::string description);
  Kind kind_;
};

/// The updater's own resource bundle, "AppUpdater_AppUpdater.bundle",
/// resolved once per process: inside the running bundle's
/// Contents/Resources, beside it, then the build's and the install's copies.
namespace AppUpdaterResources {
inline constexpr std::string_view kBundleName = "AppUpdater_AppUpdater.bundle";
std::optional<std::filesystem::path> bundle();
/// The swap script, "swap-and-relaunch.sh", when the bundle has it.
std::optional<std::filesystem::path> swapScript();
}  // namespace AppUpdaterResources

/// How the swap script checks the source bundle's seal when asked to: the
/// checker program (run as `<program> verify --public-key <key> <bundle>`)
/// and the release key. Handed to the script in the environment variables
/// QMZ_SWAP_SEAL_CHECKER and QMZ_SWAP_RELEASE_KEY, which it only ever passes
/// as quoted arguments.
struct SwapSealCheck {
  std::filesystem::path program;
  std::string publicKeyHex;
};

/// A swap that failed inside the script, as the next start finds it.
struct SwapOutcome {
  std::string version;  // the version the swap was to
  std::string reason;   // the script's own words
  bool operator==(const SwapOutcome&) const = default;
};

/// Starts the detached swap-and-relaunch script: it waits for the host to
/// end (or become a zombie), copies the source bundle beside the target and
/// exchanges the two in one step (the release tool's
/// "exchange-unless-running"), so the target path always names a whole
/// bundle; should a program of the old bundle run by then (the user started
/// one by hand), it stops there, nothing changed and no failure recorded.
/// It then starts "Contents/MacOS/quillmere-host" of the target with the
/// arguments the old host had. The old bundle is kept until the new program says that it
/// serves (it creates the file named in QMZ_SWAP_STARTED_FILE) within a
/// minute (QMZ_SWAP_START_WAIT_SECONDS); until then a record beside the
/// target (see SwapRecord) tells a later start which bundle is which, should
/// the script be killed. When any step after the host ended
/// fails, or the new program ends or stays silent, it stops that program,
/// puts the old bundle back, starts that one instead, so that a host runs
/// again either way, and leaves the failure in `outcomeFile()`. SIGTERM or
/// SIGHUP finish the swap when the new program has said that it serves,
/// else put the old bundle back without starting any. The script runs in
/// a session of its own, with the three standard streams on /dev/null and no
/// other descriptor of ours.
class AppSwapper {
 public:
  AppSwapper(std::filesystem::path cacheDirectory,
             std::optional<std::filesystem::path> scriptResourceURL,
             std::optional<SwapSealCheck> sealCheck);
  /// The script from the updater's resource bundle; the seal checker is the
  /// release tool beside the running executable ("quillmere-release"), with
  /// `publicKeyHex` (the built-in release key unless told otherwise).
  explicit AppSwapper(std::filesystem::path cacheDirectory,
                      std::string publicKeyHex = BundleSeal::builtInPublicKey());
  virtual ~AppSwapper() = default;

  /// Copies the script to "swap-<UUID>.sh" (mode 0755) in the working folder
  /// and starts "/bin/bash" with it and "--wait-pid", "--source", "--target",
  /// "--log", "--version", "--outcome" (and "--verify-codesign" when asked),
  /// then "--" and `relaunchArguments`, which reach the relaunched program
  /// unchanged (never read by a shell). Returns the log file
  /// ("swap-<another UUID>.log") at once. Throws AppSwapError or FileError,
  /// targetFolderNotWritable before anything is created when this process
  /// cannot write the folder holding `target`: the host would quit for a
  /// swap that cannot happen.
  virtual std::filesystem::path scheduleSwap(const std::filesystem::path& source,
                                             const std::filesystem::path& target,
                                             bool verifyCodesign, std::int32_t parentPid,
                                             std::string_view version = {},
                                             const std::vector<std::string>& relaunchArguments = {}) const;

  /// Removes what swaps that were killed left: hidden copies, records and
  /// started files beside `target` (".<bundle>.swap-<what>.<pid>") and
  /// older swaps' started files in `cacheDirectory` (".swap-started.<pid>"),
  /// except those of a swap script still working on `target`. Records go
  /// first. The old bundle a swap kept after the exchange stays, with its
  /// record, until that swap's new host has said that it serves (the
  /// launcher puts it back at a start without that word); so does a hidden
  /// bundle whose record cannot be read, and any bundle a running program
  /// was started from. A bundle a swap had moved aside while `target` is
  /// missing is put back instead. Returns what it did, one line each, for
  /// the log; never throws. The swap script runs it too, through
  /// `quillmere-release sweep`.
  static std::vector<std::string> removeSwapLeftovers(const std::filesystem::path& target,
                                                      const std::filesystem::path& cacheDirectory);

  /// Where a failed swap leaves its outcome: "swap-outcome" in `cacheDirectory`.
  static std::filesystem::path outcomeFile(const std::filesystem::path& cacheDirectory);
  /// The failures left there, in the order they were written: a version
  /// line and a reason line each (one start may put back several swaps).
  /// An empty or unreadable file gives none.
  static std::vector<SwapOutcome> readOutcomes(const std::filesystem::path& file);
  /// The first of them, if any.
  static std::optional<SwapOutcome> readOutcome(const std::filesystem::path& file);

  const std::filesystem::path& cacheDirectory() const { return cacheDirectory_; }
  const std::optional<std::filesystem::path>& scriptResourceURL() const { return scriptResourceURL_; }

  /// The shell's arguments for one swap (exposed for tests).
  static std::vector<std::string> shellArguments(const std::filesystem::path& script, std::int32_t parentPid,
                                                 const std::filesystem::path& source,
                                                 const std::filesystem::path& target,
                                                 const std::filesystem::path& log, bool verifyCodesign,
                                                 std::string_view version = {},
                                                 const std::filesystem::path& outcome = {},
                                                 const std::vector<std::string>& relaunchArguments = {});

 private:
  std::filesystem::path cacheDirectory_;                     // script copies and logs
  std::optional<std::filesystem::path> scriptResourceURL_;   // absent: swaps throw helperResourceMissing
  std::optional<SwapSealCheck> sealCheck_;                   // absent: a verified swap fails in the script
};

/// This process's own arguments, without the program name (from
/// /proc/self/cmdline; none when it cannot be read).
std::vector<std::string> processArguments();

/// A new random UUID in canonical upper-case form.
std::string makeUpperCaseUuid();

}  // namespace qmz
