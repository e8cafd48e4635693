#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tools::test {

// A program running as a child process whose standard output and error a test reads as they
// come. Waits are on the output itself (a condition variable that every read wakes), bounded by a
// time-out; nothing polls.
class ChildProcess {
 public:
  // Starts `argv[0]` (a path) with the rest of `argv` and `environment` (empty: ours). The child
  // holds no descriptor of ours beyond its standard ones. Absent, with the reason in `error`,
  // when it cannot be started.
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& environment = {},
                                             std::string* error = nullptr);
  // Ends the child as stop() does, if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Whether the output (standard output and error together) has come to hold `text`, or to meet
  // `condition`, by the end of the time-out.
  bool waitForOutput(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool waitForOutput(const std::function<bool(const std::string& output)>& condition,
                     std::chrono::milliseconds timeout);
  std::string output() const;

  bool sendSignal(int signal) const;
  // The wait status once the child has ended within the time-out; absent while it runs.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL when the child has not ended within `grace`; the wait status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  ChildProcess() = default;
  void drain(int out, int err);
  void append(const char* data, size_t size);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool outputEnded_ = false;
};

}  // namespace tools::test
