#include "pairing/PairedDeviceStore.hpp"

#include "base/LogText.hpp"
#include "base/PrivateFiles.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>

namespace qmz {

namespace fs = std::filesystem;

namespace {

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
  return appDataDirectory() / "paired-devices.json";
}

PairedDeviceStore::Devices PairedDeviceStore::load() {
  // A host stopped while saving leaves its temporary file behind; nothing
  // else ever removes it.
  removeLeftoverTemporaryFiles(file_);
  std::string reason;
  try {
    auto text = readFileIfPresent(file_);
    if (!text) return {};  // never paired: nothing to load, nothing to say
    return decodeJson<Devices>(*text);
  } catch (const FileError& e) {
    reason = e.what();
  } catch (const DecodingError& e) {
    reason = e.reason();
  } catch (const std::exception& e) {
    // The JSON reader has failures of its own (a number too large for a
    // double, for one); whatever the cause, a damaged file must not stop
    // the host from starting.
    reason = e.what();
  }
  std::cerr << "[PairingManager] load failed: " << escapeForLog(reason) << std::endl;
  std::lock_guard lock(writeMutex_);
  corruptFilePending_ = true;
  return {};
}

void PairedDeviceStore::save(const Devices& devices, std::uint64_t revision) {
  const std::string bytes = encodeJson(devices);
  std::lock_guard lock(writeMutex_);
  if (revision < writtenRevision_) return;  // a newer state is already on disk
  try {
    // An existing folder that others can read is narrowed: it holds secrets.
    createPrivateDirectories(file_.parent_path().empty() ? fs::path(".") : file_.parent_path(),
                             /*restrictExisting=*/true);
    if (corruptFilePending_) moveCorruptFileAside();
    writeFileAtomically(file_, bytes);
  } catch (const FileError& e) {
    throw PairedDeviceStoreError(e.what());
  }
  writtenRevision_ = revision;
}

void PairedDeviceStore::moveCorruptFileAside() {
  fs::path aside = file_;
  aside += ".corrupt-" + compactUtcTimestamp(clock_.now());
  if (::rename(file_.c_str(), aside.c_str()) != 0) {
    // Gone in the meantime: nothing left to keep.
    if (errno != ENOENT) throw FileError("cannot move unreadable file aside:", file_, errno);
  } else {
    std::cerr << "[PairingManager] moved unreadable " << escapeForLog(file_.filename().string()) << " aside to "
              << escapeForLog(aside.string()) << std::endl;
  }
  corruptFilePending_ = false;
}

}  // namespace qmz
