/*
 * Finds the updater's resource bundle and its swap script, and starts that script through
 * /bin/bash, detached, to replace the running bundle. Before spawning, scheduleSwap checks the
 * target folder, copies the script into the cache directory, builds the argument list through
 * shellArguments and rebuilds the environment. removeSwapLeftovers sweeps what killed swaps left
 * beside the target and in the cache directory, using the process number in each name and that
 * swap's record. readOutcomes parses the outcome file the script writes, and processArguments
 * reads this process's arguments from /proc/self/cmdline.
 */
#include "updater/AppSwapper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/ChildSpawn.hpp"
#include "base/PrivateFiles.hpp"
#include "protocol/Uuid.hpp"
#include "runtime/ZiziZuvCoreResources.hpp"
#include "updater/BundleSeal.hpp"
#include "updater/HostUpdaterConfiguration.hpp"
#include "updater/SwapRecord.hpp"

#ifndef QMZ_UPDATER_BUNDLE_BUILD_PATH
#define QMZ_UPDATER_BUNDLE_BUILD_PATH ""
#endif

// The current environment, read by scheduleSwap to build the child's.
extern char** environ;

namespace qmz {
namespace {

namespace fs = std::filesystem;

// These two names are dropped from the inherited environment, and only sealCheck_ puts them back.
constexpr std::string_view kCheckerVariable = "QMZ_SWAP_SEAL_CHECKER";
constexpr std::string_view kKeyVariable = "QMZ_SWAP_RELEASE_KEY";

// The error code is ignored, so a failed read gives an empty path and every candidate is then
// built from empty folders.
fs::path runningExecutable() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

// Candidates are tried in the order pushed, and the first existing directory wins. The running
// bundle's folder from HostUpdaterConfiguration is used when it has one, otherwise the
// executable's own folder.
std::optional<fs::path> resolveBundle() {
  const std::string name(AppUpdaterResources::kBundleName);
  const fs::path executable = runningExecutable();
  const auto mainBundle = HostUpdaterConfiguration::currentBundleURL(executable);
  const fs::path bundleFolder = mainBundle ? *mainBundle : executable.parent_path();
  std::vector<fs::path> candidates;
  std::error_code ec;
  if (fs::is_directory(bundleFolder / "Contents" / "Resources", ec)) {
    candidates.push_back(bundleFolder / "Contents" / "Resources" / name);
  }
  candidates.push_back(bundleFolder / "Contents" / "Resources" / name);
  candidates.push_back(bundleFolder / name);
  candidates.push_back(bundleFolder.parent_path() / name);
  // The installation's data folder beside the program's, then the build's
  // own copy.
  candidates.push_back(ZiziZuvCoreResources::installedDataFolder(executable.parent_path()) / name);
  if (!std::string_view(QMZ_UPDATER_BUNDLE_BUILD_PATH).empty()) candidates.emplace_back(QMZ_UPDATER_BUNDLE_BUILD_PATH);
  for (const auto& candidate : candidates) {
    // An error while checking counts as "not a directory", so the search moves to the next
    // candidate.
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// Falls back to EIO when the error code holds 0, so a FileError never carries a zero error number.
[[noreturn]] void throwFileError(const std::string& what, const fs::path& path, const std::error_code& ec) {
  throw FileError(what, path, ec.value() != 0 ? ec.value() : EIO);
}

}  // namespace

namespace AppUpdaterResources {

std::optional<fs::path> bundle() {
  static std::once_flag once;
  static std::optional<fs::path> resolved;
  // The result is cached even when it is nullopt, so a bundle that appears later is not found by
  // this process; call_once also makes concurrent first calls wait for a single resolution.
  std::call_once(once, [] { resolved = resolveBundle(); });
  return resolved;
}

std::optional<fs::path> swapScript() {
  auto folder = bundle();
  if (!folder) return std::nullopt;
  std::error_code ec;
  fs::path script = *folder / "swap-and-relaunch.sh";
  // is_regular_file follows symbolic links, so a link to a regular file is accepted.
  if (!fs::is_regular_file(script, ec)) return std::nullopt;
  return script;
}

}  // namespace AppUpdaterResources

AppSwapError::AppSwapError(Kind kind, std::string description) : UpdaterError(std::move(description)), kind_(kind) {}

// The underlying text is quoted into the description, which describeCase builds from the case
// name.
AppSwapError AppSwapError::helperLaunchFailed(std::string underlying) {
  return AppSwapError(Kind::helperLaunchFailed,
                      updater_text::describeCase("helperLaunchFailed",
                                                 {{"underlying", updater_text::quoted(underlying)}}));
}

AppSwapError AppSwapError::helperResourceMissing() {
  return AppSwapError(Kind::helperResourceMissing, "helperResourceMissing");
}

AppSwapError AppSwapError::targetFolderNotWritable(const fs::path& folder, std::string underlying) {
  return AppSwapError(Kind::targetFolderNotWritable,
                      updater_text::describeCase("targetFolderNotWritable",
                                                 {{"folder", updater_text::quoted(folder.string())},
                                                  {"underlying", updater_text::quoted(underlying)}}));
}

AppSwapper::AppSwapper(fs::path cacheDirectory, std::optional<fs::path> scriptResourceURL,
                       std::optional<SwapSealCheck> sealCheck)
    : cacheDirectory_(std::move(cacheDirectory)),
      scriptResourceURL_(std::move(scriptResourceURL)),
      sealCheck_(std::move(sealCheck)) {}

// swapScript() may be nullopt, in which case every scheduleSwap throws helperResourceMissing; the
// checker path depends on /proc/self/exe being readable.
AppSwapper::AppSwapper(fs::path cacheDirectory, std::string publicKeyHex)
    : AppSwapper(std::move(cacheDirectory), AppUpdaterResources::swapScript(),
                 SwapSealCheck{runningExecutable().parent_path() / "quillmere-release", std::move(publicKeyHex)}) {}

std::vector<std::string> AppSwapper::shellArguments(const fs::path& script, std::int32_t parentPid,
                                                    const fs::path& source, const fs::path& target,
                                                    const fs::path& log, bool verifyCodesign,
                                                    std::string_view version, const fs::path& outcome,
                                                    const std::vector<std::string>& relaunchArguments) {
  // The script path comes first because bash takes it as the script to run. Example: pid 4242,
  // source /tmp/new, target /opt/App gives script, --wait-pid, 4242, --source, /tmp/new, --target,
  // /opt/App, --log, <log>.
  std::vector<std::string> arguments{script.string(), "--wait-pid", std::to_string(parentPid),
                                     "--source",      source.string(), "--target", target.string(),
                                     "--log",         log.string()};
  // Options with an empty value are left out entirely rather than passed as empty strings.
  if (!version.empty()) {
    arguments.emplace_back("--version");
    arguments.emplace_back(version);
  }
  if (!outcome.empty()) {
    arguments.emplace_back("--outcome");
    arguments.push_back(outcome.string());
  }
  if (verifyCodesign) arguments.emplace_back("--verify-codesign");
  // After "--" nothing is an option of the script's, whatever it looks like.
  arguments.emplace_back("--");
  arguments.insert(arguments.end(), relaunchArguments.begin(), relaunchArguments.end());
  return arguments;
}

namespace {

/// The process number a leftover's name ends in (".<digits>"), if any.
std::optional<pid_t> leftoverPid(const std::string& name, std::string_view prefix) {
  // The name must carry more than the prefix alone.
  if (!name.starts_with(prefix) || name.size() <= prefix.size()) return std::nullopt;
  const auto dot = name.rfind('.');
  // Takes the digits after the last dot, one to nine of them. Nine digits at most keeps stol in
  // range and the value below 2^31. Example: ".App.swap-new.12345" gives 12345, while a name
  // ending in "." gives nullopt.
  if (dot == std::string::npos || dot + 1 >= name.size() || dot + 1 + 9 < name.size()) return std::nullopt;
  const std::string digits = name.substr(dot + 1);
  // Rejects signs and spaces, which stol would otherwise accept.
  if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::stol(digits));
}

}  // namespace

std::vector<std::string> AppSwapper::removeSwapLeftovers(const fs::path& target, const fs::path& cacheDirectory) {
  std::vector<std::string> done;
  const std::string bundle = target.filename().string();
  // For target /opt/App.bundle the prefix is ".App.bundle.swap-".
  const std::string besidePrefix = "." + bundle + ".swap-";
  auto sweep = [&](const fs::path& folder, const std::string& prefix) {
    std::error_code ec;
    std::vector<fs::path> entries;
    // A listing error ends the listing silently, so an unreadable folder simply yields no entries.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    // Records first: once a swap's record is gone, nothing of it can mean
    // "put the old bundle back" any more, so a sweep cut short never leaves
    // a record that outlived the word that its new host served.
    auto isRecord = [&](const fs::path& entry) { return entry.filename().string().starts_with(prefix + "record."); };
    // Records sort first because false orders before true, then by path, so the order is stable.
    std::sort(entries.begin(), entries.end(), [&](const fs::path& a, const fs::path& b) {
      return std::pair(!isRecord(a), a) < std::pair(!isRecord(b), b);
    });
    for (const auto& entry : entries) {
      const std::string name = entry.filename().string();
      const auto pid = leftoverPid(name, prefix);
      // Skips names without a pid suffix, and all entries of a swap whose script is still working
      // on this target.
      if (!pid || swapScriptRunning(*pid, target.c_str())) continue;
      std::error_code error;
      SwapRecord record;
      // The record is looked up by the pid in the entry's name, so every entry of one swap shares
      // it.
      const bool recorded = !bundle.empty() && readSwapRecord(target.c_str(), *pid, record);
      // Only the "new.<pid>" copy gets a log line when kept; the swap's other entries are skipped
      // without one.
      const bool hiddenName = name == prefix + "new." + std::to_string(*pid);
      // symlink_status does not follow links, so a dangling link at record.hidden still counts as
      // existing.
      if (recorded && !record.readable && fs::exists(fs::symlink_status(record.hidden, error))) {
        // Which bundle it is cannot be told: it may be the only copy of
        // the previous version.
        if (hiddenName) {
          done.push_back("kept " + entry.string() + ": the record of the swap that left it cannot be read, so it may "
                         "be the previous version");
        }
        continue;
      }
      if (recorded && record.keepsOldBundle && !record.served) {
        // The previous version, until the new host says that it serves; a
        // start through the launcher puts it back should it never say so.
        if (hiddenName) {
          done.push_back("kept " + entry.string() + ", the previous version, until the host of the swap to " +
                         record.version + " says that it serves");
        }
        continue;
      }
      // A started file goes only with its swap's record, which tells what it means.
      if (prefix != besidePrefix && recorded) continue;
      // Put back only when the target is absent, so the rename never replaces an existing bundle;
      // if the rename fails, the entry goes on to the checks below.
      if (name == prefix + "old." + std::to_string(*pid) && !fs::exists(fs::symlink_status(target, error))) {
        fs::rename(entry, target, error);
        if (!error) {
          done.push_back("put back " + entry.string() + ", which a killed swap had moved aside");
          continue;
        }
      }
      if (fs::is_directory(fs::symlink_status(entry, error)) && bundleInUse(entry.c_str())) {
        done.push_back("kept " + entry.string() + ", left by a killed swap, while a program started from it runs");
        continue;
      }
      // remove_all takes an error code, so a failure becomes a log line and the sweep goes on to
      // the next entry.
      fs::remove_all(entry, error);
      done.push_back(error ? "cannot remove " + entry.string() + ", left by a killed swap: " + error.message()
                           : "removed " + entry.string() + ", left by a killed swap");
    }
  };
  // A target with a trailing slash has an empty filename, and then only the cache directory is
  // swept.
  if (!bundle.empty()) sweep(target.parent_path(), besidePrefix);
  sweep(cacheDirectory, ".swap-started.");
  return done;
}

fs::path AppSwapper::outcomeFile(const fs::path& cacheDirectory) { return cacheDirectory / "swap-outcome"; }

// A trailing newline adds no empty line, because the loop stops at the end of the text. Pairs are
// taken at even indices, and an empty version line drops its pair. Example: "1.2\nhash
// mismatch\n1.3\n" gives {1.2, hash mismatch} and {1.3, ""}.
std::vector<SwapOutcome> AppSwapper::readOutcomes(const fs::path& file) {
  std::vector<SwapOutcome> outcomes;
  const std::string text = readFileIfPresent(file).value_or("");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const auto newline = text.find('\n', at);
    lines.push_back(text.substr(at, newline == std::string::npos ? std::string::npos : newline - at));
    at = newline == std::string::npos ? text.size() : newline + 1;
  }
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    if (!lines[i].empty()) outcomes.push_back(SwapOutcome{lines[i], i + 1 < lines.size() ? lines[i + 1] : ""});
  }
  return outcomes;
}

std::optional<SwapOutcome> AppSwapper::readOutcome(const fs::path& file) {
  auto outcomes = readOutcomes(file);
  if (outcomes.empty()) return std::nullopt;
  // The first in the file, which is the earliest written.
  return outcomes.front();
}

// Arguments are separated by NUL bytes, and the first one, the program name, is dropped. A
// trailing NUL adds no empty argument, but empty arguments in the middle are kept: "prog\0a\0\0b"
// gives "a", "", "b".
std::vector<std::string> processArguments() {
  const auto text = readFileIfPresent("/proc/self/cmdline");
  std::vector<std::string> arguments;
  if (!text) return arguments;
  std::size_t at = 0;
  bool first = true;
  while (at < text->size()) {
    const auto end = text->find('\0', at);
    std::string argument = text->substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!first) arguments.push_back(std::move(argument));
    first = false;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return arguments;
}

fs::path AppSwapper::scheduleSwap(const fs::path& source, const fs::path& target, bool verifyCodesign,
                                  std::int32_t parentPid, std::string_view version,
                                  const std::vector<std::string>& relaunchArguments) const {
  if (!scriptResourceURL_) throw AppSwapError::helperResourceMissing();
  // The script replaces the bundle by renaming inside its folder; without
  // the right to write there it could only fail after the host has quit.
  const fs::path targetFolder = (target.has_filename() ? target : target.parent_path()).parent_path();
  // AT_EACCESS checks the effective IDs. Write and search rights on the folder are what creating
  // and renaming entries in it need.
  if (::faccessat(AT_FDCWD, targetFolder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    throw AppSwapError::targetFolderNotWritable(targetFolder, std::strerror(errno));
  }
  createPrivateDirectories(cacheDirectory_);

  // copy_file with default options fails when the destination exists, hence the removal first.
  const fs::path script = cacheDirectory_ / ("swap-" + Uuid::random().string() + ".sh");
  std::error_code ec;
  fs::remove(script, ec);
  if (ec) throwFileError("cannot remove an old script copy", script, ec);
  fs::copy_file(*scriptResourceURL_, script, ec);
  if (ec) throwFileError("cannot copy the swap script", script, ec);
  fs::permissions(script, fs::perms(0755), ec);
  if (ec) throwFileError("cannot make the swap script executable", script, ec);
  // The log name uses a second random UUID, unrelated to the script's name.
  const fs::path log = cacheDirectory_ / ("swap-" + Uuid::random().string() + ".log");

  const auto arguments = shellArguments(script, parentPid, source, target, log, verifyCodesign, version,
                                        outcomeFile(cacheDirectory_), relaunchArguments);
  // argv points into the strings of `arguments`, which must stay alive until spawnChild returns;
  // shell is a static buffer because argv needs non-const char*.
  std::vector<char*> argv;
  static char shell[] = "/bin/bash";
  argv.push_back(shell);
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // The environment as it is, with the seal checker's two values replaced.
  std::vector<std::string> ownVariables;
  if (sealCheck_) {
    ownVariables.push_back(std::string(kCheckerVariable) + "=" + sealCheck_->program.string());
    ownVariables.push_back(std::string(kKeyVariable) + "=" + sealCheck_->publicKeyHex);
  }
  std::vector<char*> envp;
  // Entries are borrowed pointers into environ, not copies. When sealCheck_ is absent, both
  // variables are simply missing from the child's environment.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with(std::string(kCheckerVariable) + "=") || text.starts_with(std::string(kKeyVariable) + "=")) {
      continue;
    }
    envp.push_back(*entry);
  }
  // These point into ownVariables, which must outlive the spawn.
  for (auto& variable : ownVariables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  // A session of its own, the standard streams on /dev/null, and none of the
  // host's other descriptors (its listening sockets above all): the script
  // and the host it starts must not keep them open.
  pid_t pid = -1;
  ChildSpawnOptions options;
  options.environment = envp.data();
  // spawnChild returns an error number, not -1, which is why rc goes straight to strerror.
  const int rc = spawnChild("/bin/bash", argv.data(), options, pid);
  if (rc != 0) throw AppSwapError::helperLaunchFailed(std::string("/bin/bash: ") + std::strerror(rc));
  // Not waited for here; a zombie is reaped once the host quits (or by the
  // host's own child handling).
  return log;
}

}  // namespace qmz
