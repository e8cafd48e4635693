#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/tools/child_process.h"

namespace roomserver::test {

// The room server program running as a child process, for tests that drive it from outside
// the way a remote client would and watch what it costs the process (/proc/PID).
class ServerProcess {
 public:
  // Starts the program with `arguments` (after "--port 0") and waits until it says where it
  // listens; absent (with the reason in `error`) when it does not.
  static std::unique_ptr<ServerProcess> start(const std::vector<std::string>& arguments,
                                              std::string* error = nullptr);
  pid_t pid() const { return child_->pid(); }
  tools::test::ChildProcess& process() { return *child_; }
  uint16_t port() const { return port_; }

  // Whether the child has written `text` (standard output and error together) by the end of
  // the time-out.
  bool waitForOutput(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return child_->waitForOutput(text, timeout);
  }
  std::string output() const { return child_->output(); }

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

  // Ended (SIGTERM, then SIGKILL when it does not go) and waited for when the object goes.
  std::unique_ptr<tools::test::ChildProcess> child_;
  uint16_t port_ = 0;
};

}  // namespace roomserver::test
