#pragma once

#include <cstdint>

// Audio and video parameters of a live transfer. Copies carry every field.
struct RtcLiveAuidoVideoParameters {
  uint32_t fps = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t vBitrate = 0;
  int64_t vEncodeType = 0;
  uint32_t sampleRate = 0;
  uint32_t sampleSize = 0;
  uint32_t channelCount = 0;
  uint32_t aBitRate = 0;
  int64_t aEncodeType = 0;

  bool operator==(const RtcLiveAuidoVideoParameters&) const = default;
};
