#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// A serial queue with its own named thread, or the process's concurrent pool (global()).
// Tasks posted with async run in posting order; asyncAfter runs a task once its delay has
// passed on the installed Clock, so a manual clock drives delayed work in tests.
class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  using Task = std::function<void()>;
  using Duration = std::chrono::milliseconds;

  // A new serial queue whose thread carries `name` (truncated to the 15 characters Linux keeps).
  static std::shared_ptr<DispatchQueue> create(const std::string& name);

  // The SDK's "main thread". Runs on a thread the SDK starts on first use, unless the
  // application drives it with runMain(), or a test with MainQueuePump.
  static std::shared_ptr<DispatchQueue> main();

  // The shared concurrent pool (report delivery and other fire-and-forget work).
  static std::shared_ptr<DispatchQueue> global();

  // Makes the calling thread the main thread until stopMain() is called; returns then.
  // Must be called before the first use of main(), or after a previous runMain returned.
  static void runMain();
  static void stopMain();

  // Destroying a queue drops the tasks that have not started (a sync() caller waiting on one
  // returns without it having run) and waits for the running task, except when the last
  // reference goes from the queue's own thread: that thread then finishes by itself.
  virtual ~DispatchQueue() = default;

  virtual void async(Task task) = 0;
  // Runs the task and waits for it; runs inline when called on this queue itself.
  virtual void sync(Task task) = 0;
  virtual void asyncAfter(Duration delay, Task task) = 0;
  // True on this queue's thread (for the main queue: on whichever thread is driving it).
  virtual bool isCurrent() const = 0;
  virtual const std::string& name() const = 0;
};

}  // namespace platform
