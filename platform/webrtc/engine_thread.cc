#include "platform/webrtc/engine_thread.h"

#include <pthread.h>

#include <future>

#include "platform/dispatch/progress.h"

namespace platform::rtc {

EngineThread::EngineThread(std::string name)
    : name_(std::move(name)), state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_, threadName = name_.substr(0, 15)] {
    pthread_setname_np(pthread_self(), threadName.c_str());
    run(state);
  });
}

EngineThread::~EngineThread() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();  // the running task returns into run(), which holds the state
    else
      thread_.join();
  }
}

void EngineThread::post(Task task) { postDelayed(std::chrono::milliseconds(0), std::move(task)); }

void EngineThread::postDelayed(std::chrono::milliseconds delay, Task task) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping) return;
    // multimap keeps insertion order among equal keys, so same-time tasks stay in order.
    state_->tasks.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  state_->cv.notify_all();
}

void EngineThread::invoke(const Task& task) {
  if (isCurrent()) {
    task();
    return;
  }
  // The promise belongs to the task: a task dropped unrun at shutdown still releases the wait.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping) return;
    state_->tasks.emplace(std::chrono::steady_clock::now(), [&task, done, echo = ProgressEcho()] {
      task();
      echo.callDone();
      done->set_value();
    });
  }
  state_->cv.notify_all();
  future.wait();
}

bool EngineThread::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void EngineThread::run(const std::shared_ptr<State>& state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  while (!state->stopping) {
    if (state->tasks.empty()) {
      state->cv.wait(lock);
      continue;
    }
    auto first = state->tasks.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      state->cv.wait_until(lock, first->first);
      continue;
    }
    Task task = std::move(first->second);
    state->tasks.erase(first);
    lock.unlock();
    task();
    task = nullptr;
    notifyProgress();
    lock.lock();
  }
  // Pending tasks are dropped without running; destroy them outside the lock.
  auto pending = std::move(state->tasks);
  state->tasks.clear();
  lock.unlock();
  pending.clear();
}

}  // namespace platform::rtc
