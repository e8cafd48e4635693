/*
 * Formats log lines and passes those at or above a threshold to one replaceable sink. The public
 * calls share a single process-wide state: the threshold is atomic and read without the lock,
 * while the sink is swapped and called under the mutex. logf formats its arguments and then goes
 * through write, which makes the final check.
 */
#include "platform/log/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

namespace platform::log {
namespace {

// One write per line, so that lines from other writers of standard error cannot split it.
void writeToStandardError(Level, std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

struct Logger {
  std::mutex mutex;
  Sink sink = writeToStandardError;
  std::atomic<Level> threshold{Level::Info};
};

Logger& logger() {
  static Logger* instance = new Logger();  // never destroyed: threads may log during exit
  return *instance;
}

std::string vformat(const char* fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // Measuring uses up the list it is given, hence the copy: args stays fresh for the second pass.
  const int size = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (size <= 0) return {};
  std::string out(static_cast<size_t>(size) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, args);
  out.resize(static_cast<size_t>(size));
  return out;
}

}  // namespace

void setSink(Sink sink) {
  std::lock_guard lock(logger().mutex);
  logger().sink = sink ? std::move(sink) : Sink(writeToStandardError);
}

void resetSink() { setSink(nullptr); }

void setThreshold(Level level) { logger().threshold = level; }

Level threshold() { return logger().threshold; }

void write(Level level, std::string_view line) {
  if (level < logger().threshold) return;
  std::lock_guard lock(logger().mutex);
  // Runs under the lock, so sink calls never overlap and a replaced sink is idle once setSink
  // returns. A sink must not log a passing line or set the sink itself, as the mutex is not
  // recursive.
  logger().sink(level, line);
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = vformat(fmt, args);
  va_end(args);
  return out;
}

void logf(Level level, const char* fmt, ...) {
  if (level < logger().threshold) return;
  va_list args;
  va_start(args, fmt);
  std::string out = vformat(fmt, args);
  va_end(args);
  write(level, out);
}

}  // namespace platform::log
