#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/sdk/objc/components/video_codec/libav_video_session.h"
#include "webrtc/sdk/objc/components/video_codec/rtc_video_codec.h"

// The steps this engine's video decoders share: a decoder session made for the stream's video
// format and made anew when the format changes, a failure met while taking pictures out failing
// the next decode once, and decoded NV12 frames to the callback. A libavcodec decoder session
// takes the place of a platform decompression session.
class RTCVideoDecoderLibav : public RTCVideoDecoder {
 public:
  void setCallback(RTCVideoDecoderCallback callback) override;
  int startDecodeWithNumberOfCores(int numberOfCores) override;
  int decode(const RTCEncodedImage& encodedImage, bool missingFrames,
             const RTCCodecSpecificInfoH264* codecSpecificInfo, int64_t renderTimeMs) override;
  int releaseDecoder() override;
  std::string implementationName() const override;

  // How many decoder sessions were made so far (each format change makes one).
  int sessionsCreated() const { return sessionsCreated_; }

  // The presentation time of a decoded frame, from its 90 kHz RTP timestamp.
  static int64_t timeStampNsFromRtp(uint32_t rtpTimestamp);

 protected:
  explicit RTCVideoDecoderLibav(std::string decoderName);

  // What an encoded picture says of the stream's format: a format (compared with the current
  // one byte for byte), nothing new, or a failure with its log line.
  struct FormatResult {
    enum Kind { Format, Unchanged, Failure } kind = Unchanged;
    std::vector<uint8_t> format;
    std::string error;
  };
  virtual FormatResult formatOf(const RTCEncodedImage& image, bool haveFormat) const = 0;
  // Whether a decoded picture goes to the callback.
  virtual bool shouldDeliver() { return true; }

 private:
  int resetDecompressionSession();
  void destroyDecompressionSession();
  void setError(int error);
  void deliver(const std::vector<std::shared_ptr<RtcPixelBuffer>>& pictures, uint32_t rtpTimestamp);

  std::string decoderName_;
  std::optional<std::vector<uint8_t>> videoFormat_;
  std::unique_ptr<libav::DecoderSession> decompressionSession_;
  RTCVideoDecoderCallback callback_;
  int32_t error_ = 0;
  int sessionsCreated_ = 0;
};
