/*
 * Turns task stores into queues: a loop takes tasks out of a TaskCore one at a time, while posting
 * threads only add to the store and wake it. Named queues and the global pool differ just in
 * thread count, but the main queue can pass its store between an owned thread, the caller of
 * runMain() and a test pump. The loop marks its thread with the core it serves, and isCurrent()
 * and inline sync() rest on that mark. Loop threads share the core and a running flag, not the
 * queue object, so a thread can outlast its queue.
 */
#include "platform/dispatch/dispatch_queue.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

#include "platform/dispatch/main_queue_internal.h"
#include "platform/dispatch/progress.h"
#include "platform/dispatch/task_core.h"

namespace platform {
namespace {

// Longest single sleep of a loop. A wake() that lands after the flag was read but before
// waitForWork() notes the generation goes unnoticed, and this bounds the delay until the flag is
// read again.
constexpr std::chrono::milliseconds kIdleWait(200);

void nameCurrentThread(const std::string& name) {
  // Linux refuses a name longer than 15 characters plus the terminator, so a long one is cut
  // rather than lost.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// Wakes a sync() caller when its task ran or was dropped unrun.
class SyncSignal {
 public:
  void done() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Signals from its destructor, so one path covers both a task that ran and one discarded by
// dropAll().
class SyncGuard {
 public:
  explicit SyncGuard(std::shared_ptr<SyncSignal> signal) : signal_(std::move(signal)) {}
  SyncGuard(const SyncGuard&) = delete;
  SyncGuard& operator=(const SyncGuard&) = delete;
  ~SyncGuard() { signal_->done(); }

 private:
  std::shared_ptr<SyncSignal> signal_;
};

// The posted closure and this function share the guard; the wait ends when the closure, run or
// not, is destroyed. The guard sits in a shared_ptr because std::function needs a copyable
// closure.
void runAndWait(TaskCore& core, DispatchQueue::Task task) {
  auto signal = std::make_shared<SyncSignal>();
  auto guard = std::make_shared<SyncGuard>(signal);
  // The echo is built here, on the calling thread, where it can see whether a waiter's condition
  // is being evaluated.
  core.post([task = std::move(task), guard, echo = ProgressEcho()]() mutable {
    task();
    // Destroys the task's captures while the caller still waits, so they cannot outlive the sync()
    // call.
    task = nullptr;
    echo.callDone();
  });
  // Without this the caller's own reference would keep the guard alive and the wait would never
  // end.
  guard.reset();
  signal->wait();
}

// Tasks run by threads that loop until their `running` flag drops.
void driveLoop(const std::shared_ptr<TaskCore>& core,
               const std::shared_ptr<std::atomic<bool>>& running) {
  TaskCore::setCurrent(core.get());
  while (running->load()) {
    // Sleeps only when nothing is due. The flag is read between tasks, so a stop lets the running
    // task finish and leaves the others in the store.
    if (!core->runOne()) core->waitForWork(kIdleWait);
  }
  TaskCore::setCurrent(nullptr);
}

// A queue served by one or more threads of its own. Pending tasks are dropped when the queue
// goes; a queue released from one of its own threads lets that thread finish on its own.
class ThreadedQueue : public DispatchQueue {
 public:
  ThreadedQueue(std::string name, int threads)
      : name_(std::move(name)),
        core_(std::make_shared<TaskCore>()),
        running_(std::make_shared<std::atomic<bool>>(true)) {
    for (int i = 0; i < threads; ++i) {
      // Captures copies and never `this`, since a detached thread goes on after the queue object
      // is gone.
      threads_.emplace_back([core = core_, running = running_, name = name_] {
        nameCurrentThread(name);
        driveLoop(core, running);
      });
    }
  }

  ~ThreadedQueue() override {
    // The flag drops before the wake, so that a woken thread finds it false. Dropping the tasks
    // also frees sync() callers still waiting on them.
    running_->store(false);
    core_->dropAll();
    core_->wake();
    for (std::thread& thread : threads_) {
      // A thread cannot join itself; this happens when a task releases the queue's last reference.
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

  void async(Task task) override { core_->post(std::move(task)); }
  void sync(Task task) override {
    // Waiting here for a task on the same serial queue would deadlock. On the pool, any of its
    // threads counts as current and runs the task inline.
    if (isCurrent()) {
      task();
    } else {
      runAndWait(*core_, std::move(task));
    }
  }
  void asyncAfter(Duration delay, Task task) override { core_->postAfter(delay, std::move(task)); }
  bool isCurrent() const override { return TaskCore::current() == core_.get(); }
  const std::string& name() const override { return name_; }

 private:
  std::string name_;
  std::shared_ptr<TaskCore> core_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::vector<std::thread> threads_;
};

}  // namespace

// The main queue: one task store, run by an SDK-owned thread, by the application's thread in
// runMain(), or by a test thread through MainQueuePump.
class MainQueue : public DispatchQueue {
 public:
  // Only Owned lets ensureDriver() start a thread; in the other modes tasks stay in the store
  // until the outside driver takes them.
  enum class Mode { Owned, External, Pumped };

  MainQueue() : core_(std::make_shared<TaskCore>()) {}

  void async(Task task) override {
    core_->post(std::move(task));
    ensureDriver();
  }
  void sync(Task task) override {
    if (isCurrent()) {
      task();
      return;
    }
    ensureDriver();
    runAndWait(*core_, std::move(task));
  }
  void asyncAfter(Duration delay, Task task) override {
    core_->postAfter(delay, std::move(task));
    ensureDriver();
  }
  bool isCurrent() const override { return TaskCore::current() == core_.get(); }
  const std::string& name() const override { return name_; }

  TaskCore& core() { return *core_; }

  // Hands the queue to another driver; the owned thread, if any, stops first.
  void setMode(Mode mode) {
    // Joined after the lock is released: the task still running there may call async(), which
    // needs driverMutex_.
    std::thread stopped;
    {
      std::lock_guard lock(driverMutex_);
      mode_ = mode;
      if (ownedRunning_) {
        ownedRunning_->store(false);
        ownedRunning_.reset();
        stopped = std::move(ownedThread_);
      }
    }
    core_->wake();
    if (stopped.joinable()) {
      if (stopped.get_id() == std::this_thread::get_id()) {
        stopped.detach();
      } else {
        stopped.join();
      }
    }
    // Starts a thread at once, so tasks left by the previous driver run without waiting for
    // another post.
    if (mode == Mode::Owned) ensureDriver();
  }

  void runExternally() {
    auto running = std::make_shared<std::atomic<bool>>(true);
    {
      std::lock_guard lock(driverMutex_);
      // Published before the hand-over, so a stopExternal() that arrives while setMode() is still
      // joining is not lost.
      externalRunning_ = running;
    }
    setMode(Mode::External);
    driveLoop(core_, running);
    setMode(Mode::Owned);
  }

  void stopExternal() {
    std::lock_guard lock(driverMutex_);
    if (externalRunning_) externalRunning_->store(false);
    externalRunning_.reset();
    core_->wake();
  }

 private:
  void ensureDriver() {
    std::lock_guard lock(driverMutex_);
    // Tested under the lock, so two threads posting at once cannot start two drivers.
    if (mode_ != Mode::Owned || ownedRunning_) return;
    ownedRunning_ = std::make_shared<std::atomic<bool>>(true);
    ownedThread_ = std::thread([core = core_, running = ownedRunning_] {
      nameCurrentThread("main");
      driveLoop(core, running);
    });
  }

  const std::string name_ = "main";
  std::shared_ptr<TaskCore> core_;
  std::mutex driverMutex_;
  Mode mode_ = Mode::Owned;
  std::shared_ptr<std::atomic<bool>> ownedRunning_;
  std::thread ownedThread_;
  std::shared_ptr<std::atomic<bool>> externalRunning_;
};

namespace {

const std::shared_ptr<MainQueue>& mainQueueImpl() {
  // Never destroyed: SDK threads may post to it while the process exits.
  static auto* queue = new std::shared_ptr<MainQueue>(std::make_shared<MainQueue>());
  return *queue;
}

}  // namespace

namespace detail {

TaskCore& mainQueueCore() { return mainQueueImpl()->core(); }

void mainQueueEnterPump() {
  // The owned thread has been joined by the time the caller is marked as current, unless the call
  // came from that thread.
  mainQueueImpl()->setMode(MainQueue::Mode::Pumped);
  TaskCore::setCurrent(&mainQueueImpl()->core());
}

void mainQueueLeavePump() {
  TaskCore::setCurrent(nullptr);
  // Must come before the mode changes, or the new owned thread would start running the leftovers.
  mainQueueImpl()->core().dropAll();
  mainQueueImpl()->setMode(MainQueue::Mode::Owned);
}

}  // namespace detail

std::shared_ptr<DispatchQueue> DispatchQueue::create(const std::string& name) {
  return std::make_shared<ThreadedQueue>(name, 1);
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() { return mainQueueImpl(); }

std::shared_ptr<DispatchQueue> DispatchQueue::global() {
  // An unknown core count is reported as 0 and gives 2 threads; 16 cores give 4. The pool is never
  // destroyed, so process exit does not join it.
  static auto* queue = new std::shared_ptr<DispatchQueue>(std::make_shared<ThreadedQueue>(
      "global", static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u))));
  return *queue;
}

void DispatchQueue::runMain() { mainQueueImpl()->runExternally(); }

void DispatchQueue::stopMain() { mainQueueImpl()->stopExternal(); }

}  // namespace platform
