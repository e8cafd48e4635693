#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "native/core_log.h"

namespace sdptest {

// Captures the core's log lines for one test and restores the threshold afterwards.
class LogCapture {
 public:
  explicit LogCapture(int32_t threshold = 1) : saved_(coreLogThreshold()) {
    setCoreLogThreshold(threshold);
    setCoreLogSink([this](int32_t level, std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({level, std::string(line)});
    });
  }
  ~LogCapture() {
    setCoreLogSink({});
    setCoreLogThreshold(saved_);
  }

  struct Line {
    int32_t level;
    std::string text;
  };

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  // The message part of the lines, after " [qrtc]: ".
  bool has(const std::string& fragment, int32_t level = 0) const {
    for (const auto& l : lines())
      if (l.text.find(fragment) != std::string::npos && (level == 0 || l.level == level))
        return true;
    return false;
  }

  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l.text + "\n";
    return out;
  }

 private:
  int32_t saved_;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace sdptest
