/*
 * Picks the fill method by the codec type already set in the record, so a settings object made for
 * another codec reaches an empty base method and changes nothing.
 */
#include "webrtc/api/video_codecs/video_encoder_config.h"

namespace webrtc {

void EncoderSpecificSettings::FillEncoderSpecificSettings(VideoCodec* codec) const {
  switch (codec->codecType) {
    case VideoCodecType::VP8:
      FillVideoCodecVp8(codec->VP8());
      break;
    case VideoCodecType::VP9:
      FillVideoCodecVp9(codec->VP9());
      break;
    case VideoCodecType::H264:
      FillVideoCodecH264(codec->H264());
      break;
    case VideoCodecType::H265:
      FillVideoCodecH265(codec->H265());
      break;
    default:
      break;
  }
}

}  // namespace webrtc
