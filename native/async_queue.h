#pragma once

#include <event2/event.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "native/core_log.h"
#include "native/task_queue_codes.h"
#include "platform/dispatch/progress.h"

namespace quelo::rtc {

// A queue through which any thread hands elements to a consumer that runs on an event loop.
template <typename T, typename R>
class async_queue_base {
 public:
  virtual ~async_queue_base() = default;
  virtual R push(T element) = 0;
  virtual R push_and_wait(T element, R* result, int32_t timeoutMs) = 0;
  virtual R set_priority(int32_t priority) = 0;
  virtual void set_max_size(size_t maxCount) = 0;
  virtual void clear() = 0;
  virtual void close() = 0;
  virtual int64_t now_ms() = 0;
  virtual void fulfil(R result) = 0;
};

// Producers append under `Mutex` and notify `Wakeup` (readFd(), writeFd(), notify(), release());
// a persistent read event on the wake-up's read end hands every pending element, oldest first,
// to the consumer on the loop thread. The consumer runs without the lock, so it may push.
template <typename T, typename R, typename Wakeup, typename Mutex>
class async_queue : public async_queue_base<T, R> {
 public:
  using Consumer = std::function<void(T&)>;

  async_queue(event_base* base, Consumer consumer) : consumer_(std::move(consumer)) {
    if (base == nullptr || wakeup_.writeFd() < 0 || wakeup_.readFd() < 0) return;
    readEvent_ =
        event_new(base, wakeup_.readFd(), EV_READ | EV_PERSIST, &async_queue::event_callback, this);
    if (readEvent_ == nullptr) return;
    if (event_base_set(base, readEvent_) != 0 || event_add(readEvent_, nullptr) != 0) return;
    closed_.store(false, std::memory_order_release);
    CoreLog(kCoreLogDetail, "async_queue created: %p", static_cast<void*>(this));
  }

  ~async_queue() override {
    if (readEvent_ != nullptr) {
      event_del(readEvent_);
      event_free(readEvent_);
    }
    wakeup_.release();
  }

  async_queue(const async_queue&) = delete;
  async_queue& operator=(const async_queue&) = delete;

  // True until the set-up fully succeeded, and again after close().
  bool is_closed() const { return closed_.load(std::memory_order_acquire); }

  R push(T element) override {
    if (is_closed()) {
      CoreLog(kCoreLogInfo, " You should not push an element after this queue was closed!");
      return R(kQueueRefused);
    }
    {
      std::lock_guard<Mutex> lock(lock_);
      const size_t maxCount = maxCount_.load(std::memory_order_relaxed);
      if (maxCount != 0 && pending_.size() > maxCount) pending_.pop_front();
      pending_.push_back(std::move(element));
    }
    return R(wakeup_.notify());
  }

  R push_and_wait(T, R*, int32_t) override { return R(kQueueRefused); }

  R set_priority(int32_t priority) override {
    if (readEvent_ == nullptr) return R(kQueueRefused);
    return R(event_priority_set(readEvent_, priority));
  }

  void set_max_size(size_t maxCount) override {
    maxCount_.store(maxCount, std::memory_order_relaxed);
  }

  void clear() override {
    std::deque<T> dropped;
    {
      std::lock_guard<Mutex> lock(lock_);
      dropped.swap(pending_);
    }
  }

  void close() override {
    size_t pending = 0;
    {
      std::lock_guard<Mutex> lock(lock_);
      pending = pending_.size();
    }
    if (pending != 0) {
      CoreLog(kCoreLogInfo, " You should close this queue after taking all the elements!");
    }
    closed_.store(true, std::memory_order_release);
  }

  int64_t now_ms() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  void fulfil(R) override {}

  // The thread that runs the consumer. A waiting push from it could never be fulfilled.
  void set_consumer_thread(std::thread::id id) { consumerThread_.store(id); }
  bool on_consumer_thread() const { return consumerThread_.load() == std::this_thread::get_id(); }

 protected:
  static void event_callback(evutil_socket_t, short, void* arg) {
    static_cast<async_queue*>(arg)->handOver();
  }

 private:
  void handOver() {
    set_consumer_thread(std::this_thread::get_id());
    if (wakeup_.readFd() >= 0) {
      char drained[64];
      [[maybe_unused]] const ssize_t ignored = read(wakeup_.readFd(), drained, sizeof drained);
    }
    std::unique_lock<Mutex> lock(lock_);
    while (!pending_.empty()) {
      {
        T element = std::move(pending_.front());
        pending_.pop_front();
        lock.unlock();
        consumer_(element);
      }  // destroyed outside the lock: an element's destructor may push
      platform::notifyProgress();
      lock.lock();
    }
  }

  Wakeup wakeup_;
  event* readEvent_ = nullptr;
  std::atomic<bool> closed_{true};
  Mutex lock_;
  std::deque<T> pending_;
  Consumer consumer_;
  std::atomic<size_t> maxCount_{0};
  std::atomic<std::thread::id> consumerThread_{};
};

// A timed mutex for the callers of a waiting push. Built on a mutex and a condition variable
// because std::timed_mutex waits through a call that ThreadSanitizer does not see, and then
// reports every unlock as one of an unlocked mutex.
class caller_lock {
 public:
  void lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    free_.wait(guard, [this] { return !held_; });
    held_ = true;
  }
  bool try_lock_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (!free_.wait_until(guard, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool held_ = false;
};

// Adds a push that waits until another party fulfils it with a result, or until a time-out.
// One caller waits at a time; fulfil() answers the oldest waiting push.
template <typename T, typename R, typename Wakeup, typename Mutex>
class promise_async_queue2 : public async_queue<T, R, Wakeup, Mutex> {
  using Base = async_queue<T, R, Wakeup, Mutex>;

 public:
  using Base::Base;

  ~promise_async_queue2() override {
    std::lock_guard<std::mutex> lock(waitersMutex_);
    waiting_.clear();
  }

  R push_and_wait(T element, R* result, int32_t timeoutMs) override {
    if (timeoutMs == 0) return this->push(std::move(element));
    if (this->on_consumer_thread()) return R(kQueueWouldDeadlock);
    if (timeoutMs < 0) {
      std::lock_guard<caller_lock> caller(callerLock_);
      return pushAndWaitUntil(std::move(element), result, std::nullopt);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!callerLock_.try_lock_until(deadline)) return R(kQueueTimedOut);
    std::lock_guard<caller_lock> caller(callerLock_, std::adopt_lock);
    if (std::chrono::steady_clock::now() >= deadline) return R(kQueueTimedOut);
    return pushAndWaitUntil(std::move(element), result, deadline);
  }

  void fulfil(R result) override {
    {
      std::lock_guard<std::mutex> lock(waitersMutex_);
      if (waiting_.empty()) return;
      // The result is in place before the entry goes: a waiter that finds its entry gone
      // always finds its result.
      if (auto promise = waiting_.front().lock()) promise->result = result;
      waiting_.pop_front();
    }
    waitersCv_.notify_all();
  }

  void close() override {
    Base::close();
    std::lock_guard<std::mutex> lock(waitersMutex_);
    waitersCv_.notify_all();
  }

 private:
  struct promise_type {
    int32_t id = 0;
    R result{};
  };

  R pushAndWaitUntil(T element, R* result,
                     std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock<std::mutex> lock(waitersMutex_);
    const R pushed = this->push(std::move(element));
    if (pushed != R(kQueueOk)) return pushed;
    auto promise = std::make_shared<promise_type>();
    promise->id = nextPromiseId_;
    nextPromiseId_ = static_cast<int32_t>(static_cast<uint32_t>(nextPromiseId_) + 1);
    waiting_.push_back(promise);
    const auto fulfilled = [&] { return !isListed(promise->id); };
    if (deadline) {
      if (!waitersCv_.wait_until(lock, *deadline, fulfilled)) return R(kQueueTimedOut);
    } else {
      waitersCv_.wait(lock, fulfilled);
    }
    if (result != nullptr) *result = promise->result;
    return R(kQueueOk);
  }

  bool isListed(int32_t id) const {
    for (const auto& entry : waiting_) {
      auto promise = entry.lock();
      if (promise && promise->id == id) return true;
    }
    return false;
  }

  caller_lock callerLock_;
  std::mutex waitersMutex_;
  std::condition_variable waitersCv_;
  std::deque<std::weak_ptr<promise_type>> waiting_;
  int32_t nextPromiseId_ = 0;
};

}  // namespace quelo::rtc
