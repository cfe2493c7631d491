/*
 * Builds the shared fixtures for the updater tests. These are process-wide key pairs, a bundle
 * folder around a copy of /bin/true, raw tar archives written entry by entry through libarchive, a
 * child process standing in for the host, an executor pumped on the test's own thread, and a log
 * of controller states. makeBundle's output feeds sealAndPack, which seals before packing so the
 * archive carries the seal. Any thread may call post, while runUntil and runPending run the queued
 * tasks on the caller's thread.
 */
#include "ReleaseFixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <iterator>
#include <chrono>

#include "updater/ReleaseArchive.hpp"

extern char** environ;

namespace qmz::testing {

namespace fs = std::filesystem;

// A function-local static is generated once, on the first call, with thread-safe initialisation
// under C++ rules, and every later call in the process shares it.
const BundleSeal::KeyPair& testKeyPair() {
  static const BundleSeal::KeyPair pair = BundleSeal::generateKeyPair();
  return pair;
}

// This second pair is generated independently, so a seal made with it does not verify against
// testKeyPair's public key.
const BundleSeal::KeyPair& otherKeyPair() {
  static const BundleSeal::KeyPair pair = BundleSeal::generateKeyPair();
  return pair;
}

namespace {
// Creates missing parent folders and replaces any existing contents. It then sets the mode
// explicitly, so the result does not depend on the umask.
void writeFile(const fs::path& path, const std::string& bytes, unsigned mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(path, fs::perms(mode));
}
}  // namespace

fs::path makeBundle(const fs::path& folder, const std::string& name, const std::string& version) {
  const fs::path bundle = folder / name;
  fs::create_directories(bundle / "Contents" / "MacOS");
  // overwrite_existing lets makeBundle run again over the same folder, as the tests do to rebuild
  // a bundle before resealing it.
  fs::copy_file("/bin/true", bundle / "Contents" / "MacOS" / "quillmere-host", fs::copy_options::overwrite_existing);
  fs::permissions(bundle / "Contents" / "MacOS" / "quillmere-host", fs::perms(0755));
  writeFile(bundle / "Contents" / "Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleShortVersionString</key><string>" + version + "</string></dict></plist>\n");
  writeFile(bundle / "Contents" / "Resources" / "notes.txt", "release " + version + "\n");
  std::error_code ignored;
  // The old link is removed first because create_symlink fails when the name already exists. The
  // ignored error code covers the first build, when there is nothing to remove.
  fs::remove(bundle / "Contents" / "Resources" / "current-notes.txt", ignored);
  // The relative target resolves against the Resources folder, so the link still works after the
  // bundle is copied or extracted elsewhere.
  fs::create_symlink("notes.txt", bundle / "Contents" / "Resources" / "current-notes.txt");
  fs::permissions(bundle, fs::perms(0755));  // whatever the umask: a release's folder is not group-writable
  return bundle;
}

void sealAndPack(const fs::path& bundle, const fs::path& archive, const std::string& keyPem) {
  // Sealing first puts the seal file inside the bundle before it is packed, so the archive carries
  // it.
  BundleSeal::seal(bundle, keyPem);
  packReleaseArchive(bundle, archive);
}

void writeRawArchive(const fs::path& archivePath, const std::vector<RawEntry>& entries, const std::string& filter) {
  // The unique_ptr with archive_write_free releases the writer on every exit, including both
  // throws below.
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
  if (archive_write_add_filter_by_name(writer.get(), filter.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error("no " + filter + " compression for the test archive");
  }
  // The format is set after the filter and before opening, which is the order libarchive needs for
  // a writer.
  archive_write_set_format_pax_restricted(writer.get());
  if (archive_write_open_filename(writer.get(), archivePath.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error("cannot create the test archive");
  }
  for (const auto& raw : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), raw.path.c_str());
    // The mode goes in unfiltered, so set-id bits, 0000 or 0777 reach the archive exactly as the
    // case gives them.
    archive_entry_set_perm(entry.get(), raw.mode);
    switch (raw.type) {
      case RawEntry::Type::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(raw.contents.size()));
        break;
      case RawEntry::Type::folder: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
      case RawEntry::Type::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), raw.contents.c_str());
        break;
      case RawEntry::Type::hardlink:
        // A hard link entry is a regular-file type with a link name and no size set, so no data
        // follows its header.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), raw.contents.c_str());
        break;
      case RawEntry::Type::fifo: archive_entry_set_filetype(entry.get(), AE_IFIFO); break;
    }
    archive_write_header(writer.get(), entry.get());
    // Only regular files carry data, and a zero-size file writes just its header.
    if (raw.type == RawEntry::Type::file && !raw.contents.empty()) {
      archive_write_data(writer.get(), raw.contents.data(), raw.contents.size());
    }
  }
  // Close flushes the compressor and the tar end blocks before the writer is freed.
  archive_write_close(writer.get());
}

StandInHost::StandInHost() {
  // posix_spawn takes non-const char*, so the arguments live in writable local arrays.
  char program[] = "/bin/sleep";
  char seconds[] = "600";
  char* argv[] = {program, seconds, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // On a failed spawn pid_ stays -1, which makes quit and endAsZombie return at once.
  if (posix_spawn(&pid, "/bin/sleep", &actions, nullptr, argv, environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

void StandInHost::quit() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// After SIGTERM without waitpid the child becomes a zombie. pid_ is kept, so quit or the
// destructor still reaps it later.
bool StandInHost::endAsZombie() {
  if (pid_ <= 0) return false;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const fs::path stat = "/proc/" + std::to_string(pid_) + "/stat";
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state letter follows the command name in parentheses. Searching from the end for ") "
    // copes with names holding parentheses or spaces. For example, "1234 (sleep) Z 1 …" gives 'Z'
    // at close + 2.
    const auto close = text.rfind(") ");
    // Unreadable or empty text fails these checks, and the loop polls again every 20 ms until the
    // deadline.
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void PumpedExecutor::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // The notify comes after the lock is released, so a waiting runUntil can take the mutex at once.
  posted_.notify_all();
}

bool PumpedExecutor::runUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // done() is checked before each wait, so a condition that already holds returns true without
    // running any task.
    if (done()) return true;
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      // On timeout the result is done() once more, so a condition that another thread made true
      // without posting still counts.
      if (!posted_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) return done();
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Each task runs outside the lock, so it can post further tasks without deadlocking on mutex_.
    task();
  }
}

// Never waits: it returns as soon as the queue is empty, after also running any tasks that earlier
// tasks posted.
void PumpedExecutor::runPending() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

std::string StateLog::text() {
  std::string joined;
  // The states are joined with arrows; three states give "a → b → c". snapshot copies under the
  // lock, so the handler may keep appending meanwhile.
  for (const auto& state : snapshot()) joined += (joined.empty() ? "" : " → ") + describe(state);
  return joined;
}

}  // namespace qmz::testing
