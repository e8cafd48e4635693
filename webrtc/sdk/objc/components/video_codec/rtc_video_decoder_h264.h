#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "webrtc/sdk/objc/components/video_codec/rtc_video_decoder_libav.h"

// Receives the SEI messages an H.264 decoder finds in what it is given, on the decoder's
// thread before the picture is decoded: one NAL unit each, from its header byte on, without
// start code. The capture-time message is not handed out. Must be thread-safe.
class RTCVideoDecoderH264Protocol {
 public:
  virtual ~RTCVideoDecoderH264Protocol() = default;
  // Only a delegate that implements it is given SEI; for any other the stream is not scanned.
  virtual bool implementsOnVideoDecoderReceivedSEI() const { return false; }
  virtual void onVideoDecoderReceivedSEI(const std::vector<uint8_t>&) {}
};

// H.264 on FFmpeg's decoder, fed access units in Annex B form. The stream's format is its
// parameter sets: a new SPS or PPS makes a new decoder session.
class RTCVideoDecoderH264 : public RTCVideoDecoderLibav {
 public:
  RTCVideoDecoderH264();

  int decode(const RTCEncodedImage& encodedImage, bool missingFrames,
             const RTCCodecSpecificInfoH264* codecSpecificInfo, int64_t renderTimeMs) override;

  // The application sets the delegate on its own thread while decode() reads it on the
  // decoder's.
  std::weak_ptr<RTCVideoDecoderH264Protocol> delegate() const {
    std::lock_guard<std::mutex> lock(delegateMutex_);
    return delegate_;
  }
  void setDelegate(std::weak_ptr<RTCVideoDecoderH264Protocol> delegate) {
    std::lock_guard<std::mutex> lock(delegateMutex_);
    delegate_ = std::move(delegate);
  }

 protected:
  FormatResult formatOf(const RTCEncodedImage& image, bool haveFormat) const override;
  void handOutSei(const std::vector<uint8_t>& data, RTCVideoDecoderH264Protocol& delegate) const;

 private:
  mutable std::mutex delegateMutex_;
  std::weak_ptr<RTCVideoDecoderH264Protocol> delegate_;
};
