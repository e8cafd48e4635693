#pragma once

// A TUN device: the IP packets that its network namespace routes through it are read from its
// descriptor, and packets written there arrive in that namespace as if from a wire. It is made
// in the calling thread's network namespace and goes away with its descriptor.

#include <optional>
#include <string>

#include "bench/kcp/unique_fd.h"

class TunDevice {
 public:
  // A point-to-point device `name` from address `local` to `peer`, up; nullopt with `error`
  // filled when it cannot be made. Its descriptor does not block.
  static std::optional<TunDevice> open(const std::string& name, const std::string& local,
                                       const std::string& peer, std::string& error);

  int fd() const { return fd_.get(); }

 private:
  explicit TunDevice(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};
