#pragma once

#include <chrono>
#include <functional>

namespace platform {

// A process-wide signal that some thread of ours has just finished a piece of work (a queued
// task, a network event, a loop iteration). Whoever watches state that such work changes
// waits for this signal instead of polling, and looks again each time it comes. While nobody
// waits, a report costs one atomic load.
void notifyProgress();

// Waits until `condition` holds, looking at it again after each progress report; gives up
// after `timeout` and returns the condition's last value.
bool waitForProgress(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// A condition that asks another thread for an answer (a synchronous call) makes that thread
// report progress, which would wake its own waiter at once, again and again. Made on the
// calling thread before such a call and used on the thread that runs it, this skips that one
// report when the call comes from inside a waiter's condition.
class ProgressEcho {
 public:
  ProgressEcho();
  // On the thread that ran the call, right after it.
  void callDone() const;

 private:
  bool fromWaiter_;
};

// Runs an I/O context (Asio's io_context or the like) as its run() would, with a progress
// report after each handler.
template <typename IoContext>
void runReportingProgress(IoContext& context) {
  while (context.run_one() != 0) notifyProgress();
}

}  // namespace platform
