#include "platform/webrtc/engine_thread.h"

#include <pthread.h>

#include <future>

namespace platform::rtc {

EngineThread::EngineThread(std::string name) : name_(std::move(name)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    run();
  });
}

EngineThread::~EngineThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
}

void EngineThread::post(Task task) { postDelayed(std::chrono::milliseconds(0), std::move(task)); }

void EngineThread::postDelayed(std::chrono::milliseconds delay, Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    // multimap keeps insertion order among equal keys, so same-time tasks stay in order.
    tasks_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
    ++sequence_;
  }
  cv_.notify_all();
}

void EngineThread::invoke(const Task& task) {
  if (isCurrent()) {
    task();
    return;
  }
  // The promise belongs to the task: a task dropped unrun at shutdown still releases the wait.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  bool posted = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      tasks_.emplace(std::chrono::steady_clock::now(), [&task, done] {
        task();
        done->set_value();
      });
      posted = true;
    }
  }
  if (!posted) return;
  cv_.notify_all();
  future.wait();
}

bool EngineThread::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void EngineThread::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (tasks_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = tasks_.begin();
    auto now = std::chrono::steady_clock::now();
    if (first->first > now) {
      cv_.wait_until(lock, first->first);
      continue;
    }
    Task task = std::move(first->second);
    tasks_.erase(first);
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  // Pending tasks are dropped without running; destroy them outside the lock.
  auto pending = std::move(tasks_);
  lock.unlock();
  pending.clear();
}

}  // namespace platform::rtc
