#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace qmz {

/// Runs the runtime's start, stop and certificate-change rebuilds one at a
/// time, in the order they arrive: each operation starts only when the one
/// before it has finished. The operation runs on the calling thread, which
/// waits for its turn; the serialiser only orders.
class RebuildSerializer {
 public:
  RebuildSerializer() = default;
  RebuildSerializer(const RebuildSerializer&) = delete;
  RebuildSerializer& operator=(const RebuildSerializer&) = delete;

  /// Waits for every earlier operation, runs `operation` and returns when it
  /// has finished. An exception of `operation` passes to the caller after
  /// the next operation has been let through.
  void run(const std::function<void()>& operation);

  /// Operations that arrived and have not finished (running or waiting).
  std::uint64_t pendingCount() const;

 private:
  mutable std::mutex mutex_;       // guards the two counters
  std::condition_variable turn_;   // signalled when an operation finishes
  std::uint64_t nextTicket_ = 0;   // handed to the next arrival
  std::uint64_t nowServing_ = 0;   // the ticket whose operation may run
};

}  // namespace qmz
