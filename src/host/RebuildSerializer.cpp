#include "host/RebuildSerializer.hpp"

namespace qmz {

void RebuildSerializer::run(const std::function<void()>& operation) {
  std::uint64_t ticket;
  {
    std::unique_lock lock(mutex_);
    ticket = nextTicket_++;
    // Tickets are handed out in arrival order, so waiting for our number is
    // waiting for everything that arrived before us.
    turn_.wait(lock, [&] { return nowServing_ == ticket; });
  }
  struct Release {
    RebuildSerializer& serializer;
    ~Release() {
      {
        std::lock_guard lock(serializer.mutex_);
        ++serializer.nowServing_;
      }
      serializer.turn_.notify_all();
    }
  } release{*this};
  operation();
}

std::uint64_t RebuildSerializer::pendingCount() const {
  std::lock_guard lock(mutex_);
  return nextTicket_ - nowServing_;
}

}  // namespace qmz
