/*
 * Supplies wall time and monotonic time through one process-wide clock that can be replaced while
 * running. Callers fetch the current clock under a mutex and then read it without that mutex. A
 * manual clock stands still until it is advanced, and both installing a clock and advancing a
 * manual one end by calling TaskCore::wakeAll, so that waits can be judged against the new time.
 */
#include "platform/dispatch/clock.h"

#include <mutex>

#include "platform/dispatch/task_core.h"

namespace platform {
namespace {

class SystemClock : public Clock {
 public:
  int64_t wallMillis() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  TimePoint monotonic() const override { return std::chrono::steady_clock::now(); }
};

std::mutex& clockMutex() {
  // Allocated once and never freed, so it stays usable while other static objects are being
  // destroyed.
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

std::shared_ptr<Clock>& installedClock() {
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

}  // namespace

double Clock::monotonicSeconds() const {
  using namespace std::chrono;
  return duration<double>(monotonic().time_since_epoch()).count();
}

// The returned pointer shares ownership, so a caller's clock outlives its replacement.
std::shared_ptr<Clock> Clock::current() {
  std::lock_guard lock(clockMutex());
  return installedClock();
}

void Clock::install(std::shared_ptr<Clock> clock) {
  if (!clock) clock = std::make_shared<SystemClock>();
  {
    std::lock_guard lock(clockMutex());
    installedClock() = std::move(clock);
  }
  // Called after the lock is released, so woken code can call current() without waiting on this
  // thread.
  TaskCore::wakeAll();
}

void Clock::installSystemClock() { install(nullptr); }

struct ManualClock::State {
  std::mutex mutex;
  int64_t wallMillis = 0;
  // Starts well after the steady clock's epoch so that subtracting delays never underflows.
  TimePoint monotonic = TimePoint(std::chrono::hours(24 * 365));
};

ManualClock::ManualClock(int64_t startWallMillis) : state_(std::make_shared<State>()) {
  state_->wallMillis = startWallMillis;
}

int64_t ManualClock::wallMillis() const {
  std::lock_guard lock(state_->mutex);
  return state_->wallMillis;
}

Clock::TimePoint ManualClock::monotonic() const {
  std::lock_guard lock(state_->mutex);
  return state_->monotonic;
}

void ManualClock::advance(std::chrono::milliseconds by) {
  // Zero and negative steps are ignored, so advancing never moves time backwards.
  if (by.count() <= 0) return;
  {
    std::lock_guard lock(state_->mutex);
    // Both times move by the same step under one lock.
    state_->wallMillis += by.count();
    state_->monotonic += by;
  }
  TaskCore::wakeAll();
}

}  // namespace platform
