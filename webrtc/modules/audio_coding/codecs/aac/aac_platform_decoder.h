#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "webrtc/common_video/libav_handles.h"

namespace webrtc {

// The decoder behind AudioDecoderAac: FFmpeg's native AAC decoder set up for AAC low
// complexity at the configured rate and channel count, fed the raw frame after the ADTS
// header, its planar float output written as interleaved 16-bit samples.
class AacPlatformDecoder {
 public:
  static constexpr int kFramesPerPacket = 1024;

  // None, after a log line, when the decoder cannot be set up.
  static std::unique_ptr<AacPlatformDecoder> create(int sampleRateHz, int channels);

  // Writes kFramesPerPacket × channels samples to `out` and returns kFramesPerPacket; -1 for a
  // payload that does not decode. `out` must hold kFramesPerPacket × channels samples.
  int decode(const uint8_t* payload, size_t size, int16_t* out);

 private:
  AacPlatformDecoder(int channels, libav::ContextPtr context, libav::FramePtr frame,
                     libav::PacketPtr packet);

  int channels_;
  libav::ContextPtr context_;
  libav::FramePtr frame_;
  libav::PacketPtr packet_;
};

}  // namespace webrtc
