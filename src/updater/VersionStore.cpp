#include "updater/VersionStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <stdexcept>

#include "base/PrivateFiles.hpp"
#include "updater/DmgMounter.hpp"
#include "updater/SemanticVersion.hpp"
#include "updater/UpdateManifest.hpp"

namespace qmz {
namespace {

namespace fs = std::filesystem;

/// The date an unreadable folder time reads as: the year 1.
Date farPast() { return std::chrono::sys_days{std::chrono::year{1} / 1 / 1}; }

[[noreturn]] void rethrowAsFileError(const std::string& what, const fs::path& path, const std::error_code& ec) {
  throw FileError(what, path, ec.value() != 0 ? ec.value() : EIO);
}

std::optional<Date> modificationTime(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return Date{std::chrono::duration_cast<Date::duration>(std::chrono::seconds{info.st_mtim.tv_sec} +
                                                         std::chrono::nanoseconds{info.st_mtim.tv_nsec})};
}

/// A comes before B: greater version first when both parse and differ,
/// otherwise later installation first.
bool listsBefore(const InstalledVersion& a, const std::optional<SemanticVersion>& va,
                 const InstalledVersion& b, const std::optional<SemanticVersion>& vb) {
  if (va && vb && !(*va == *vb)) return *va > *vb;
  return a.installedAt > b.installedAt;
}

constexpr std::string_view kIncomingPrefix = ".incoming-";
constexpr std::uint64_t kBlockBytes = 4096;

std::uint64_t roundedUp(std::uint64_t bytes) { return (bytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes; }

/// What a copy of `bundle` takes on disk, about: each file's contents in
/// whole blocks, and a block for every entry.
std::uint64_t bundleFootprint(const fs::path& bundle) {
  std::uint64_t bytes = kBlockBytes;
  std::error_code ec;
  fs::recursive_directory_iterator it(bundle, ec);
  if (ec) rethrowAsFileError("cannot read the bundle", bundle, ec);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) rethrowAsFileError("cannot read the bundle", bundle, ec);
    bytes += kBlockBytes;
    std::error_code sizeError;
    if (fs::is_regular_file(it->symlink_status(sizeError))) {
      const auto size = it->file_size(sizeError);
      if (!sizeError) bytes += roundedUp(size);
    }
  }
  return bytes;
}

/// Copies one file's bytes with its mode. A short write names its cause (a
/// full disk is ENOSPC, where std::filesystem reports EIO) and how far it got.
void copyFile(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) throw FileError("cannot read the bundle", from, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeIn{in};
  struct stat info {};
  if (::fstat(in, &info) != 0) throw FileError("cannot read the bundle", from, errno);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) throw FileError("cannot copy the bundle into the store", to, errno);
  Closer closeOut{out};
  const auto size = static_cast<std::uint64_t>(info.st_size);
  std::uint64_t written = 0;
  auto shortWrite = [&](int error) {
    return FileError("cannot copy the bundle into the store: " + std::to_string(written) + " of " +
                         std::to_string(size) + " bytes written to",
                     to, error);
  };
  std::vector<char> buffer(std::size_t{1} << 17);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw FileError("cannot read the bundle", from, errno);
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const ssize_t put = ::write(out, buffer.data() + at, static_cast<std::size_t>(got - at));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) throw shortWrite(errno);
      if (put == 0) throw shortWrite(ENOSPC);
      at += put;
      written += static_cast<std::uint64_t>(put);
    }
  }
  if (::fchmod(out, info.st_mode & 07777) != 0) throw FileError("cannot set a stored file's mode", to, errno);
  closeOut.fd = -1;
  if (::close(out) != 0) throw shortWrite(errno);
}

/// Copies the tree entry by entry, so that a failure names its own cause and
/// the entry it hit. `makeRoom(bytes)` runs before each file is written, to
/// refuse one the disk cannot take.
void copyTree(const fs::path& source, const fs::path& target,
              const std::function<void(const fs::path&, std::uint64_t)>& makeRoom) {
  std::error_code ec;
  fs::create_directory(target, ec);
  if (ec) rethrowAsFileError("cannot create the version folder", target, ec);
  fs::recursive_directory_iterator it(source, ec);
  if (ec) rethrowAsFileError("cannot read the bundle", source, ec);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) rethrowAsFileError("cannot read the bundle", source, ec);
    const fs::path to = target / it->path().lexically_relative(source);
    const fs::file_status status = it->symlink_status(ec);
    if (ec) rethrowAsFileError("cannot read the bundle", it->path(), ec);
    if (fs::is_symlink(status)) {
      fs::copy_symlink(it->path(), to, ec);
    } else if (fs::is_directory(status)) {
      fs::create_directory(to, it->path(), ec);
    } else if (fs::is_regular_file(status)) {
      const auto size = it->file_size(ec);
      if (ec) rethrowAsFileError("cannot read the bundle", it->path(), ec);
      makeRoom(to, kBlockBytes + roundedUp(size));
      copyFile(it->path(), to);
    } else {
      ec = std::make_error_code(std::errc::not_supported);  // no devices or pipes in a bundle
    }
    if (ec) rethrowAsFileError("cannot copy the bundle into the store", to, ec);
  }
}

}  // namespace

VersionStoreError::VersionStoreError(std::string description, std::string version)
    : UpdaterError(std::move(description)), version_(std::move(version)) {}

VersionStoreError VersionStoreError::unsafeVersionName(std::string version) {
  auto description = updater_text::describeCase("unsafeVersionName", {{"", updater_text::quoted(version)}});
  return VersionStoreError(std::move(description), std::move(version));
}

VersionStore::VersionStore(fs::path rootDirectory, std::string bundleFilename, std::int64_t retainLimit,
                           std::shared_ptr<const Clock> clock, std::uint64_t freeSpaceReserve)
    : rootDirectory_(std::move(rootDirectory)),
      bundleFilename_(std::move(bundleFilename)),
      retainLimit_(retainLimit),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      freeSpaceReserve_(freeSpaceReserve) {
  if (retainLimit_ < 1) throw std::invalid_argument("the version store keeps at least one version");
}

void VersionStore::ensureRootExists() const { createPrivateDirectories(rootDirectory_); }

fs::path VersionStore::directory(std::string_view version) const {
  if (!isSafeVersionText(version)) throw VersionStoreError::unsafeVersionName(std::string(version));
  return rootDirectory_ / std::string(version);
}

fs::path VersionStore::bundleURL(std::string_view version) const { return directory(version) / bundleFilename_; }

std::vector<InstalledVersion> VersionStore::listInstalledVersions(
    std::optional<std::string_view> currentVersion) const {
  std::vector<InstalledVersion> listed;
  std::error_code ec;
  fs::directory_iterator it(rootDirectory_, ec);
  if (ec) return listed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    std::error_code existsError;
    const fs::path bundle = it->path() / bundleFilename_;
    if (!fs::exists(fs::symlink_status(bundle, existsError))) continue;
    InstalledVersion entry;
    entry.version = name;
    entry.bundleURL = bundle;
    entry.installedAt = modificationTime(it->path()).value_or(farPast());
    entry.isCurrent = currentVersion && *currentVersion == name;
    listed.push_back(std::move(entry));
  }

  // A stable insertion sort: the rule mixes two keys (versions where both
  // parse, dates otherwise), which is not a strict weak order once some
  // names do not parse; insertion never misbehaves on that and keeps the
  // folder order between entries that tie.
  std::vector<std::optional<SemanticVersion>> parsed;
  for (const auto& entry : listed) parsed.push_back(SemanticVersion::parse(entry.version));
  for (std::size_t i = 1; i < listed.size(); ++i) {
    std::size_t j = i;
    while (j > 0 && listsBefore(listed[j], parsed[j], listed[j - 1], parsed[j - 1])) {
      std::swap(listed[j], listed[j - 1]);
      std::swap(parsed[j], parsed[j - 1]);
      --j;
    }
  }
  return listed;
}

fs::path VersionStore::insert(const fs::path& sourceBundle, std::string_view version) const {
  const fs::path folder = directory(version);  // refuses an unsafe text before anything else
  ensureRootExists();
  std::error_code ec;
  // Copies an earlier insertion could not finish (the host was killed).
  for (fs::directory_iterator it(rootDirectory_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kIncomingPrefix)) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  ec.clear();

  // A stored copy of the same version is replaced only once the new one is
  // whole, so its room is not free while the copy is written: both must fit.
  const std::uint64_t needed = bundleFootprint(sourceBundle);
  if (const auto available = DmgMounter::availableBytes(rootDirectory_)) {
    const std::uint64_t usable = *available > freeSpaceReserve_ ? *available - freeSpaceReserve_ : 0;
    if (needed > usable) {
      throw FileError("not enough free space to store " + std::string(version) + ": the bundle " +
                          DmgMounter::spaceShortfall(std::to_string(needed), *available, freeSpaceReserve_) + ", in",
                      rootDirectory_, ENOSPC);
    }
  }

  std::string pattern = (rootDirectory_ / (std::string(kIncomingPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw FileError("cannot create a folder in the store", pattern, errno);
  const fs::path incoming = pattern;
  struct RemoveUnlessKept {
    const fs::path& folder;
    bool kept = false;
    ~RemoveUnlessKept() {
      if (kept) return;
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } cleanUp{incoming};

  // The disk is shared: what was free a moment ago may not be any more.
  copyTree(sourceBundle, incoming / bundleFilename_, [&](const fs::path& file, std::uint64_t bytes) {
    const auto available = DmgMounter::availableBytes(rootDirectory_);
    if (!available || bytes + freeSpaceReserve_ <= *available) return;
    const std::string shortfall = DmgMounter::spaceShortfall(std::to_string(bytes), *available, freeSpaceReserve_);
    throw FileError("not enough free space to store " + std::string(version) + ": " + file.filename().string() +
                        " " + shortfall + ", for",
                    file, ENOSPC);
  });
  const auto now = clock_->now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const timespec times[2] = {
      {.tv_sec = 0, .tv_nsec = UTIME_OMIT},
      {.tv_sec = static_cast<time_t>(seconds.count()),
       .tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count())}};
  if (::utimensat(AT_FDCWD, incoming.c_str(), times, 0) != 0) {
    throw FileError("cannot set the installation date", folder, errno);
  }
  if (::chmod(incoming.c_str(), 0700) != 0) throw FileError("cannot set the version folder's mode", folder, errno);

  fs::remove_all(folder, ec);
  if (ec) rethrowAsFileError("cannot remove the old version", folder, ec);
  fs::rename(incoming, folder, ec);
  if (ec) rethrowAsFileError("cannot move the copy into place", folder, ec);
  cleanUp.kept = true;
  return folder / bundleFilename_;
}

std::vector<std::string> VersionStore::pruneOldVersions(std::optional<std::string_view> currentVersion,
                                                        std::optional<std::string_view> keep) const {
  const auto listed = listInstalledVersions(currentVersion);
  const InstalledVersion* current = nullptr;
  std::vector<const InstalledVersion*> others;
  for (const auto& entry : listed) {
    if (current == nullptr && entry.isCurrent) {
      current = &entry;
    } else {
      others.push_back(&entry);
    }
  }
  std::stable_sort(others.begin(), others.end(),
                   [](const InstalledVersion* a, const InstalledVersion* b) { return a->installedAt > b->installedAt; });

  std::vector<std::string> kept;
  std::int64_t room = retainLimit_;
  if (current != nullptr) {
    kept.push_back(current->version);
    --room;
  }
  for (const auto* entry : others) {
    if (room <= 0) break;
    kept.push_back(entry->version);
    --room;
  }
  // The version just stored is never pruned, whatever the limit: removing it
  // would hand the swap a source that no longer exists.
  if (keep) kept.emplace_back(*keep);

  std::vector<std::string> removed;
  for (const auto& entry : listed) {
    if (std::find(kept.begin(), kept.end(), entry.version) != kept.end()) continue;
    const fs::path folder = rootDirectory_ / entry.version;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) continue;
    fs::remove_all(folder, ec);
    if (ec) rethrowAsFileError("cannot remove an old version", folder, ec);
    removed.push_back(entry.version);
  }
  return removed;
}

}  // namespace qmz
