/*
 * Builds the RTP video header of one frame: type and size come from the image, then codec, end of
 * picture and packetization mode from the codec info.
 */
#include "webrtc/call/rtp_payload_params.h"

namespace webrtc {

RTPVideoHeader RtpPayloadParams::GetRtpVideoHeader(const EncodedImage& image,
                                                   const CodecSpecificInfo* info) {
  RTPVideoHeader header;
  header.frame_type = image._frameType;
  header.width = image._encodedWidth;
  header.height = image._encodedHeight;
  // Without codec info the header keeps its default codec and simulcast index.
  if (!info) return header;
  header.codec = info->codecType;
  header.is_last_frame_in_picture = info->end_of_picture;
  // A frame without a spatial index counts as layer 0.
  const uint8_t spatialIndex = uint8_t(image.SpatialIndex().value_or(0));
  switch (info->codecType) {
    case VideoCodecType::Generic:
    case VideoCodecType::Multiplex:
      // Replaces the codec copied above, so a Multiplex frame is labelled Generic in the header.
      header.codec = VideoCodecType::Generic;
      header.simulcastIdx = spatialIndex;
      break;
    case VideoCodecType::H264: {
      RTPVideoHeaderH264 h264{};
      h264.packetization_mode = info->codecSpecific.H264.packetization_mode;
      header.video_type_header = h264;
      header.simulcastIdx = spatialIndex;
      break;
    }
    case VideoCodecType::H265: {
      // The simulcast index stays 0 for H.265.
      RTPVideoHeaderH265 h265{};
      h265.packetization_mode = info->codecSpecific.H265.packetization_mode;
      header.video_type_header = h265;
      break;
    }
    default:  // VP8, VP9, AV1 and H.263 have no alternative here
      break;
  }
  return header;
}

}  // namespace webrtc
