#pragma once

#include "webrtc/api/video_codecs/video_codec.h"

namespace webrtc {

// Whether a new codec record makes the encoder be created anew: another type, size, maximum
// quantiser, simulcast stream count or content mode; a start bitrate changed before the encoder
// was first used; or other settings of the codec (compared for VP8, VP9, H.264 and H.265).
bool RequiresEncoderReset(const VideoCodec& previous, const VideoCodec& next, bool encoderUsedYet);

// The temporal layers the frame dropper counts for a codec record.
int NumTemporalLayersForFrameDropper(const VideoCodec& codec);

}  // namespace webrtc
