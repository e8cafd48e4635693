/*
 * Limits log lines by interval, each beginning with an occurrence or a summary rather than on a
 * fixed grid. While suppressed occurrences await takeSuppressed, admit does not start a new
 * interval, so their count is reported whole.
 */
#include "source/log_rate_limiter.h"

namespace platform {

LogRateLimiter::LogRateLimiter(size_t linesPerInterval, uint32_t intervalMs)
    : linesPerInterval_(linesPerInterval), intervalMs_(intervalMs) {}

bool LogRateLimiter::admit(uint32_t nowMs) {
  if (!started_ || (suppressed_ == 0 && intervalOver(nowMs))) startInterval(nowMs);
  if (admitted_ < linesPerInterval_) {
    ++admitted_;
    return true;
  }
  ++suppressed_;
  return false;
}

size_t LogRateLimiter::takeSuppressed(uint32_t nowMs) {
  if (suppressed_ == 0 || !intervalOver(nowMs)) return 0;
  const size_t count = suppressed_;
  suppressed_ = 0;
  startInterval(nowMs);
  return count;
}

// With a start of 4294967290 and a length of 10000, the interval is over at 9994.
bool LogRateLimiter::intervalOver(uint32_t nowMs) const {
  // Unsigned difference: correct across the wrap of the 32-bit millisecond clock.
  return nowMs - intervalStart_ >= intervalMs_;
}

void LogRateLimiter::startInterval(uint32_t nowMs) {
  started_ = true;
  intervalStart_ = nowMs;
  admitted_ = 0;
}

}  // namespace platform
