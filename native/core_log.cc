/*
 * Formats a message, stamps it with local time, masks secrets, cuts it to a maximum length and
 * hands it to a sink or to standard output. The threshold is tested first, so a suppressed message
 * costs one atomic load and no formatting. The sink is guarded by a mutex, while an atomic flag
 * lets callers skip that lock when no sink is set.
 */
#include "native/core_log.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/log/log.h"

namespace {

std::atomic<int32_t> gThreshold{8};
std::atomic<bool> gHasSink{false};

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

CoreLogSink& sinkSlot() {
  static CoreLogSink sink;
  return sink;
}

constexpr size_t kMaxLine = 1023;

}  // namespace

int32_t coreLogThreshold() { return gThreshold.load(std::memory_order_relaxed); }

void setCoreLogThreshold(int32_t threshold) {
  gThreshold.store(threshold, std::memory_order_relaxed);
}

void setCoreLogSink(CoreLogSink sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  gHasSink.store(static_cast<bool>(sink));
  sinkSlot() = std::move(sink);
}

void CoreLog(int32_t level, const char* fmt, ...) {
  if (level < coreLogThreshold()) return;

  // Short messages fit the stack buffer; longer ones get a buffer of their own size.
  char small[256];
  std::string message;
  va_list args;
  va_start(args, fmt);
  va_list copy;
  // The first vsnprintf uses up args, so a second pass for a long message needs its own copy.
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof(small), fmt, args);
  va_end(args);
  if (n < 0) {
    va_end(copy);
    return;
  }
  // n leaves out the terminating zero: 255 characters still fit the stack buffer, 256 do not.
  if (static_cast<size_t>(n) < sizeof(small)) {
    message.assign(small, static_cast<size_t>(n));
  } else {
    message.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(message.data(), message.size(), fmt, copy);
    message.resize(static_cast<size_t>(n));
  }
  va_end(copy);

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[64];
  size_t stampLen = std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &local);

  std::string line(stamp, stampLen);
  line += " [qrtc]: ";
  // Masking comes before the cut below, so it sees the whole message and not a secret chopped at
  // the limit.
  line += platform::log::maskSecretsInText(message);
  if (line.size() > kMaxLine) line.resize(kMaxLine);

  if (gHasSink.load()) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    // The sink may have been removed between the flag test and the lock; the line then goes to
    // standard output.
    if (sinkSlot()) {
      // The sink runs with the mutex held, so it must not replace the sink or log a line that
      // passes the threshold: the mutex is not recursive.
      sinkSlot()(level, line);
      return;
    }
  }
  line += '\n';
  // One write per line so that lines of concurrent callers never interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDOUT_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}
