/*
 * Turns the negotiated profile and level into libx264 settings, a frame rate cap and a rate limit.
 * The base class asks for the cap when encoding starts and for the rest when it builds a session.
 * Without a parsed profile and level there is no cap, and the encoder's own profile and level
 * stay.
 */
#include "webrtc/sdk/objc/components/video_codec/rtc_video_encoder_h264.h"

#include <algorithm>

using webrtc::H264::Level;
using webrtc::H264::Profile;

namespace {
// The constrained profiles share the name of their full profile, as libx264 has no separate names
// for them.
const char* libx264Profile(Profile profile) {
  switch (profile) {
    case webrtc::H264::kProfileConstrainedBaseline:
    case webrtc::H264::kProfileBaseline:
      return "baseline";
    case webrtc::H264::kProfileMain:
      return "main";
    case webrtc::H264::kProfileConstrainedHigh:
    case webrtc::H264::kProfileHigh:
      return "high";
  }
  return "baseline";
}
}  // namespace

RTCVideoEncoderH264::RTCVideoEncoderH264(RTCVideoCodecInfo info,
                                         webrtc::BitrateAdjuster::Clock clock)
    : RTCVideoEncoderLibav(std::move(info), "H264", std::move(clock)),
      profileLevelId_(webrtc::H264::ParseSdpProfileLevelId(codecInfo().parameters)) {}

std::shared_ptr<RTCVideoEncoderH264> RTCVideoEncoderH264::initWithCodecInfo(
    RTCVideoCodecInfo info) {
  return std::make_shared<RTCVideoEncoderH264>(std::move(info));
}

bool RTCVideoEncoderH264::usesBaselineAutoLevel(Level level, int width, int height) {
  // Levels are numbered as ten times their value, so 31 is level 3.1. At that level 1920x1080 and
  // 1080x1920 give true, 1280x720 and 720x1280 false.
  const bool belowLevel4 = int(level) <= 39;
  const bool large = (width >= 1280 && height > 720) || (width > 720 && height >= 1280);
  return belowLevel4 && large;
}

int64_t RTCVideoEncoderH264::dataRateLimitBytesPerSecond(uint32_t bitrateBps,
                                                         bool encoderKeepsLimit) {
  const float factor = encoderKeepsLimit ? 1.0f : 1.5f;
  // The factor 0.125 turns bits into bytes: 1,000,000 bit/s gives 125,000, or 187,500 with the 1.5
  // allowance.
  return int64_t(float(bitrateBps) * factor * 0.125f);
}

uint32_t RTCVideoEncoderH264::maxAllowedFrameRateForSettings() const {
  // Zero means no cap to the base class, and the size check also prevents a division by zero.
  if (!profileLevelId_ || width() <= 0 || height() <= 0) return 0;
  const int64_t pixels = int64_t(width()) * height();
  // The division rounds down. A level that allows 27,648,000 samples a second gives 30 at
  // 1280x720.
  return uint32_t(webrtc::H264::MaxSampleRatePerSecond(profileLevelId_->level) / pixels);
}

void RTCVideoEncoderH264::configureSession(libav::EncoderConfig& config) const {
  config.encoderName = "libx264";
  // Up to 15 frames a second the two seconds decide, above that the 30 frames: 10 gives 20, 25
  // gives 30.
  config.keyFrameInterval =
      std::min(kMaxKeyFrameInterval, config.frameRate * kMaxKeyFrameIntervalSeconds);
  if (!profileLevelId_) return;
  if (usesBaselineAutoLevel(profileLevelId_->level, config.width, config.height)) {
    config.profile = "baseline";
    config.level = 0;
  } else {
    config.profile = libx264Profile(profileLevelId_->profile);
    // Level 1b does not follow the times-ten numbering; libx264 knows it as 9.
    config.level =
        profileLevelId_->level == webrtc::H264::kLevel1_b ? 9 : int(profileLevelId_->level);
  }
}

int64_t RTCVideoEncoderH264::maxRateBpsFor(uint32_t bitrateBps) const {
  // libx264 holds its rate limit, so the limit is the bitrate itself.
  return dataRateLimitBytesPerSecond(bitrateBps, true) * 8;
}
