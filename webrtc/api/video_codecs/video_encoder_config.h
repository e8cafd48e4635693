#pragma once

#include "webrtc/api/video_codecs/video_codec.h"

namespace webrtc {

// Carries a codec's settings from the media channel to the encoder configuration, shared by
// both (std::shared_ptr keeps the count). The fill operations of the base class do nothing.
class EncoderSpecificSettings {
 public:
  virtual ~EncoderSpecificSettings() = default;
  // Fills the settings member of `codec` that its type selects (VP8, VP9, H.264, H.265);
  // other types get nothing.
  void FillEncoderSpecificSettings(VideoCodec* codec) const;

  virtual void FillVideoCodecVp8(VideoCodecVP8*) const {}
  virtual void FillVideoCodecVp9(VideoCodecVP9*) const {}
  virtual void FillVideoCodecH264(VideoCodecH264*) const {}
  virtual void FillVideoCodecH265(VideoCodecH265*) const {}
};

class H264EncoderSpecificSettings : public EncoderSpecificSettings {
 public:
  explicit H264EncoderSpecificSettings(const VideoCodecH264& settings) : settings_(settings) {}
  void FillVideoCodecH264(VideoCodecH264* settings) const override { *settings = settings_; }

 private:
  VideoCodecH264 settings_;
};

class H265EncoderSpecificSettings : public EncoderSpecificSettings {
 public:
  explicit H265EncoderSpecificSettings(const VideoCodecH265& settings) : settings_(settings) {}
  void FillVideoCodecH265(VideoCodecH265* settings) const override { *settings = settings_; }

 private:
  VideoCodecH265 settings_;
};

}  // namespace webrtc
