#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "native/async_queue.h"
#include "native/efd_socketpair.h"
#include "native/event_timer.h"

struct event;
struct event_base;

// One libevent loop on a thread of its own, fed by a task queue, with timers that run there.
// Made only through create(): its teardown joins the loop thread, so the last reference
// dropped on that thread hands the teardown to another thread.
class EventEngine : public TimerSource {
 public:
  using Task = std::function<void()>;
  using TaskQueue =
      quelo::rtc::promise_async_queue2<Task, int32_t, quelo::rtc::EfdSocketpair, std::mutex>;

  static std::shared_ptr<EventEngine> create();
  ~EventEngine() override;
  EventEngine(const EventEngine&) = delete;
  EventEngine& operator=(const EventEngine&) = delete;

  // Absent when the base could not be made.
  event_base* base() const { return base_; }
  bool isLoopThread() const;
  bool hasTaskQueue() const { return queue_ != nullptr; }

  // Runs the task on the loop thread; the queue's result code (-1 without a queue).
  int32_t post(Task task);
  // Runs the task on the loop thread and waits up to `timeoutMs` for it to have run.
  // Fails at once (-35) on the loop thread itself, where nothing could run it.
  int32_t runAndWait(Task task, int32_t timeoutMs);

  std::unique_ptr<TimerBase> create_timer(std::function<void()> callback, uint64_t ms,
                                          bool repeat) override;
  int64_t now_ms() const override;

  // Breaks the loop and joins its thread; later calls do nothing. Not on the loop thread.
  void shutdown();

 private:
  EventEngine();
  void runLoop();
  static void stopFired(int, short, void* arg);

  event_base* base_ = nullptr;
  std::thread loop_;
  std::atomic<std::thread::id> loopThread_{};
  std::unique_ptr<TaskQueue> queue_;
  // Breaks the loop when the shutdown task cannot be queued; activated from any thread, it
  // also stops a loop that has not started yet.
  event* stopEvent_ = nullptr;
  std::once_flag shutdownOnce_;
};
