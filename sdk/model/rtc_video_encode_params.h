#pragma once

#include <cstdint>

#include "sdk/model/rtc_video_base_params.h"

// Encoding limits of one video stream on top of its format. Bitrates are in kbps.
struct RtcVideoEncodeParams : RtcVideoBaseParams {
  // The codec type value that selects H.263; every other value selects H.264.
  static constexpr int64_t kCodecTypeH263 = 3;

  int32_t videoBitrate = 0;
  int32_t videoMinBitrate = 0;
  int64_t videoCodecType = 0;

  bool isH263() const { return videoCodecType == kCodecTypeH263; }
  bool isH264() const { return !isH263(); }

  bool operator==(const RtcVideoEncodeParams&) const = default;
};
