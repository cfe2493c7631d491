#pragma once

#include <mutex>

#include "capture/MonitorSource.hpp"

namespace qmz {

/// A monitor layout set by hand, for tests.
class FakeMonitorSource final : public MonitorSource {
 public:
  MonitorLayout layout() override {
    std::lock_guard lock(mutex_);
    ++reads_;
    return layout_;
  }

  void set(MonitorLayout layout) {
    std::lock_guard lock(mutex_);
    layout_ = std::move(layout);
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  mutable std::mutex mutex_;
  MonitorLayout layout_;  // what layout() answers
  int reads_ = 0;         // how often layout() was called
};

}  // namespace qmz
