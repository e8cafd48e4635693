#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/log.h"

namespace platform::testing {

// Collects log lines for the lifetime of the object, then restores the default sink. By
// default it lowers the threshold so that every line is seen; a test of what the default
// threshold lets through keeps it.
class LogCapture {
 public:
  struct KeepThreshold {};

  LogCapture() : LogCapture(KeepThreshold{}) { log::setThreshold(log::Level::Verbose); }
  explicit LogCapture(KeepThreshold) : previous_(log::threshold()) {
    log::setSink([this](log::Level level, std::string_view line) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({level, std::string(line)});
      }
      added_.notify_all();
    });
  }
  ~LogCapture() {
    log::resetSink();
    log::setThreshold(previous_);
  }

  struct Line {
    log::Level level;
    std::string text;
  };
  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& fragment) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return containsLocked(fragment);
  }
  // Waits for a line containing `fragment`, written from any thread.
  bool waitFor(const std::string& fragment,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return added_.wait_for(lock, timeout, [&] { return containsLocked(fragment); });
  }

 private:
  bool containsLocked(const std::string& fragment) const {
    for (const auto& line : lines_) {
      if (line.text.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<Line> lines_;
  log::Level previous_;
};

}  // namespace platform::testing
