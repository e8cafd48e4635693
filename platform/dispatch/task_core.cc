#include "platform/dispatch/task_core.h"

#include <algorithm>
#include <set>

#include "platform/dispatch/progress.h"

namespace platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::set<TaskCore*> cores;
};

Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

thread_local const TaskCore* tlsCurrent = nullptr;

// About thirty years: longer delays wait as long as this.
constexpr std::chrono::milliseconds kMaxDelay(1'000'000'000'000);

}  // namespace

TaskCore::TaskCore() {
  std::lock_guard lock(registry().mutex);
  registry().cores.insert(this);
}

TaskCore::~TaskCore() {
  std::lock_guard lock(registry().mutex);
  registry().cores.erase(this);
}

void TaskCore::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(task));
    ++generation_;
  }
  wakeup_.notify_all();
}

void TaskCore::postAfter(std::chrono::milliseconds delay, Task task) {
  // No delay: keep posting order with async().
  if (delay.count() <= 0) {
    post(std::move(task));
    return;
  }
  // Clamped so that no delay, however large, overflows the clock's time points.
  const Clock::TimePoint due = Clock::current()->monotonic() + std::min(delay, kMaxDelay);
  {
    std::lock_guard lock(mutex_);
    delayed_.emplace(due, std::move(task));  // equal due times keep posting order
    ++generation_;
  }
  wakeup_.notify_all();
}

bool TaskCore::hasDueTaskLocked(Clock::TimePoint now) const {
  return !ready_.empty() || (!delayed_.empty() && delayed_.begin()->first <= now);
}

void TaskCore::moveDueTasksLocked(Clock::TimePoint now) {
  while (!delayed_.empty() && delayed_.begin()->first <= now) {
    ready_.push_back(std::move(delayed_.begin()->second));
    delayed_.erase(delayed_.begin());
  }
}

bool TaskCore::runOne() {
  const Clock::TimePoint now = Clock::current()->monotonic();
  Task task;
  {
    std::lock_guard lock(mutex_);
    moveDueTasksLocked(now);
    if (ready_.empty()) return false;
    task = std::move(ready_.front());
    ready_.pop_front();
  }
  if (task) task();
  notifyProgress();
  return true;
}

bool TaskCore::hasDueTask() {
  const Clock::TimePoint now = Clock::current()->monotonic();
  std::lock_guard lock(mutex_);
  return hasDueTaskLocked(now);
}

void TaskCore::waitForWork(std::chrono::milliseconds maxWait) {
  std::unique_lock lock(mutex_);
  // Read under the lock: a manual clock advanced before we got here has already bumped the
  // generation, so reading the time first could miss that advance and sleep for maxWait.
  const Clock::TimePoint now = Clock::current()->monotonic();
  if (hasDueTaskLocked(now)) return;
  auto wait = maxWait;
  if (!delayed_.empty()) {
    // On the system clock this is exact; a manual clock wakes us through wakeAll().
    const auto untilDue =
        std::chrono::ceil<std::chrono::milliseconds>(delayed_.begin()->first - now);
    wait = std::min(wait, std::max(untilDue, std::chrono::milliseconds(0)));
  }
  const uint64_t seen = generation_;
  wakeup_.wait_for(lock, wait, [&] { return generation_ != seen; });
}

void TaskCore::wake() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  wakeup_.notify_all();
}

void TaskCore::dropAll() {
  std::deque<Task> ready;
  std::multimap<Clock::TimePoint, Task> delayed;
  {
    std::lock_guard lock(mutex_);
    ready.swap(ready_);
    delayed.swap(delayed_);
  }
  // Destroyed outside the lock: a task's captures may post again when they go.
}

void TaskCore::wakeAll() {
  std::lock_guard lock(registry().mutex);
  for (TaskCore* core : registry().cores) core->wake();
}

const TaskCore* TaskCore::current() { return tlsCurrent; }

void TaskCore::setCurrent(const TaskCore* core) { tlsCurrent = core; }

}  // namespace platform
