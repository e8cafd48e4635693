#pragma once

#include <cstdint>

#include "native/core_log.h"
#include "tests/support/log_capture.h"

namespace platform::test {

// Captures the native core's log at `threshold` for the lifetime of the object, then gives the
// log back to standard output at its previous threshold.
class CoreLogCapture : public CapturedLines<int32_t> {
 public:
  explicit CoreLogCapture(int32_t threshold = kCoreLogSdp) : previous_(coreLogThreshold()) {
    setCoreLogThreshold(threshold);
    setCoreLogSink([this](int32_t level, std::string_view line) { add(level, line); });
  }
  ~CoreLogCapture() {
    setCoreLogSink({});
    setCoreLogThreshold(previous_);
  }

 private:
  int32_t previous_;
};

}  // namespace platform::test
