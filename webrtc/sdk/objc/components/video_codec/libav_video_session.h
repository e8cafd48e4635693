#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/webrtc/rtc_video_frame_buffer.h"
#include "webrtc/common_video/libav_handles.h"

namespace libav {

// The text of a libavcodec error code.
std::string errorText(int code);

// What an encoder session is opened with.
struct EncoderConfig {
  std::string encoderName;  // "libx264" or "h263"
  int width = 0;            // of the pictures encoded; frames of other sizes are scaled
  int height = 0;
  int bitrateBps = 0;
  int frameRate = 0;
  int keyFrameInterval = 0;  // frames; 0: the encoder's choice
  std::string profile;       // libx264 only; empty: the encoder's choice
  int level = 0;             // libx264 only; 0: the encoder's choice
  int64_t maxRateBps = 0;    // 0: no limit; otherwise over one second
  int threads = 1;
};

struct EncodedPicture {
  std::vector<uint8_t> data;
  bool keyFrame = false;
  int qp = -1;  // -1: the encoder did not say
};

// One opened encoder, in place of a platform compression session: NV12 frames in, encoded
// pictures out, on the caller's thread.
class EncoderSession {
 public:
  // None when the encoder is missing or refuses the configuration; `error` then says why.
  static std::unique_ptr<EncoderSession> open(const EncoderConfig& config, std::string* error);
  ~EncoderSession();

  const EncoderConfig& config() const { return config_; }
  // Takes effect from the next picture. False when the encoder cannot change its rate while
  // open; the caller then opens a new session.
  bool setRate(int bitrateBps, int64_t maxRateBps, int frameRate);
  // 0 or a libavcodec error code; what came out (none or one picture) is in `out`.
  int encode(const RtcPixelBuffer& frame, int64_t ptsMs, bool keyFrame,
             std::vector<EncodedPicture>& out);

 private:
  EncoderSession(EncoderConfig config, ContextPtr context, FramePtr picture, PacketPtr packet);
  bool fill(const RtcPixelBuffer& frame);

  EncoderConfig config_;
  ContextPtr context_;
  FramePtr picture_;
  PacketPtr packet_;
  std::vector<uint8_t> scratch_;  // I420 of a frame that must be scaled
  int64_t lastPts_ = INT64_MIN;
};

// One opened decoder: encoded pictures in, NV12 frames out, on the caller's thread.
class DecoderSession {
 public:
  static std::unique_ptr<DecoderSession> open(const std::string& decoderName, std::string* error);
  ~DecoderSession();

  // `sendStatus` is 0 or the error that refused the input; `receiveStatus` 0 or the error met
  // while taking pictures out. Decoded pictures are appended to `out`.
  void decode(const uint8_t* data, size_t size, int* sendStatus, int* receiveStatus,
              std::vector<std::shared_ptr<RtcPixelBuffer>>& out);

 private:
  DecoderSession(ContextPtr context, FramePtr picture, PacketPtr packet);

  ContextPtr context_;
  FramePtr picture_;
  PacketPtr packet_;
};

// Copies a decoded 4:2:0 picture into a new NV12 buffer; none for another layout.
std::shared_ptr<RtcPixelBuffer> toNV12(const AVFrame& picture);

}  // namespace libav
