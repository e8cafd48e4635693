#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/log/log.h"

namespace platform::testing {

// Collects log lines for the lifetime of the object, then restores the default sink.
class LogCapture {
 public:
  LogCapture() {
    previous_ = log::threshold();
    log::setThreshold(log::Level::Verbose);
    log::setSink([this](log::Level level, std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({level, std::string(line)});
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
    for (const auto& line : lines()) {
      if (line.text.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  log::Level previous_;
};

}  // namespace platform::testing
