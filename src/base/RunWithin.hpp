#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace qmz {

/// Runs `work` on a thread of its own, named `threadName`, and waits for it
/// at most `limit`. True when it returned in time: the thread is joined, and
/// an exception `work` threw is thrown here. False when it did not: the
/// thread is left running on its own (detached), so `work` must own or
/// share whatever it uses. For a stop that must not hang the program when
/// something under it never returns.
bool runWithin(std::chrono::milliseconds limit, std::string_view threadName, std::function<void()> work);

}  // namespace qmz
