#pragma once

#include <atomic>

#include "webrtc/sdk/objc/components/video_codec/rtc_video_decoder_libav.h"

// H.263 on FFmpeg's decoder. The first two pictures decoded after any H.263 decoder of the
// process is made or destroyed are not shown: the count is shared by all of them.
class RTCVideoDecoderH263 : public RTCVideoDecoderLibav {
 public:
  static constexpr int kFramesToDropAtStart = 2;

  RTCVideoDecoderH263();
  ~RTCVideoDecoderH263() override;

  // The decoded pictures still to be dropped, process-wide.
  static int framesToDrop();

 protected:
  FormatResult formatOf(const RTCEncodedImage& image, bool haveFormat) const override;
  bool shouldDeliver() override;
};
