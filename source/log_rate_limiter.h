#pragma once

// Bounds a log line that outside traffic can trigger once per packet: the first lines of an
// interval are written, the rest are counted and reported as one summary once the interval
// has ended. Not thread-safe; one owner thread uses it.

#include <cstddef>
#include <cstdint>

namespace platform {

class LogRateLimiter {
 public:
  LogRateLimiter(size_t linesPerInterval, uint32_t intervalMs);

  // True when an occurrence at `nowMs` may be logged; otherwise it is counted as suppressed.
  bool admit(uint32_t nowMs);
  // The number of occurrences suppressed in an interval that has ended, to be logged as one
  // summary line, and a fresh interval; 0 while the interval runs or when none was suppressed.
  // Callers ask for it before admit(), and from a timer so that a flood that stops is still
  // summed up.
  size_t takeSuppressed(uint32_t nowMs);

 private:
  bool intervalOver(uint32_t nowMs) const;
  void startInterval(uint32_t nowMs);

  size_t linesPerInterval_;
  uint32_t intervalMs_;
  uint32_t intervalStart_ = 0;
  bool started_ = false;
  size_t admitted_ = 0;
  size_t suppressed_ = 0;
};

}  // namespace platform
