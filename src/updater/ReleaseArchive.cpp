/*
 * Packs a bundle folder into an xz-compressed, restricted-pax tar archive with libarchive. It
 * lists the bundle and everything under it, then sorts the paths, which puts each folder before
 * its contents. It then writes one header per entry and streams regular files in 1 MiB chunks.
 * Names are rebased under the bundle's own folder name.
 */
#include "updater/ReleaseArchive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

namespace qmz {
namespace {

namespace fs = std::filesystem;

struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

void packReleaseArchive(const fs::path& bundle, const fs::path& archivePath) {
  // A trailing slash leaves the filename empty, so the name comes from the parent: "out/Q.app/"
  // gives "Q.app".
  const fs::path top = bundle.filename().empty() ? bundle.parent_path().filename() : bundle.filename();
  std::vector<fs::path> paths{bundle};
  std::error_code ec;
  // The error-code form stops at the first unreadable entry instead of throwing, and that error
  // becomes a ReleaseArchiveError.
  for (fs::recursive_directory_iterator it(bundle, ec), end; !ec && it != end; it.increment(ec)) {
    paths.push_back(it->path());
  }
  if (ec) throw ReleaseArchiveError("cannot read " + bundle.string() + ": " + ec.message());
  std::sort(paths.begin(), paths.end());

  std::unique_ptr<archive, WriteFree> writer(archive_write_new());
  if (!writer || archive_write_add_filter_xz(writer.get()) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK ||
      archive_write_open_filename(writer.get(), archivePath.c_str()) != ARCHIVE_OK) {
    throw ReleaseArchiveError("cannot create " + archivePath.string() + ": " +
                              (writer && archive_error_string(writer.get()) ? archive_error_string(writer.get()) : ""));
  }
  auto failed = [&](const fs::path& path) {
    const char* text = archive_error_string(writer.get());
    return ReleaseArchiveError("cannot pack " + path.string() + ": " + (text ? text : "write failed"));
  };

  for (const auto& path : paths) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw ReleaseArchiveError("cannot read " + path.string());
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    // The bundle itself comes out relative as ".", which lexically_normal drops. generic_string
    // keeps '/' separators in the stored name.
    const fs::path name = top / path.lexically_relative(bundle);
    archive_entry_set_pathname(entry.get(), name.lexically_normal().generic_string().c_str());
    archive_entry_set_perm(entry.get(), info.st_mode & 0777);
    // Only whole seconds are stored; the nanoseconds are zeroed.
    archive_entry_set_mtime(entry.get(), info.st_mtim.tv_sec, 0);
    if (S_ISDIR(info.st_mode)) {
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
    } else if (S_ISLNK(info.st_mode)) {
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      // The link target is stored as written, not resolved.
      archive_entry_set_symlink(entry.get(), fs::read_symlink(path).c_str());
    } else if (S_ISREG(info.st_mode)) {
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_size(entry.get(), info.st_size);
    } else {
      throw ReleaseArchiveError("not a file, folder or link: " + path.string());
    }
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) throw failed(path);
    if (S_ISREG(info.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      if (!in) throw ReleaseArchiveError("cannot read " + path.string());
      std::vector<char> buffer(1 << 20);
      while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto count = in.gcount();
        // gcount also reports the final partial chunk, so it is written too. A short write counts
        // as a failure.
        if (count > 0 && archive_write_data(writer.get(), buffer.data(), static_cast<size_t>(count)) != count) {
          throw failed(path);
        }
      }
    }
  }
  // Closing flushes the compressed stream, so a failure here leaves the archive incomplete.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) throw failed(archivePath);
}

}  // namespace qmz
