#include "common/rtc_network_quality.h"

#include <algorithm>
#include <limits>

namespace {

// Per-mille ratios are computed in 64 bits and clamped: counters from the engine may run past
// the 32-bit range, and a lost count above the sent count must not wrap into a small value.
uint16_t clampedPerMille(int64_t perMille) {
  return static_cast<uint16_t>(
      std::clamp<int64_t>(perMille, 0, std::numeric_limits<uint16_t>::max()));
}

}  // namespace

uint16_t RTCLossPerMille(int64_t lost, int64_t packets) {
  return packets > 0 ? clampedPerMille(lost * 1000 / packets) : 0;
}

int32_t RTCNetworkQualityLevel(int32_t lossPercent, int32_t rttMs, int32_t jitterMs) {
  // 64-bit terms keep the score monotonic where the 32-bit products would overflow.
  const int64_t score = int64_t{lossPercent} * 600000 / 35000 + int64_t{rttMs} * 200000 / 1500000 +
                        int64_t{jitterMs} * 200000 / 400000;
  if (score < 0) return 0;
  if (score < 170) return 1;
  if (score < 360) return 2;
  if (score < 590) return 3;
  if (score < 1000) return 4;
  return 5;
}

uint16_t RTCSendLossSequence::next(int64_t packetsSent, int64_t packetsLost) {
  int64_t loss = 0;
  if (packetsSent != 0) {
    if (packetOldSend_ != 0) {
      const int64_t sentDelta = packetsSent - packetOldSend_;
      // A counter that fell (a restarted sender, a recovered loss) counts as no new loss.
      const int64_t lostDelta = std::max<int64_t>(packetsLost - packetLostOldSend_, 0);
      if (sentDelta >= 1) loss = (lostDelta * 1000 / sentDelta) >> 1;
    } else {
      loss = std::max<int64_t>(packetsLost, 0) * 1000 / packetsSent;
    }
  }
  packetOldSend_ = packetsSent;
  packetLostOldSend_ = packetsLost;
  return clampedPerMille(loss);
}
