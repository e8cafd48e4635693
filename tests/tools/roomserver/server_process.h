#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace roomserver::test {

// The room server program running as a child process, for tests that drive it from outside
// the way a remote client would and watch what it costs the process (/proc/PID).
class ServerProcess {
 public:
  // Starts the program with `arguments` (after "--port 0") and waits until it says where it
  // listens; absent (with the reason in `error`) when it does not.
  static std::unique_ptr<ServerProcess> start(const std::vector<std::string>& arguments,
                                              std::string* error = nullptr);
  // Ends the child (SIGTERM, then SIGKILL when it does not go) and waits for it.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }

  // Whether the child has written `text` (standard output and error together) by the end of
  // the time-out.
  bool waitForOutput(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::string output() const;

  // Lowers the child's limit of open descriptors (soft limit; the hard one stays).
  bool limitDescriptors(rlim_t limit);
  // Resident memory in KiB (VmRSS); 0 when it cannot be read.
  size_t residentKiB() const;
  // The descriptors the child holds open, and the highest of their numbers.
  size_t openDescriptors() const;
  int highestDescriptor() const;
  // Waits until the child holds `count` descriptors or fewer, up to the time-out.
  bool waitForDescriptorsAtMost(size_t count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  ServerProcess() = default;
  void drain(int out, int err);
  void appendOutput(const char* data, size_t size);

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool outputEnded_ = false;
};

}  // namespace roomserver::test
