#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace platform::test {

// Waits until `condition` holds, for conditions that other threads make true without a signal
// a test could wait on. Checks every millisecond; gives up after `timeout` of real time and
// returns the condition's last value. Tests that drive the main queue use MainQueuePump's
// pumpUntil instead, so that the main queue's tasks run meanwhile.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace platform::test
