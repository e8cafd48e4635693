#pragma once

#include <chrono>
#include <functional>

#include "platform/dispatch/progress.h"

namespace platform::test {

// Waits until `condition` holds, for conditions that other threads make true. The condition is
// looked at again each time one of our threads reports progress (after every task of a queue
// or engine thread, every network event handled), so the wait ends as soon as the work that
// makes it true is done. Gives up after `timeout` of real time and returns the condition's
// last value. Tests that drive the main queue use MainQueuePump's pumpUntil instead, so that
// the main queue's tasks run meanwhile.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return platform::waitForProgress(condition, timeout);
}

}  // namespace platform::test
