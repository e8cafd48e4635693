#pragma once

#include "webrtc/sdk/objc/components/video_codec/rtc_video_decoder_libav.h"

// H.264 on FFmpeg's decoder, fed access units in Annex B form. The stream's format is its
// parameter sets: a new SPS or PPS makes a new decoder session.
class RTCVideoDecoderH264 : public RTCVideoDecoderLibav {
 public:
  RTCVideoDecoderH264();

 protected:
  FormatResult formatOf(const RTCEncodedImage& image, bool haveFormat) const override;
};
