#pragma once

#include <cstdint>

#include "webrtc/api/video/video_codec_type.h"

namespace webrtc {

enum class H265PacketizationMode : int32_t {
  NonInterleaved = 0,
  SingleNalUnit = 1,
};

struct VideoCodecVP8 {
  bool frameDroppingOn;
  int32_t keyFrameInterval;
  uint8_t numberOfTemporalLayers;
};

struct VideoCodecVP9 {
  bool frameDroppingOn;
  int32_t keyFrameInterval;
  uint8_t numberOfTemporalLayers;
};

struct VideoCodecH264 {
  bool frameDroppingOn;
  int32_t keyFrameInterval;
  uint8_t numberOfTemporalLayers;
};

// Same shape as the H.264 settings.
struct VideoCodecH263 {
  bool frameDroppingOn;
  int32_t keyFrameInterval;
  uint8_t numberOfTemporalLayers;
};

// The parameter-set pointers do not own their bytes.
struct VideoCodecH265 {
  bool frameDroppingOn;
  int32_t keyFrameInterval;  // frames
  const uint8_t* vpsData;
  uint64_t vpsLen;
  const uint8_t* spsData;
  uint64_t spsLen;
  const uint8_t* ppsData;
  uint64_t ppsLen;
};

// The VPS bytes are not compared, only their length: a re-sent VPS alone must not make the
// encoder be re-created.
bool operator==(const VideoCodecH265& a, const VideoCodecH265& b);
inline bool operator!=(const VideoCodecH265& a, const VideoCodecH265& b) { return !(a == b); }

VideoCodecH265 GetDefaultH265Settings();
// Frame dropping on, a key frame every 3000 frames, one temporal layer.
VideoCodecH264 GetDefaultH264Settings();

bool operator==(const VideoCodecVP8& a, const VideoCodecVP8& b);
bool operator==(const VideoCodecVP9& a, const VideoCodecVP9& b);
bool operator==(const VideoCodecH264& a, const VideoCodecH264& b);

// The settings of one codec; which member holds them is the record's codec type.
union VideoCodecUnion {
  VideoCodecVP8 VP8;
  VideoCodecVP9 VP9;
  VideoCodecH264 H264;
  VideoCodecH263 H263;
  VideoCodecH265 H265;
};

enum class VideoCodecMode : int32_t { kRealtimeVideo = 0, kScreensharing = 1 };

struct SimulcastStream {
  uint16_t width;
  uint16_t height;
  uint8_t numberOfTemporalLayers;
};

// The engine's codec record: what an encoder or decoder is set up with. Zero-filled on
// construction, so a new record is of the generic type with no codec settings.
struct VideoCodec {
  static constexpr int kMaxSimulcastStreams = 3;

  VideoCodec();

  VideoCodecType codecType;
  uint16_t width;
  uint16_t height;
  uint32_t startBitrate;  // kbit/s
  uint32_t maxBitrate;
  uint32_t minBitrate;
  uint32_t maxFramerate;
  uint32_t qpMax;
  uint8_t numberOfSimulcastStreams;
  SimulcastStream simulcastStream[kMaxSimulcastStreams];
  VideoCodecMode mode;

  VideoCodecVP8* VP8() { return &codecSpecific.VP8; }
  const VideoCodecVP8& VP8() const { return codecSpecific.VP8; }
  VideoCodecVP9* VP9() { return &codecSpecific.VP9; }
  const VideoCodecVP9& VP9() const { return codecSpecific.VP9; }
  VideoCodecH264* H264() { return &codecSpecific.H264; }
  const VideoCodecH264& H264() const { return codecSpecific.H264; }
  VideoCodecH263* H263() { return &codecSpecific.H263; }
  const VideoCodecH263& H263() const { return codecSpecific.H263; }
  VideoCodecH265* H265() { return &codecSpecific.H265; }
  const VideoCodecH265& H265() const { return codecSpecific.H265; }

  VideoCodecUnion codecSpecific;
};

}  // namespace webrtc
