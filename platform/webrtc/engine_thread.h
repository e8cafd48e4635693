#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform::rtc {

// A serial thread of the engine (signaling, worker, network). Tasks run in posting order;
// delayed tasks run once their time on the steady clock has come.
class EngineThread {
 public:
  using Task = std::function<void()>;

  explicit EngineThread(std::string name);
  ~EngineThread();  // runs no further tasks; joins the thread
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;

  void post(Task task);
  void postDelayed(std::chrono::milliseconds delay, Task task);
  // Runs the task on the thread and waits; inline when already on it.
  void invoke(const Task& task);
  bool isCurrent() const;
  const std::string& name() const { return name_; }

 private:
  void run();

  std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, Task> tasks_;
  uint64_t sequence_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platform::rtc
