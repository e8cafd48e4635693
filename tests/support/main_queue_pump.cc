/*
 * Runs the main queue's tasks one at a time on the test's own thread. The constructor installs a
 * manual clock and enters pump mode, and the destructor undoes both. Timeouts are measured on the
 * real steady clock, while advance and pumpInRealTime move the manual one.
 */
#include "tests/support/main_queue_pump.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/main_queue_internal.h"

namespace platform {
namespace {

// Bounds one pumpPending() so that a task that keeps re-posting itself cannot hang a test.
constexpr int kMaxTasksPerPump = 1'000'000;

}  // namespace

MainQueuePump::MainQueuePump() : clock_(std::make_shared<ManualClock>()) {
  Clock::install(clock_);
  detail::mainQueueEnterPump();
}

MainQueuePump::~MainQueuePump() {
  detail::mainQueueLeavePump();
  Clock::installSystemClock();
}

bool MainQueuePump::pumpUntil(const std::function<bool()>& predicate,
                              std::chrono::milliseconds timeout) {
  TaskCore& core = detail::mainQueueCore();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (core.runOne()) continue;
    const auto now = std::chrono::steady_clock::now();
    // Another thread may have met the condition since the loop's check, so it gets a last look.
    if (now >= deadline) return predicate();
    // Capped at 10 ms because the predicate may depend on threads that post no task; rounding up
    // keeps a remainder below 1 ms from becoming a zero wait.
    core.waitForWork(std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now),
                              std::chrono::milliseconds(10)));
  }
  return true;
}

bool MainQueuePump::pumpInRealTime(const std::function<bool()>& predicate,
                                   std::chrono::milliseconds timeout) {
  auto last = std::chrono::steady_clock::now();
  return pumpUntil(
      [&] {
        const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - last);
        if (passed.count() >= 10) {
          clock_->advance(passed);
          // Adds only the whole milliseconds handed to the clock: after 10.7 ms, the 0.7 counts
          // towards the next step.
          last += passed;
        }
        return predicate();
      },
      timeout);
}

void MainQueuePump::pumpPending() {
  TaskCore& core = detail::mainQueueCore();
  for (int i = 0; i < kMaxTasksPerPump && core.runOne(); ++i) {
  }
}

bool MainQueuePump::runAsTask(const std::function<void()>& task,
                              std::chrono::milliseconds timeout) {
  // Shared with the task, which may still run after a time-out has returned.
  auto done = std::make_shared<std::atomic<bool>>(false);
  DispatchQueue::main()->async([task, done] {
    task();
    *done = true;
  });
  return pumpUntil([&] { return done->load(); }, timeout);
}

void MainQueuePump::advance(std::chrono::milliseconds by, std::chrono::milliseconds step) {
  // A zero step would never reduce `by`, so the whole distance is taken at once. Otherwise 250 by
  // 100 goes 100, 100, 50.
  if (step.count() <= 0) step = by;
  pumpPending();
  while (by.count() > 0) {
    const auto delta = std::min(by, step);
    clock_->advance(delta);
    by -= delta;
    pumpPending();
  }
}

ManualClock& MainQueuePump::clock() { return *clock_; }

}  // namespace platform
