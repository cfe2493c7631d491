#pragma once

// File systems of a chosen size or a read-only folder, for tests that need a
// disk that fills up or a folder nobody may write (root writes anywhere a
// mode allows nothing). The calling process moves into a mount namespace of
// its own first, so none of it is seen outside the test.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace qmz::testing {

namespace private_mounts_detail {
inline bool writeProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}
inline std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }
}  // namespace private_mounts_detail

/// Empty when the process is now in a mount namespace of its own whose
/// mounts do not propagate back, else why not. Without the right to do so
/// directly it tries a user namespace that maps this user to itself, which
/// needs a process without other threads: call it before any start.
inline std::string enterPrivateMountNamespace() {
  using namespace private_mounts_detail;
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failure("unshare");
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      return failure("user namespace mapping");
    }
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("private mounts");
  return {};
}

/// A tmpfs of `bytes` at `folder` (created), unmounted again on destruction.
class ScopedMount {
 public:
  ScopedMount() = default;
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  ~ScopedMount() {
    if (!folder_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
  }

  /// Empty on success, else why not.
  std::string tmpfs(const std::filesystem::path& folder, std::uint64_t bytes) {
    std::filesystem::create_directories(folder);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      return private_mounts_detail::failure("mount tmpfs");
    }
    folder_ = folder;
    return {};
  }

  /// `folder` (which exists) made read-only in place; empty on success.
  std::string readOnly(const std::filesystem::path& folder) {
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return private_mounts_detail::failure("bind mount");
    }
    folder_ = folder;
    if (::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return private_mounts_detail::failure("read-only remount");
    }
    return {};
  }

 private:
  std::filesystem::path folder_;  // mounted here, or empty
};

}  // namespace qmz::testing
