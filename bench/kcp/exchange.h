#pragma once

// The measured traffic: numbered request messages at a fixed rate on one TCP connection, each
// timed until its echo is back.

#include <chrono>
#include <cstddef>
#include <cstdint>

constexpr size_t kMessageSize = 200;
constexpr std::chrono::milliseconds kMessageInterval{100};

struct Result {
  double mean = 0, p50 = 0, p99 = 0;
  uint64_t bytes = 0;
  size_t received = 0;
  size_t missing = 0;
};

// Sends `count` messages on `fd` and times each echo; replies still under way get a few
// seconds after the last message. Shuts `fd` down, the caller closes it.
Result exchange(int fd, int count);
