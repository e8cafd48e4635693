/*
 * Answers from codec records alone, keeping no state, whether an encoder must be created anew and
 * how many temporal layers to count; both answers pick the codec-specific settings by codec type.
 */
#include "webrtc/video/video_stream_encoder.h"

namespace webrtc {
namespace {

// Switches on the type of b only, so both records must already share it; RequiresEncoderReset
// compares the types first.
bool codecSettingsDiffer(const VideoCodec& a, const VideoCodec& b) {
  switch (b.codecType) {
    case VideoCodecType::VP8:
      return !(a.VP8() == b.VP8());
    case VideoCodecType::VP9:
      return !(a.VP9() == b.VP9());
    case VideoCodecType::H264:
      return !(a.H264() == b.H264());
    case VideoCodecType::H265:
      return a.H265() != b.H265();
    default:
      return false;
  }
}

}  // namespace

bool RequiresEncoderReset(const VideoCodec& previous, const VideoCodec& next, bool encoderUsedYet) {
  if (previous.codecType != next.codecType || previous.width != next.width ||
      previous.height != next.height || previous.qpMax != next.qpMax ||
      previous.numberOfSimulcastStreams != next.numberOfSimulcastStreams ||
      previous.mode != next.mode)
    return true;
  // Once the encoder has been used, a start bitrate going from 300 to 500 forces no reset by
  // itself.
  if (!encoderUsedYet && previous.startBitrate != next.startBitrate) return true;
  return codecSettingsDiffer(previous, next);
}

int NumTemporalLayersForFrameDropper(const VideoCodec& codec) {
  switch (codec.codecType) {
    case VideoCodecType::Generic:
      // Reads the first stream's count only, whatever numberOfSimulcastStreams says.
      return codec.simulcastStream[0].numberOfTemporalLayers;
    case VideoCodecType::VP8:
      return codec.VP8().numberOfTemporalLayers;
    case VideoCodecType::VP9:
      return codec.VP9().numberOfTemporalLayers;
    case VideoCodecType::H264:
      return codec.H264().numberOfTemporalLayers;
    default:  // H.263 and H.265 count as one layer
      return 1;
  }
}

}  // namespace webrtc
