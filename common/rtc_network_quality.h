#pragma once

#include <cstdint>

#include "common/rtc_quality_broadcast.h"

// The network-quality grade of a loss (percent), round-trip time (ms) and jitter (ms): 1 is the
// best network, 5 the worst, 0 stands for a negative score. Each term is weighed on its own so
// that 35 % loss, 1500 ms round trip and 400 ms jitter add about 600, 200 and 200 points.
int32_t RTCNetworkQualityLevel(int32_t lossPercent, int32_t rttMs, int32_t jitterMs);

// Lost packets per mille of those received, 0 without packets, held to the 16-bit range the
// reports carry.
uint16_t RTCLossPerMille(int64_t lost, int64_t packets);

// The video send loss that the quality report carries, from the publisher's cumulative packet
// counters: the plain per-mille ratio on the first report, half the per-mille ratio of the
// interval since the previous report afterwards.
class RTCSendLossSequence {
 public:
  uint16_t next(int64_t packetsSent, int64_t packetsLost);

 private:
  int64_t packetOldSend_ = 0;
  int64_t packetLostOldSend_ = 0;
};
