#include "updater/DmgMounter.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/PrivateFiles.hpp"

namespace qmz {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kMountPrefix = "mount-";

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

/// An entry of the archive the extraction refuses.
struct RefusedEntry {
  std::string message;
};

std::string libraryMessage(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string(fallback);
}

/// The writer's message with the system's error behind it, for instance
/// "Write failed: No space left on device (errno 28)": a failed write must be
/// reported as what it is, not surface later as a damaged bundle.
std::string writerMessage(archive* writer, std::string_view fallback) {
  std::string message = libraryMessage(writer, fallback);
  const int error = archive_errno(writer);
  if (error > 0) message += ": " + std::string(std::strerror(error)) + " (errno " + std::to_string(error) + ")";
  return message;
}

/// A writer status that is not plain success: a failure, or a warning the
/// system raised (the library reports some failed writes, a full disk among
/// them, as warnings).
bool writeFailed(archive* writer, la_ssize_t status) {
  if (status == ARCHIVE_OK) return false;
  return status < ARCHIVE_WARN || archive_errno(writer) != 0;
}

bool hasDotDot(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "..") return true;
  }
  return false;
}

/// `path` without empty and "." parts ("a/./b/" is "a/b"), as the writer
/// reads it: a trailing slash must not move a link's folder down a level.
fs::path withoutEmptyParts(const fs::path& path) {
  fs::path clean;
  for (const auto& part : path) {
    if (!part.empty() && part != "." && part != "/") clean /= part;
  }
  return clean;
}

/// Checks one entry's name, type and link; returns its path inside the image
/// (empty for a folder entry naming the image's top, which is skipped).
fs::path checkedEntryPath(archive_entry* entry) {
  const char* rawName = archive_entry_pathname(entry);
  const std::string name = rawName != nullptr ? rawName : "";
  if (name.empty()) throw RefusedEntry{"an entry without a name"};
  if (fs::path(name).is_absolute()) throw RefusedEntry{"absolute path \"" + name + "\""};
  const fs::path path = withoutEmptyParts(name);
  if (path.empty()) {
    // "./" names the image's top itself: a folder there adds nothing.
    if (archive_entry_filetype(entry) == AE_IFDIR) return path;
    throw RefusedEntry{"\"" + name + "\" is not a file, folder or link"};
  }
  if (hasDotDot(path)) throw RefusedEntry{"\"..\" in \"" + name + "\""};
  if (archive_entry_hardlink(entry) != nullptr) throw RefusedEntry{"hard link \"" + name + "\""};

  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
      break;
    case AE_IFLNK: {
      const char* rawTarget = archive_entry_symlink(entry);
      const fs::path target(rawTarget != nullptr ? rawTarget : "");
      // Relative, and staying inside the top-level folder the link lies in.
      const fs::path resolved = (path.parent_path() / target).lexically_normal();
      const fs::path top = *path.lexically_normal().begin();
      if (target.empty() || target.is_absolute() || resolved.empty() || hasDotDot(resolved) ||
          *resolved.begin() != top || path.lexically_normal() == top) {
        throw RefusedEntry{"link \"" + name + "\" points outside the bundle"};
      }
      break;
    }
    default:
      throw RefusedEntry{"\"" + name + "\" is not a file, folder or link"};
  }
  return path;
}

/// Follows the link `link` (a path inside the image) through the extracted
/// tree under `mountPoint` as the kernel would, links met on the way
/// included; false when a step leaves the top-level folder the link lies in
/// or the links go round. Each link's own check reads its target as text
/// only, which a second link can turn into a way out.
bool linkStaysInside(const fs::path& mountPoint, const fs::path& link) {
  const fs::path normal = withoutEmptyParts(link);
  const fs::path top = mountPoint / *normal.begin();
  std::vector<fs::path> resolved(std::next(normal.begin()), normal.end());  // below `top`
  if (resolved.empty()) return false;  // the top-level folder itself
  std::vector<fs::path> pending{resolved.back()};  // still to walk, next one last
  resolved.pop_back();
  int hops = 0;
  while (!pending.empty()) {
    const fs::path part = pending.back();
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (resolved.empty()) return false;
      resolved.pop_back();
      continue;
    }
    resolved.push_back(part);
    fs::path here = top;
    for (const auto& component : resolved) here /= component;
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(here, ec))) continue;
    const fs::path target = fs::read_symlink(here, ec);
    if (ec || ++hops > 40 || target.empty() || target.is_absolute()) return false;
    resolved.pop_back();
    const std::vector<fs::path> parts(target.begin(), target.end());
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  }
  return true;
}

}  // namespace

DmgMountError::DmgMountError(Kind kind, std::string description)
    : UpdaterError(std::move(description)), kind_(kind) {}

DmgMountError DmgMountError::attachFailed(std::int32_t exitCode, std::string output) {
  DmgMountError error(Kind::attachFailed,
                      updater_text::describeCase("attachFailed", {{"exitCode", std::to_string(exitCode)},
                                                                  {"output", updater_text::quoted(output)}}));
  error.exitCode_ = exitCode;
  error.output_ = std::move(output);
  return error;
}

DmgMountError DmgMountError::appBundleNotFound(const fs::path& in, std::string expected) {
  DmgMountError error(Kind::appBundleNotFound,
                      updater_text::describeCase("appBundleNotFound", {{"in", updater_text::quoted(in.string())},
                                                                       {"expected", updater_text::quoted(expected)}}));
  error.output_ = std::move(expected);
  return error;
}

DmgMounter::DmgMounter(fs::path workDirectory, std::uint64_t maxTotalBytes, std::uint64_t maxEntries,
                       std::uint64_t freeSpaceReserve, FreeSpaceReader freeSpace)
    : workDirectory_(std::move(workDirectory)),
      maxTotalBytes_(maxTotalBytes),
      maxEntries_(maxEntries),
      freeSpaceReserve_(freeSpaceReserve),
      freeSpace_(freeSpace ? std::move(freeSpace) : FreeSpaceReader(availableBytes)) {}

std::optional<std::uint64_t> DmgMounter::availableBytes(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::string DmgMounter::spaceShortfall(const std::string& needed, std::uint64_t available, std::uint64_t reserve) {
  if (available < reserve) {
    return "needs " + needed + " bytes, and only " + std::to_string(available) + " are free, less than the " +
           std::to_string(reserve) + " that stay free";
  }
  return "needs " + needed + " bytes, and " + std::to_string(available) + " are free of which " +
         std::to_string(reserve) + " stay free";
}

fs::path DmgMounter::attach(const fs::path& image) const {
  createPrivateDirectories(workDirectory_);
  std::string pattern = (workDirectory_ / (std::string(kMountPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw FileError("cannot create a mount folder", pattern, errno);
  // Entries are written under the folder's resolved path: the writer refuses
  // to follow any link on the way, so the prefix must have none either.
  std::error_code resolveError;
  fs::path mountPoint = fs::canonical(pattern, resolveError);
  if (resolveError) mountPoint = pattern;

  std::unique_ptr<archive, ReadFree> reader(archive_read_new());
  std::unique_ptr<archive, WriteFree> writer(archive_write_disk_new());
  if (!reader || !writer) {
    detach(mountPoint);
    throw DmgMountError::attachFailed(ARCHIVE_FATAL, "out of memory");
  }
  // Releases are xz-compressed. Other filters may hand the download to an
  // outside program found on PATH ("lzop -d", "lrzip -d", …) before its seal
  // has been checked.
  archive_read_support_filter_xz(reader.get());
  archive_read_support_format_tar(reader.get());
  // Permissions as packed (set-id bits are stripped below), never owners;
  // never write through a link or over an earlier entry. Names were checked
  // (relative, no "..") before the folder is put in front of them.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE);

  auto fail = [&](int status, const std::string& message) -> DmgMountError {
    detach(mountPoint);
    return DmgMountError::attachFailed(status, message);
  };

  int status = archive_read_open_filename(reader.get(), image.c_str(), 64 * 1024);
  if (status != ARCHIVE_OK) throw fail(status, libraryMessage(reader.get(), "cannot open the image"));

  // The contents may take the cap, or what the file system has free less
  // the reserve, whichever is smaller.
  std::uint64_t limit = maxTotalBytes_;
  const std::string beyondCap = "refused entry: contents larger than " + std::to_string(maxTotalBytes_) + " bytes";
  std::optional<std::uint64_t> freeBytes;  // set when the free space, not the cap, limits
  if (const auto available = freeSpace_(mountPoint)) {
    const std::uint64_t usable = *available > freeSpaceReserve_ ? *available - freeSpaceReserve_ : 0;
    if (usable < limit) {
      limit = usable;
      freeBytes = *available;
    }
  }
  // What passes the limit is refused; a disk too small is told with what
  // the whole release needs, read from the sizes of the entries not yet
  // written (up to the cap: beyond it the number no longer matters).
  auto beyondLimit = [&](std::uint64_t counted) -> std::string {
    if (!freeBytes) return beyondCap;
    std::uint64_t needed = counted;
    archive_entry* rest = nullptr;
    while (needed <= maxTotalBytes_ && archive_read_next_header(reader.get(), &rest) == ARCHIVE_OK) {
      if (archive_entry_filetype(rest) == AE_IFREG && archive_entry_size(rest) > 0) {
        needed += static_cast<std::uint64_t>(archive_entry_size(rest));
      }
    }
    const std::string need = needed > maxTotalBytes_ ? "more than " + std::to_string(maxTotalBytes_)
                                                     : std::to_string(needed);
    return "not enough free space: the release " + spaceShortfall(need, *freeBytes, freeSpaceReserve_);
  };

  std::uint64_t totalBytes = 0;
  std::uint64_t entries = 0;
  std::vector<fs::path> links;  // checked again once the whole tree exists
  for (;;) {
    archive_entry* entry = nullptr;
    status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) throw fail(status, libraryMessage(reader.get(), "cannot read the image"));

    fs::path path;
    try {
      if (++entries > maxEntries_) throw RefusedEntry{"more than " + std::to_string(maxEntries_) + " entries"};
      path = checkedEntryPath(entry);
      if (archive_entry_filetype(entry) == AE_IFLNK) links.push_back(path);
      if (archive_entry_filetype(entry) == AE_IFREG) {
        const auto size = archive_entry_size(entry);
        if (size < 0) throw RefusedEntry{"\"" + path.string() + "\" has no size"};
        if (totalBytes + static_cast<std::uint64_t>(size) > limit) {
          throw fail(kRefusedEntryStatus, beyondLimit(totalBytes + static_cast<std::uint64_t>(size)));
        }
      }
    } catch (const RefusedEntry& refused) {
      throw fail(kRefusedEntryStatus, "refused entry: " + refused.message);
    }
    if (path.empty()) continue;

    // No set-id or sticky bits; folders always open to their owner, so that
    // whatever an image holds can be removed again (detach, clean-up).
    mode_t perm = archive_entry_perm(entry) & 0777;
    if (archive_entry_filetype(entry) == AE_IFDIR) perm |= 0700;
    archive_entry_set_perm(entry, perm);
    archive_entry_set_pathname(entry, (mountPoint / path).c_str());
    const std::string where = "cannot write \"" + path.string() + "\": ";
    archive_clear_error(writer.get());
    status = archive_write_header(writer.get(), entry);
    if (writeFailed(writer.get(), status)) throw fail(status, where + writerMessage(writer.get(), "write failed"));

    if (archive_entry_filetype(entry) == AE_IFREG) {
      const void* block = nullptr;
      size_t length = 0;
      la_int64_t offset = 0;
      for (;;) {
        status = archive_read_data_block(reader.get(), &block, &length, &offset);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) throw fail(status, libraryMessage(reader.get(), "cannot read the image"));
        totalBytes += length;
        if (totalBytes > limit) throw fail(kRefusedEntryStatus, beyondLimit(totalBytes));
        // Anything but plain success loses data: a full disk comes back as
        // a warning.
        archive_clear_error(writer.get());
        const la_ssize_t written = archive_write_data_block(writer.get(), block, length, offset);
        if (written != ARCHIVE_OK) {
          throw fail(written < ARCHIVE_WARN ? static_cast<int>(written) : ARCHIVE_WARN,
                     where + writerMessage(writer.get(), "write failed"));
        }
      }
    }
    archive_clear_error(writer.get());
    status = archive_write_finish_entry(writer.get());
    if (writeFailed(writer.get(), status)) throw fail(status, where + writerMessage(writer.get(), "write failed"));
  }
  archive_clear_error(writer.get());
  status = archive_write_close(writer.get());
  if (writeFailed(writer.get(), status)) {
    throw fail(status, "cannot finish the extraction: " + writerMessage(writer.get(), "write failed"));
  }
  for (const auto& link : links) {
    if (!linkStaysInside(mountPoint, link)) {
      throw fail(kRefusedEntryStatus, "refused entry: link \"" + link.string() + "\" points outside the bundle");
    }
  }
  return mountPoint;
}

void DmgMounter::detach(const fs::path& mountPoint) const noexcept {
  std::error_code ignored;
  fs::remove_all(mountPoint, ignored);
}

void DmgMounter::removeLeftovers() const noexcept {
  std::error_code ec;
  fs::directory_iterator it(workDirectory_, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (it->path().filename().string().starts_with(kMountPrefix)) detach(it->path());
  }
}

fs::path DmgMounter::extractApp(const fs::path& image, const std::string& bundleFilename,
                                const fs::path& destinationDirectory) const {
  const fs::path mountPoint = attach(image);
  struct Detach {
    const DmgMounter& mounter;
    const fs::path& mountPoint;
    ~Detach() { mounter.detach(mountPoint); }
  } detachOnReturn{*this, mountPoint};

  const fs::path source = mountPoint / bundleFilename;
  std::error_code ec;
  if (bundleFilename.empty() || bundleFilename == "." || bundleFilename == ".." ||
      bundleFilename.find('/') != std::string::npos ||
      !fs::is_directory(fs::symlink_status(source, ec))) {
    throw DmgMountError::appBundleNotFound(mountPoint, bundleFilename);
  }
  createPrivateDirectories(destinationDirectory);
  const fs::path target = destinationDirectory / bundleFilename;
  fs::remove_all(target, ec);
  if (ec) throw FileError("cannot remove the older copy", target, ec.value());
  // The mount folder is ours and goes away next: moving the bundle out is
  // the copy without the second write.
  fs::rename(source, target, ec);
  if (ec) {
    ec.clear();
    fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) throw FileError("cannot copy the bundle out of the image", target, ec.value());
  }
  return target;
}

}  // namespace qmz
