/*
 * Steers an encoder toward its target bitrate by measuring what it really produces. Update adds up
 * frame sizes over a window, then scales the adjusted rate by target over estimate, within a band
 * around the target. A new target restarts the window, so frames counted under the old one do not
 * distort the estimate.
 */
#include "webrtc/common_video/include/bitrate_adjuster.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace webrtc {
namespace {
int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

BitrateAdjuster::BitrateAdjuster(float minAdjustedBitratePct, float maxAdjustedBitratePct,
                                 Clock clock)
    : minPct_(minAdjustedBitratePct),
      maxPct_(maxAdjustedBitratePct),
      clock_(clock ? std::move(clock) : Clock(steadyMs)) {
  startMeasurement();
}

void BitrateAdjuster::SetTargetBitrateBps(uint32_t bitrateBps) {
  // Repeating the current target keeps the running window and the adjustment reached so far.
  if (bitrateBps == targetBps_) return;
  // A new target starts from the assumption that the encoder overshoots as far as allowed.
  targetBps_ = bitrateBps;
  adjustedBps_ = clampToRange(double(bitrateBps) * maxPct_);
  startMeasurement();
}

void BitrateAdjuster::Update(size_t frameSizeBytes) {
  measuredBytes_ += frameSizeBytes;
  ++measuredFrames_;
  const int64_t elapsedMs = clock_() - measureStartMs_;
  // Both limits must be met, so at a low frame rate the window outlasts the interval.
  if (elapsedMs < kMeasureIntervalMs || measuredFrames_ < kMeasureFrames) return;
  // Bytes times 8 bits times 1000 ms per second: 25000 bytes in 1000 ms give 200000 bit/s. The cap
  // keeps the conversion to 32 bits in range.
  estimatedBps_ = uint32_t(
      std::min<double>(double(measuredBytes_) * 8000.0 / double(elapsedMs), double(UINT32_MAX)));
  startMeasurement();
  // An estimate of 0 would be a divisor below.
  if (targetBps_ == 0 || estimatedBps_ == 0) return;
  const double error = double(estimatedBps_) - double(targetBps_);
  if (std::fabs(error) <= kTolerance * double(targetBps_)) return;
  // Ask for less by the share the output overshoots the target (or more if it falls short).
  adjustedBps_ = clampToRange(double(adjustedBps_) * double(targetBps_) / double(estimatedBps_));
}

uint32_t BitrateAdjuster::clampToRange(double bps) const {
  const double low = double(targetBps_) * minPct_, high = double(targetBps_) * maxPct_;
  return uint32_t(std::llround(std::clamp(bps, low, high)));
}

void BitrateAdjuster::startMeasurement() {
  measureStartMs_ = clock_();
  measuredBytes_ = 0;
  measuredFrames_ = 0;
}

}  // namespace webrtc
