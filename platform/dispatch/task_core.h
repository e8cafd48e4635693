#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/dispatch/clock.h"

namespace platform {

// The task store shared by the threads that drive one queue: ready tasks in posting order and
// delayed tasks by due time on the installed Clock. Thread safe.
class TaskCore {
 public:
  using Task = std::function<void()>;

  TaskCore();
  ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  void post(Task task);
  void postAfter(std::chrono::milliseconds delay, Task task);

  // Runs the first task that is due, if any. Returns whether one ran.
  bool runOne();
  bool hasDueTask();
  // Blocks until a task may be due, wake() is called, or `maxWait` real time has passed.
  void waitForWork(std::chrono::milliseconds maxWait);
  void wake();
  // Drops every task not yet started.
  void dropAll();

  // Wakes every queue, so that waits on delayed tasks notice a changed or advanced clock.
  static void wakeAll();

  // The queue whose tasks the calling thread runs, if any.
  static const TaskCore* current();
  static void setCurrent(const TaskCore* core);

 private:
  bool hasDueTaskLocked(Clock::TimePoint now) const;
  void moveDueTasksLocked(Clock::TimePoint now);

  std::mutex mutex_;
  std::condition_variable wakeup_;
  uint64_t generation_ = 0;
  std::deque<Task> ready_;
  std::multimap<Clock::TimePoint, Task> delayed_;
};

}  // namespace platform
