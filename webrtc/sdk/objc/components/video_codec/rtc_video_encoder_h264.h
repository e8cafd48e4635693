#pragma once

#include <optional>

#include "webrtc/media/base/h264_profile_level_id.h"
#include "webrtc/sdk/objc/components/video_codec/rtc_video_encoder_libav.h"

// H.264 on libx264, with the profile and level of the codec info it was made for.
class RTCVideoEncoderH264 : public RTCVideoEncoderLibav {
 public:
  // A key frame at least every this many frames and seconds.
  static constexpr int kMaxKeyFrameInterval = 30;
  static constexpr int kMaxKeyFrameIntervalSeconds = 2;

  explicit RTCVideoEncoderH264(RTCVideoCodecInfo info, webrtc::BitrateAdjuster::Clock clock = {});
  static std::shared_ptr<RTCVideoEncoderH264> initWithCodecInfo(RTCVideoCodecInfo info);

  // Baseline at the encoder's level instead of the negotiated profile: a level below 4.0
  // cannot hold a frame larger than 1280x720 in either orientation.
  static bool usesBaselineAutoLevel(webrtc::H264::Level level, int width, int height);
  // Bytes a second the encoder may produce at a bitrate: the bitrate, times 1.5 on systems
  // whose encoders overshoot their limits (`encoderKeepsLimit` false).
  static int64_t dataRateLimitBytesPerSecond(uint32_t bitrateBps, bool encoderKeepsLimit);

 protected:
  uint32_t maxAllowedFrameRateForSettings() const override;
  void configureSession(libav::EncoderConfig& config) const override;
  int64_t maxRateBpsFor(uint32_t bitrateBps) const override;
  bool reportsQp() const override { return true; }

 private:
  std::optional<webrtc::H264::ProfileLevelId> profileLevelId_;
};
