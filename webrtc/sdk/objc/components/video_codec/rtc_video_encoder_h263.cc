/*
 * Fits the shared encoder to H.263 by choosing a permitted picture size and the encoder name. The
 * base class calls configureSession() when it builds a session from the settings, after filling in
 * the common values.
 */
#include "webrtc/sdk/objc/components/video_codec/rtc_video_encoder_h263.h"

#include <array>

RTCVideoEncoderH263::RTCVideoEncoderH263(RTCVideoCodecInfo info,
                                         webrtc::BitrateAdjuster::Clock clock)
    : RTCVideoEncoderLibav(std::move(info), "H263", std::move(clock)) {}

std::shared_ptr<RTCVideoEncoderH263> RTCVideoEncoderH263::initWithCodecInfo(
    RTCVideoCodecInfo info) {
  return std::make_shared<RTCVideoEncoderH263>(std::move(info));
}

std::pair<int, int> RTCVideoEncoderH263::pictureSizeFor(int width, int height) {
  static constexpr std::array<std::pair<int, int>, 5> kSourceFormats{
      {{1408, 1152}, {704, 576}, {352, 288}, {176, 144}, {128, 96}}};
  // The list runs from large to small, so the first match is the largest. Both sides must fit:
  // 640x480 gives 352x288, and 100x80, where nothing fits, gives 128x96.
  for (const auto& format : kSourceFormats)
    if (format.first <= width && format.second <= height) return format;
  return kSourceFormats.back();
}

void RTCVideoEncoderH263::configureSession(libav::EncoderConfig& config) const {
  config.encoderName = "h263";
  std::tie(config.width, config.height) = pictureSizeFor(width(), height());
  // No profile, key-frame interval or rate limit: the encoder's own choices hold.
}
