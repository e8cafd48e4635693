#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace webrtc {

// Encoders rarely produce the bitrate they are asked for. The adjuster measures what an
// encoder really produces and gives the bitrate to ask of it so that the output meets the
// target, kept between two fractions of the target.
class BitrateAdjuster {
 public:
  // Monotonic milliseconds; the steady clock unless a test gives its own.
  using Clock = std::function<int64_t()>;

  BitrateAdjuster(float minAdjustedBitratePct, float maxAdjustedBitratePct, Clock clock = {});

  void SetTargetBitrateBps(uint32_t bitrateBps);
  uint32_t GetTargetBitrateBps() const { return targetBps_; }
  // What to ask of the encoder.
  uint32_t GetAdjustedBitrateBps() const { return adjustedBps_; }
  // What the encoder produced over the last completed measurement; 0 before one.
  uint32_t GetEstimatedBitrateBps() const { return estimatedBps_; }
  // One encoded frame of this many bytes left the encoder.
  void Update(size_t frameSizeBytes);

  // A measurement covers at least this long and this many frames.
  static constexpr int64_t kMeasureIntervalMs = 1000;
  static constexpr int kMeasureFrames = 10;
  // Output this close to the target leaves the asked bitrate as it is.
  static constexpr float kTolerance = 0.1f;

 private:
  uint32_t clampToRange(double bps) const;
  void startMeasurement();

  float minPct_, maxPct_;
  Clock clock_;
  uint32_t targetBps_ = 0, adjustedBps_ = 0, estimatedBps_ = 0;
  int64_t measureStartMs_ = 0;
  uint64_t measuredBytes_ = 0;
  int measuredFrames_ = 0;
};

}  // namespace webrtc
