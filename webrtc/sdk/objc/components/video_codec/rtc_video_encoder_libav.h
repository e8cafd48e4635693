#pragma once

#include <memory>
#include <optional>
#include <string>

#include "webrtc/common_video/include/bitrate_adjuster.h"
#include "webrtc/sdk/objc/components/video_codec/libav_video_session.h"
#include "webrtc/sdk/objc/components/video_codec/rtc_video_codec.h"

// The steps this engine's video encoders share: settings and their limits, the bitrate
// adjuster, key frames on request and the hand-over of each encoded picture. A libavcodec
// encoder session takes the place of a platform compression session; each codec says how the
// session is set up and which frame rate it allows.
class RTCVideoEncoderLibav : public RTCVideoEncoder {
 public:
  void setCallback(RTCVideoEncoderCallback callback) override;
  int startEncodeWithSettings(const RTCVideoEncoderSettings& settings, int numberOfCores) override;
  int encode(const RTCVideoFrame& frame, const RTCCodecSpecificInfoH264* codecSpecificInfo,
             const std::vector<RTCFrameType>& frameTypes) override;
  int setBitrate(uint32_t bitrateKbit, uint32_t framerate) override;
  int releaseEncoder() override;
  std::optional<RTCVideoEncoderQpThresholds> scalingSettings() const override;
  std::string implementationName() const override;

  const RTCVideoCodecInfo& codecInfo() const { return codecInfo_; }
  uint32_t targetBitrateBps() const { return targetBitrateBps_; }
  uint32_t encoderBitrateBps() const { return encoderBitrateBps_; }
  uint32_t encoderFrameRate() const { return encoderFrameRate_; }
  uint32_t maxAllowedFrameRate() const { return maxAllowedFrameRate_; }
  // The open session's configuration; none before a start or after a release.
  std::optional<libav::EncoderConfig> sessionConfig() const;

 protected:
  // `codecLabel` names the codec in log lines ("H264", "H263").
  RTCVideoEncoderLibav(RTCVideoCodecInfo info, std::string codecLabel,
                       webrtc::BitrateAdjuster::Clock clock);

  int width() const { return width_; }
  int height() const { return height_; }
  // The highest frame rate the codec allows at the started size; 0: no limit.
  virtual uint32_t maxAllowedFrameRateForSettings() const = 0;
  // The encoder, picture size, profile, key-frame interval and rate limit of a new session.
  virtual void configureSession(libav::EncoderConfig& config) const = 0;
  // The data-rate limit that goes with a bitrate, in bits a second; 0 for none.
  virtual int64_t maxRateBpsFor(uint32_t bitrateBps) const = 0;
  // Whether the encoded images carry the quantiser the encoder used.
  virtual bool reportsQp() const = 0;

 private:
  int resetCompressionSession();
  void destroyCompressionSession();
  void setBitrateBps(uint32_t bitrateBps, uint32_t frameRate);
  void setEncoderBitrateBps(uint32_t bitrateBps, uint32_t frameRate);
  void frameWasEncoded(const libav::EncodedPicture& picture, RTCCodecSpecificInfoH264 info,
                       const RTCVideoFrame& frame);
  void warnAboveMaxFrameRate(const char* setting, uint32_t frameRate) const;

  RTCVideoCodecInfo codecInfo_;
  std::string codecLabel_;
  webrtc::BitrateAdjuster bitrateAdjuster_;
  uint32_t targetBitrateBps_ = 0;
  uint32_t encoderBitrateBps_ = 0;
  uint32_t encoderFrameRate_ = 0;
  uint32_t maxAllowedFrameRate_ = 0;
  uint64_t packetizationMode_ = 0;
  RTCVideoEncoderCallback callback_;
  int width_ = 0, height_ = 0;
  int threads_ = 1;
  std::unique_ptr<libav::EncoderSession> compressionSession_;
  RTCVideoCodecMode mode_ = RTCVideoCodecMode::RealtimeVideo;
};
