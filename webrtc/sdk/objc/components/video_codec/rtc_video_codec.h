#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/rtc_media_stream_track.h"

// The engine's video codec results.
inline constexpr int kRTCVideoCodecOk = 0;
inline constexpr int kRTCVideoCodecNoOutput = 1;
inline constexpr int kRTCVideoCodecError = -1;
inline constexpr int kRTCVideoCodecUninitialized = -7;

inline constexpr const char* kRTCVideoCodecH264Name = "H264";
inline constexpr const char* kRTCVideoCodecH263Name = "H263";
// What this engine's encoders and decoders say they are built on.
inline constexpr const char* kRTCVideoCodecImplementationName = "libavcodec";

// A codec as a factory offers it: its payload name and format parameters.
struct RTCVideoCodecInfo {
  std::string name;
  std::map<std::string, std::string> parameters;
  bool operator==(const RTCVideoCodecInfo&) const = default;
};

enum class RTCVideoCodecMode : uint64_t { RealtimeVideo = 0, Screensharing = 1 };

// What an encoder is started with; bitrates in kbit/s.
struct RTCVideoEncoderSettings {
  std::string name;
  int width = 0;
  int height = 0;
  uint32_t startBitrate = 0;
  uint32_t maxBitrate = 0;
  uint32_t minBitrate = 0;
  uint32_t maxFramerate = 0;
  uint32_t qpMax = 0;
  RTCVideoCodecMode mode = RTCVideoCodecMode::RealtimeVideo;
};

enum class RTCFrameType : int32_t { EmptyFrame = 0, VideoFrameKey = 3, VideoFrameDelta = 4 };
enum class RTCVideoContentType : int32_t { Unspecified = 0, Screenshare = 1 };

// One encoded picture.
struct RTCEncodedImage {
  std::shared_ptr<const std::vector<uint8_t>> buffer;
  int encodedWidth = 0;
  int encodedHeight = 0;
  uint32_t timeStamp = 0;  // RTP, 90 kHz
  int64_t captureTimeMs = 0;
  RTCFrameType frameType = RTCFrameType::VideoFrameDelta;
  RTCVideoRotation rotation = RTCVideoRotation::Rotation0;
  RTCVideoContentType contentType = RTCVideoContentType::Unspecified;
  int flags = 255;  // timing flags; 255: no timing
  std::optional<int> qp;
};

// The codec-specific information that travels with every encoded frame of this engine's
// encoders, whatever their codec.
struct RTCCodecSpecificInfoH264 {
  uint64_t packetizationMode = 0;  // 0: non-interleaved
};

struct RTCVideoEncoderQpThresholds {
  int low = 0;
  int high = 0;
};

// Receives each encoded picture; answers whether it took it.
using RTCVideoEncoderCallback =
    std::function<bool(const RTCEncodedImage&, const RTCCodecSpecificInfoH264&)>;
using RTCVideoDecoderCallback = std::function<void(const RTCVideoFrame&)>;

// Called from one thread at a time (the stream's encoder thread); the callback runs on it.
class RTCVideoEncoder {
 public:
  virtual ~RTCVideoEncoder() = default;
  virtual void setCallback(RTCVideoEncoderCallback callback) = 0;
  virtual int startEncodeWithSettings(const RTCVideoEncoderSettings& settings,
                                      int numberOfCores) = 0;
  // `frameTypes` holds RTCFrameType::VideoFrameKey when a key frame is asked for.
  virtual int encode(const RTCVideoFrame& frame, const RTCCodecSpecificInfoH264* codecSpecificInfo,
                     const std::vector<RTCFrameType>& frameTypes) = 0;
  virtual int setBitrate(uint32_t bitrateKbit, uint32_t framerate) = 0;
  virtual int releaseEncoder() = 0;
  virtual std::optional<RTCVideoEncoderQpThresholds> scalingSettings() const = 0;
  virtual std::string implementationName() const = 0;
};

// Called from one thread at a time (the stream's decoder thread); the callback runs on it.
class RTCVideoDecoder {
 public:
  virtual ~RTCVideoDecoder() = default;
  virtual void setCallback(RTCVideoDecoderCallback callback) = 0;
  virtual int startDecodeWithNumberOfCores(int numberOfCores) = 0;
  virtual int decode(const RTCEncodedImage& encodedImage, bool missingFrames,
                     const RTCCodecSpecificInfoH264* codecSpecificInfo, int64_t renderTimeMs) = 0;
  virtual int releaseDecoder() = 0;
  virtual std::string implementationName() const = 0;
};

class RTCVideoEncoderFactory {
 public:
  virtual ~RTCVideoEncoderFactory() = default;
  virtual std::vector<RTCVideoCodecInfo> supportedCodecs() const = 0;
  virtual std::shared_ptr<RTCVideoEncoder> createEncoder(const RTCVideoCodecInfo& info) = 0;
};

class RTCVideoDecoderFactory {
 public:
  virtual ~RTCVideoDecoderFactory() = default;
  virtual std::vector<RTCVideoCodecInfo> supportedCodecs() const = 0;
  virtual std::shared_ptr<RTCVideoDecoder> createDecoder(const RTCVideoCodecInfo& info) = 0;
};
