#pragma once

// Files that hold the user's secrets and state: owner-only folders, atomic
// owner-only writes, whole-file reads.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qmz {

/// A file-system call failed. The message names the step, the path and the
/// system's error text; callers wrap it into their own error type.
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& what, const std::filesystem::path& path, int errorNumber);
  int errorNumber() const { return errorNumber_; }

 private:
  int errorNumber_;  // errno of the failed call
};

/// The user's home folder: `$HOME` when it is absolute, else the password
/// database's entry, else "/". Never relative.
std::filesystem::path homeDirectory();

/// `$XDG_DATA_HOME` when it is absolute, else `<homeDirectory>/.local/share`.
/// Every store of the host and its logs live below this one folder.
std::filesystem::path dataHome();

/// `$XDG_CONFIG_HOME` when it is absolute, else `<homeDirectory>/.config`.
std::filesystem::path configHome();

/// `$XDG_CACHE_HOME` when it is absolute, else `<homeDirectory>/.cache`.
std::filesystem::path cacheHome();

/// The host's own data folder, `<dataHome>/QuillmereHost`.
std::filesystem::path appDataDirectory();

/// Where the host's sockets and short-lived files go:
/// `$XDG_RUNTIME_DIR/quillmere-host` when that is absolute, else
/// `<appDataDirectory>/run`. Not created here.
std::filesystem::path appRuntimeDirectory();

/// Creates every missing folder of `dir` with mode 0700. Existing folders keep
/// their mode unless `restrictExisting` is set, in which case `dir` itself is
/// narrowed to owner-only.
void createPrivateDirectories(const std::filesystem::path& dir, bool restrictExisting = false);

/// The whole file; nothing when it does not exist. Other failures throw.
std::optional<std::string> readFileIfPresent(const std::filesystem::path& path);

/// The whole file; a missing file throws too.
std::string readFile(const std::filesystem::path& path);

/// Files written to temporary names beside their targets (created 0600, so
/// never readable by others even briefly) and renamed over the targets only
/// when every one has been written and flushed. A failed write leaves the old
/// files untouched; leftover temporary files are removed.
class StagedFiles {
 public:
  StagedFiles() = default;
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  ~StagedFiles();

  void stage(const std::filesystem::path& target, std::string_view bytes);
  /// Renames in staging order, then makes the renames durable.
  void commit();

 private:
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> staged_;  // temp, target
};

/// Removes what StagedFiles writes of `target` left behind when the program
/// was stopped in the middle: regular files beside it named "." and its name
/// and "." and six letters or digits. Links and anything else stay, and
/// nothing is followed. Never fails: what cannot be listed or removed stays.
/// For start-up, before anything of this program writes `target`.
void removeLeftoverTemporaryFiles(const std::filesystem::path& target);

/// One file written the StagedFiles way: a reader sees the old or the new
/// contents, never a mix, and nobody else can read it.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qmz
