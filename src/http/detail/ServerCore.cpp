#include "http/detail/ServerCore.hpp"

namespace qmz::detail {

std::uint64_t ConnectionRegistry::add(std::weak_ptr<LiveConnection> connection) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = nextId_++;
  open_.emplace(id, std::move(connection));
  return id;
}

void ConnectionRegistry::remove(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    open_.erase(id);
  }
  changed_.notify_all();
}

std::vector<std::shared_ptr<LiveConnection>> ConnectionRegistry::live() {
  std::vector<std::shared_ptr<LiveConnection>> result;
  std::lock_guard lock(mutex_);
  for (auto& [id, weak] : open_) {
    if (auto connection = weak.lock()) result.push_back(std::move(connection));
  }
  return result;
}

std::size_t ConnectionRegistry::size() {
  std::lock_guard lock(mutex_);
  return open_.size();
}

bool ConnectionRegistry::waitUntilEmpty(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] {
    for (auto& [id, weak] : open_) {
      if (!weak.expired()) return false;
    }
    return true;
  });
}

}  // namespace qmz::detail
