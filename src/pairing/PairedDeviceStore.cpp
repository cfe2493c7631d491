#include "pairing/PairedDeviceStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <vector>

namespace qmz {

namespace fs = std::filesystem;

namespace {

std::string systemError(int error) { return std::strerror(error); }

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  throw PairedDeviceStoreError(what + " " + path.string() + ": " + systemError(error));
}

/// Creates every missing folder of `folder` with mode 0700 (what is created
/// for the user's data stays the user's), then makes sure `folder` itself
/// admits nobody else.
void prepareFolder(const fs::path& folder) {
  fs::path current;
  for (const auto& part : folder) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      const int error = errno;
      struct stat existing {};
      // Some systems report a permission error for a folder that exists.
      if (::stat(current.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode)) {
        fail("cannot create folder", current, error);
      }
    }
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) fail("cannot inspect folder", folder, errno);
  if (!S_ISDIR(info.st_mode)) fail("not a folder:", folder, ENOTDIR);
  if ((info.st_mode & 0077) != 0 && ::chmod(folder.c_str(), info.st_mode & 0700) != 0) {
    fail("cannot restrict folder", folder, errno);
  }
}

void writeAll(int fd, const std::string& bytes, const fs::path& path) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path, errno);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

/// "20261213T150430Z": a UTC time that sorts as text and is safe in a name.
std::string compactUtcTimestamp(Date date) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

}  // namespace

PairedDeviceStore::PairedDeviceStore(fs::path file, const Clock& clock)
    : file_(std::move(file)), clock_(clock) {}

fs::path PairedDeviceStore::defaultLocation() {
  fs::path dataHome;
  // Only an absolute XDG_DATA_HOME counts; a relative one is ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    dataHome = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    dataHome = fs::path(home) / ".local" / "share";
  } else {
    dataHome = fs::path(".local") / "share";
  }
  return dataHome / "QuillmereHost" / "paired-devices.json";
}

PairedDeviceStore::Devices PairedDeviceStore::load() {
  std::string reason;
  const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};  // never paired: nothing to load, nothing to say
    reason = "cannot open " + file_.string() + ": " + systemError(errno);
  } else {
    std::string text;
    char buffer[8192];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        reason = "cannot read " + file_.string() + ": " + systemError(errno);
        break;
      }
      if (got == 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (reason.empty()) {
      try {
        return decodeJson<Devices>(text);
      } catch (const DecodingError& e) {
        reason = e.reason();
      }
    }
  }
  std::cerr << "[PairingManager] load failed: " << reason << std::endl;
  std::lock_guard lock(writeMutex_);
  corruptFilePending_ = true;
  return {};
}

void PairedDeviceStore::save(const Devices& devices, std::uint64_t revision) {
  const std::string bytes = encodeJson(devices);
  std::lock_guard lock(writeMutex_);
  if (revision < writtenRevision_) return;  // a newer state is already on disk
  prepareFolder(file_.parent_path().empty() ? fs::path(".") : file_.parent_path());
  if (corruptFilePending_) moveCorruptFileAside();
  writeAtomically(bytes);
  writtenRevision_ = revision;
}

void PairedDeviceStore::moveCorruptFileAside() {
  fs::path aside = file_;
  aside += ".corrupt-" + compactUtcTimestamp(clock_.now());
  if (::rename(file_.c_str(), aside.c_str()) != 0) {
    // Gone in the meantime: nothing left to keep.
    if (errno != ENOENT) fail("cannot move unreadable file aside:", file_, errno);
  } else {
    std::cerr << "[PairingManager] moved unreadable " << file_.filename().string() << " aside to "
              << aside.string() << std::endl;
  }
  corruptFilePending_ = false;
}

void PairedDeviceStore::writeAtomically(const std::string& bytes) {
  const fs::path folder = file_.parent_path().empty() ? fs::path(".") : file_.parent_path();
  std::string pattern = (folder / ("." + file_.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemp creates the file 0600, so the contents are never readable by others.
  const int fd = ::mkstemp(name.data());
  if (fd < 0) fail("cannot create temporary file in", folder, errno);
  const fs::path temporary(name.data());
  int error = 0;
  const char* step = nullptr;
  try {
    writeAll(fd, bytes, temporary);
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  if (::fsync(fd) != 0) {
    error = errno;
    step = "cannot flush";
  }
  if (::close(fd) != 0 && step == nullptr) {
    error = errno;
    step = "cannot close";
  }
  if (step != nullptr) {
    ::unlink(temporary.c_str());
    fail(step, temporary, error);
  }
  if (::rename(temporary.c_str(), file_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail("cannot replace", file_, error);
  }
  // Make the rename itself durable.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace qmz
