#pragma once

// Release bundles and archives made inside the tests: a bundle around a real
// ELF program, sealed with a key pair of the test's own, packed as the host
// packs releases; and raw archives with any entry a hostile image could hold.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/Executor.hpp"
#include "updater/BundleSeal.hpp"
#include "updater/UpdateState.hpp"
#include "updater/UpdaterConfiguration.hpp"

namespace qmz::testing {

/// One key pair per test process: generating is cheap, but one is enough.
const BundleSeal::KeyPair& testKeyPair();
/// Another key pair, for seals the host must refuse.
const BundleSeal::KeyPair& otherKeyPair();

/// `<folder>/<name>` laid out as a host bundle: Contents/MacOS/quillmere-host
/// (a copy of /bin/true, mode 0755), Contents/Info.plist with `version`,
/// Contents/Resources/notes.txt and a relative link to it.
std::filesystem::path makeBundle(const std::filesystem::path& folder, const std::string& name = "QuillmereHost.app",
                                 const std::string& version = "2.0.0");

/// The bundle sealed with `keyPem` and packed into `archive`.
void sealAndPack(const std::filesystem::path& bundle, const std::filesystem::path& archive,
                 const std::string& keyPem);

/// An entry of a hand-made tar.xz archive.
struct RawEntry {
  enum class Type { file, folder, symlink, hardlink, fifo };
  std::string path;
  Type type = Type::file;
  std::string contents;  // file contents, or the link target
  unsigned mode = 0644;
};
/// `filter` names the compression ("xz", "gzip", …).
void writeRawArchive(const std::filesystem::path& archive, const std::vector<RawEntry>& entries,
                     const std::string& filter = "xz");

/// A process ("/bin/sleep 600", output on /dev/null) that stands in for the
/// running host until the test ends it (at the latest when it goes away).
class StandInHost {
 public:
  StandInHost();
  ~StandInHost() { quit(); }
  StandInHost(const StandInHost&) = delete;
  StandInHost& operator=(const StandInHost&) = delete;
  int pid() const { return pid_; }
  /// Ends and reaps it.
  void quit();
  /// Ends it without reaping, as a parent that never waits leaves a child:
  /// returns once it is a zombie (false when that did not happen within 30 s).
  bool endAsZombie();

 private:
  int pid_ = -1;  // the stand-in, or -1
};

/// An executor whose tasks the test runs on its own thread, with a wait for
/// tasks posted from other threads.
class PumpedExecutor final : public Executor {
 public:
  void post(std::function<void()> task) override;
  /// Runs posted tasks until `done()` holds after a task (or at once); false
  /// when nothing satisfying it arrived within `limit`.
  bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60));
  /// Runs every task posted so far.
  void runPending();

 private:
  std::mutex mutex_;                               // guards tasks_
  std::condition_variable posted_;                 // a task arrived
  std::deque<std::function<void()>> tasks_;        // not yet run
};

/// Empty texts, for controllers whose messages a test does not read.
class NoStrings final : public UpdaterStrings {
 public:
  std::string checkForUpdatesMenuTitle() const override { return ""; }
  std::string updateAvailableTitle() const override { return ""; }
  std::string upToDateTitle() const override { return ""; }
  std::string upToDateMessage() const override { return ""; }
  std::string updateFailedTitle() const override { return ""; }
  std::string updateFailedMessage(std::string_view) const override { return ""; }
};

/// Every state a controller handed its handler, in order.
struct StateLog {
  std::mutex mutex;
  std::vector<UpdateState> states;
  std::function<void(const UpdateState&)> handler() {
    return [this](const UpdateState& state) {
      std::lock_guard lock(mutex);
      states.push_back(state);
    };
  }
  std::vector<UpdateState> snapshot() {
    std::lock_guard lock(mutex);
    return states;
  }
  bool endsIn(UpdateState::Kind kind) {
    std::lock_guard lock(mutex);
    return !states.empty() && states.back().kind == kind;
  }
  std::string text();
};

}  // namespace qmz::testing
