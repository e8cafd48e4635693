/*
 * Runs a libevent loop on its own thread and brings outside work to it through a task queue. The
 * constructor builds base, queue, stop event and thread in that order, and the destructor ends the
 * loop before it frees the rest. Without a base the object still exists, but it has no thread and
 * refuses tasks.
 */
#include "native/event_engine.h"

#include <event2/event.h>
#include <event2/thread.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "native/core_log.h"
#include "platform/dispatch/clock.h"

namespace {

constexpr int kPriorityLevels = 4;

// Must run before event_base_new: a base made earlier gets no locks, and other threads could then
// not wake or activate its events. The once flag covers processes that create several engines.
void enableLibeventLocking() {
  static std::once_flag once;
  std::call_once(once, [] { evthread_use_pthreads(); });
}

// The engine's teardown joins its loop thread, which that very thread cannot do.
void releaseEngine(EventEngine* engine) {
  if (engine->isLoopThread()) {
    // Nothing after the delete: the process may be ending meanwhile.
    std::thread([engine] { delete engine; }).detach();
    return;
  }
  delete engine;
}

}  // namespace

std::shared_ptr<EventEngine> EventEngine::create() {
  return std::shared_ptr<EventEngine>(new EventEngine(), &releaseEngine);
}

EventEngine::EventEngine() {
  if (std::signal(SIGHUP, SIG_IGN) == SIG_ERR) CoreLog(kCoreLogError, "ignore sighup failed.");
  enableLibeventLocking();
  base_ = event_base_new();
  if (base_ == nullptr) {
    const int error = errno;
    CoreLog(kCoreLogError, "cannot initialize event engine, err=%d '%s'", error, strerror(error));
    return;
  }
  // Has to precede any active event. Events created afterwards start at the middle level, here 4 /
  // 2 = 2.
  event_base_priority_init(base_, kPriorityLevels);
  queue_ = std::make_unique<TaskQueue>(base_, [](Task& task) {
    if (task) task();
  });
  if (queue_->is_closed()) queue_.reset();
  // It has no descriptor and is not added to the base, so only event_active makes it fire.
  stopEvent_ = event_new(base_, -1, 0, &EventEngine::stopFired, this);
  loop_ = std::thread([this] { runLoop(); });
}

EventEngine::~EventEngine() {
  shutdown();
  // The queue and the stop event were built on the base, so both go before it.
  queue_.reset();
  if (stopEvent_ != nullptr) event_free(stopEvent_);
  if (base_ != nullptr) event_base_free(base_);
  CoreLog(kCoreLogInfo, "event engine released");
}

void EventEngine::runLoop() {
  loopThread_.store(std::this_thread::get_id());
  if (queue_) queue_->set_consumer_thread(std::this_thread::get_id());
  CoreLog(kCoreLogInfo, "event thread started: %p", static_cast<void*>(this));
  event_base_loop(base_, 0);
  CoreLog(kCoreLogInfo, "event thread stopped: %p", static_cast<void*>(this));
  // A later thread may get this id; it is not the loop thread.
  if (queue_) queue_->set_consumer_thread({});
  loopThread_.store({});
}

void EventEngine::shutdown() {
  std::call_once(shutdownOnce_, [this] {
    if (!loop_.joinable()) return;
    // Starting as refused sends an engine without a queue to the stop event below.
    int32_t queued = quelo::rtc::kQueueRefused;
    if (queue_) {
      queued = queue_->push([this] {
        event_base_loopbreak(base_);
        queue_->close();
        queue_->clear();
      });
    }
    // An activation made before the loop runs stays pending and fires in its first pass, whereas
    // libevent discards a break requested before event_base_loop starts.
    if (queued != quelo::rtc::kQueueOk && stopEvent_ != nullptr) {
      event_active(stopEvent_, 0, 0);
    }
    loop_.join();
  });
}

void EventEngine::stopFired(int, short, void* arg) {
  event_base_loopbreak(static_cast<EventEngine*>(arg)->base_);
}

bool EventEngine::isLoopThread() const { return loopThread_.load() == std::this_thread::get_id(); }

int32_t EventEngine::post(Task task) {
  return queue_ ? queue_->push(std::move(task)) : quelo::rtc::kQueueRefused;
}

int32_t EventEngine::runAndWait(Task task, int32_t timeoutMs) {
  if (!queue_) return quelo::rtc::kQueueRefused;
  // The raw pointer outlives the queued task, because the destructor joins the loop thread before
  // it resets queue_.
  auto* queue = queue_.get();
  int32_t result = quelo::rtc::kQueueRefused;
  return queue_->push_and_wait(
      [queue, task = std::move(task)] {
        task();
        queue->fulfil(quelo::rtc::kQueueOk);
      },
      &result, timeoutMs);
}

std::unique_ptr<TimerBase> EventEngine::create_timer(std::function<void()> callback, uint64_t ms,
                                                     bool repeat) {
  // The timer keeps the base pointer but no reference to the engine, so it must be destroyed
  // before the engine is.
  auto timer = std::make_unique<event_timer>(
      base_, [callback = std::move(callback)](TimerBase*) { callback(); }, repeat);
  if (repeat) timer->start(ms);
  return timer;
}

int64_t EventEngine::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             platform::Clock::current()->monotonic().time_since_epoch())
      .count();
}
