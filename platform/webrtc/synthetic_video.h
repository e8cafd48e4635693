#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "webrtc/api/video/video_codec_type.h"

namespace platform::rtc {

// What a synthetic video frame describes. Until real encoders sit in front of the packetizer,
// send streams make frames that are shaped like the codec's bit stream (parameter sets on key
// frames, a capture-time message, one slice or picture of filler) so that every payload format
// meets what it would meet, and receivers read the size and capture time back from them.
struct SyntheticVideoFrame {
  int width = 0, height = 0;
  bool keyFrame = false;
  int64_t captureTimeMs = 0;  // wall clock at the sender
  size_t fillerBytes = 0;     // size of the slice or picture body
};

// The encoded frame of a synthetic frame in the codec's form: a byte stream with start codes
// for H.264 and H.265, one picture for H.263; empty for other codecs.
std::vector<uint8_t> writeSyntheticVideoFrame(webrtc::VideoCodecType codec,
                                              const SyntheticVideoFrame& frame);

// What a receiver reads back from an encoded synthetic frame: the size only from a key frame
// (0 otherwise), the capture time when the frame holds one (0 otherwise). None when the bytes
// are not such a frame.
std::optional<SyntheticVideoFrame> readSyntheticVideoFrame(webrtc::VideoCodecType codec,
                                                           const std::vector<uint8_t>& encoded);

// The capture-time message of the engine's H.264 frames as a NAL unit behind a start code, to
// go ahead of an encoded access unit.
std::vector<uint8_t> captureTimeSeiNalu(int64_t captureTimeMs);
// Takes the capture-time message out of an H.264 access unit, so that a decoder never meets
// it; its time, 0 when the unit holds none.
int64_t takeCaptureTimeSei(std::vector<uint8_t>& accessUnit);

}  // namespace platform::rtc
