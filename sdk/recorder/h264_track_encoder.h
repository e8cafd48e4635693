#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sdk/capture/frame_scaler.h"
#include "sdk/recorder/track_encoder.h"

namespace recorder {

struct VideoOutputSettings {
  int width = 0;
  int height = 0;
  int64_t averageBitRate = 0;  // bits per second
  int expectedFrameRate = 0;
};

// H.264 Baseline through libx264. Frames of another size are cropped to the output's aspect
// ratio about their centre and scaled to fill it.
class H264TrackEncoder {
 public:
  // None, with a reason, for a size that is not positive or an encoder that does not open.
  static std::unique_ptr<H264TrackEncoder> create(const VideoOutputSettings& settings,
                                                  bool globalHeader, std::string* error);

  const AVCodecContext& codecContext() const { return *encoder_; }
  AVRational timeBase() const { return encoder_->time_base; }
  // An image that is not a whole NV12 picture, or a time not after the previous frame's, is
  // skipped (true). False on an encoder or sink error.
  bool encode(const RtcPixelBuffer& image, int64_t presentationUs, const PacketSink& sink,
              std::string* error);
  bool flush(const PacketSink& sink, std::string* error);

 private:
  H264TrackEncoder(CodecContextPtr encoder, FramePtr frame, PacketPtr packet);
  std::shared_ptr<RtcPixelBuffer> fitToOutput(const RtcPixelBuffer& image);
  bool sendPacketsTo(const PacketSink& sink, const AVFrame* frame, std::string* error);

  CodecContextPtr encoder_;
  FramePtr frame_;
  PacketPtr packet_;
  capture::FrameScaler scaler_;
  std::optional<int64_t> lastPts_;
};

}  // namespace recorder
