#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/dispatch/clock.h"

namespace platform {

// Test driver of the main queue: while it lives, the thread that made it is the main queue's
// thread (so the SDK's checks that a call arrives on the main queue pass there), the main
// queue's tasks run only when that thread calls pumpUntil/pumpPending/advance, and a ManualClock
// is installed. Real threads (sockets, the engine) keep running; the test waits for them with
// pumpUntil.
class MainQueuePump {
 public:
  MainQueuePump();
  ~MainQueuePump();
  MainQueuePump(const MainQueuePump&) = delete;
  MainQueuePump& operator=(const MainQueuePump&) = delete;

  // Runs main-queue tasks until the predicate holds (checked between tasks) or the real
  // timeout passes. Returns the predicate's last value.
  bool pumpUntil(const std::function<bool()>& predicate,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // pumpUntil with the manual clock kept in step with real time, so that the SDK's polls,
  // ticks and timers run at their own pace beside the engine's real threads.
  bool pumpInRealTime(const std::function<bool()>& predicate,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Runs main-queue tasks that are due now, without waiting for new ones.
  void pumpPending();
  // Posts `task` to the main queue and runs the queue until it has run (false when it did not
  // within the timeout): code that the SDK calls as a main-queue task runs as one.
  bool runAsTask(const std::function<void()>& task,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Moves the manual clock forward in steps no larger than `step`, running what comes due.
  void advance(std::chrono::milliseconds by,
               std::chrono::milliseconds step = std::chrono::milliseconds(100));

  ManualClock& clock();

 private:
  std::shared_ptr<ManualClock> clock_;
};

}  // namespace platform
