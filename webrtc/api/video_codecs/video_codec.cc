/*
 * Compares codec settings, zero-fills new codec records and supplies the default H.264 and H.265
 * settings. The comparisons go field by field, since padding bytes inside the structs may differ
 * between equal settings.
 */
#include "webrtc/api/video_codecs/video_codec.h"

#include <cstring>

namespace webrtc {
namespace {

// Both buffers must hold `length` bytes. A length of 0 counts as equal without looking at the
// pointers, which may then be null.
bool sameBytes(const uint8_t* a, const uint8_t* b, uint64_t length) {
  return length == 0 || std::memcmp(a, b, length) == 0;
}

}  // namespace

// The lengths are compared ahead of the bytes, so one length is valid for both buffers when
// sameBytes runs.
bool operator==(const VideoCodecH265& a, const VideoCodecH265& b) {
  return a.frameDroppingOn == b.frameDroppingOn && a.keyFrameInterval == b.keyFrameInterval &&
         a.vpsLen == b.vpsLen && a.spsLen == b.spsLen && a.ppsLen == b.ppsLen &&
         sameBytes(a.spsData, b.spsData, a.spsLen) && sameBytes(a.ppsData, b.ppsData, a.ppsLen);
}

bool operator==(const VideoCodecVP8& a, const VideoCodecVP8& b) {
  return a.frameDroppingOn == b.frameDroppingOn && a.keyFrameInterval == b.keyFrameInterval &&
         a.numberOfTemporalLayers == b.numberOfTemporalLayers;
}

bool operator==(const VideoCodecVP9& a, const VideoCodecVP9& b) {
  return a.frameDroppingOn == b.frameDroppingOn && a.keyFrameInterval == b.keyFrameInterval &&
         a.numberOfTemporalLayers == b.numberOfTemporalLayers;
}

bool operator==(const VideoCodecH264& a, const VideoCodecH264& b) {
  return a.frameDroppingOn == b.frameDroppingOn && a.keyFrameInterval == b.keyFrameInterval &&
         a.numberOfTemporalLayers == b.numberOfTemporalLayers;
}

// Clears the whole settings union too, whichever member is used later.
VideoCodec::VideoCodec() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

VideoCodecH264 GetDefaultH264Settings() {
  VideoCodecH264 settings{};
  settings.frameDroppingOn = true;
  settings.keyFrameInterval = 3000;
  settings.numberOfTemporalLayers = 1;
  return settings;
}

// The parameter-set pointers stay null and their lengths 0 until a caller sets them.
VideoCodecH265 GetDefaultH265Settings() {
  VideoCodecH265 settings{};
  settings.frameDroppingOn = true;
  settings.keyFrameInterval = 3000;
  return settings;
}

}  // namespace webrtc
