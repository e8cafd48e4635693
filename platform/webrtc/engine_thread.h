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
  // Shared with the thread itself, which may outlive this object when the last owner lets go
  // of it from inside one of its own tasks.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::multimap<std::chrono::steady_clock::time_point, Task> tasks;
    bool stopping = false;
  };
  static void run(const std::shared_ptr<State>& state);

  std::string name_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace platform::rtc
