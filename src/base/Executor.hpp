#pragma once

#include <functional>

namespace qmz {

/// Somewhere to run work later, in the order it was posted.
class Executor {
 public:
  virtual ~Executor() = default;

  /// Queues `task` and returns at once. Tasks run one at a time, in posting
  /// order. A task that throws is logged and dropped; later tasks still run.
  virtual void post(std::function<void()> task) = 0;
};

}  // namespace qmz
