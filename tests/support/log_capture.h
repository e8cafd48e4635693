#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.h"

namespace platform::test {

// The lines a test captured from a log. Lines may arrive from any thread while the test reads.
template <typename Level>
class CapturedLines {
 public:
  struct Line {
    Level level;
    std::string text;
  };

  CapturedLines() = default;
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& fragment) const { return count(fragment) > 0; }
  bool contains(const std::string& fragment, Level level) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Line& line : lines_) {
      if (line.level == level && line.text.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  // How many lines contain `fragment`.
  size_t count(const std::string& fragment) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return countLocked(fragment);
  }
  // Waits for a line containing `fragment`, written from any thread.
  bool waitFor(const std::string& fragment,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return added_.wait_for(lock, timeout, [&] { return countLocked(fragment) > 0; });
  }
  // Every line, each followed by a line feed (for failure messages).
  std::string all() const {
    std::string out;
    for (const Line& line : lines()) out += line.text + "\n";
    return out;
  }

 protected:
  void add(Level level, std::string_view text) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({level, std::string(text)});
    }
    added_.notify_all();
  }

 private:
  size_t countLocked(const std::string& fragment) const {
    size_t n = 0;
    for (const Line& line : lines_) n += line.text.find(fragment) != std::string::npos;
    return n;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<Line> lines_;
};

// Captures the SDK's log for the lifetime of the object, then restores the default sink and
// the threshold. By default it lowers the threshold so that every line is seen; a test of what
// the threshold lets through keeps it.
class LogCapture : public CapturedLines<log::Level> {
 public:
  struct KeepThreshold {};

  LogCapture() : LogCapture(KeepThreshold{}) { log::setThreshold(log::Level::Verbose); }
  explicit LogCapture(KeepThreshold) : previous_(log::threshold()) {
    log::setSink([this](log::Level level, std::string_view line) { add(level, line); });
  }
  ~LogCapture() {
    log::resetSink();
    log::setThreshold(previous_);
  }

 private:
  log::Level previous_;
};

}  // namespace platform::test
