#pragma once

#include "webrtc/sdk/objc/components/video_codec/rtc_video_encoder_libav.h"

// H.263 on FFmpeg's encoder. The pictures are of the largest H.263 source format that fits in
// the started size (the format allows no others); frames of another size are scaled to it.
class RTCVideoEncoderH263 : public RTCVideoEncoderLibav {
 public:
  static constexpr uint32_t kMaxAllowedFrameRate = 25;

  explicit RTCVideoEncoderH263(RTCVideoCodecInfo info, webrtc::BitrateAdjuster::Clock clock = {});
  static std::shared_ptr<RTCVideoEncoderH263> initWithCodecInfo(RTCVideoCodecInfo info);

  // The H.263 source format for a size: the largest that fits, sub-QCIF when none does.
  static std::pair<int, int> pictureSizeFor(int width, int height);

 protected:
  uint32_t maxAllowedFrameRateForSettings() const override { return kMaxAllowedFrameRate; }
  void configureSession(libav::EncoderConfig& config) const override;
  int64_t maxRateBpsFor(uint32_t) const override { return 0; }
  bool reportsQp() const override { return false; }
};
