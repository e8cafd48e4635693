#include "webrtc/sdk/objc/components/video_codec/rtc_video_decoder_h264.h"

#include "webrtc/common_video/h265/h265_common.h"

namespace {
constexpr int kNalSps = 7, kNalPps = 8;
}  // namespace

RTCVideoDecoderH264::RTCVideoDecoderH264() : RTCVideoDecoderLibav("h264") {}

RTCVideoDecoderLibav::FormatResult RTCVideoDecoderH264::formatOf(const RTCEncodedImage& image,
                                                                 bool haveFormat) const {
  FormatResult result;
  // The start-code search knows nothing of the codec, whatever its name says.
  const auto& data = *image.buffer;
  for (const auto& index : webrtc::H265FindNaluIndices(data.data(), data.size())) {
    if (index.payload_size == 0) continue;
    const uint8_t* nal = data.data() + index.payload_start_offset;
    int type = nal[0] & 0x1f;
    if (type != kNalSps && type != kNalPps) continue;
    result.kind = FormatResult::Format;
    result.format.insert(result.format.end(), nal, nal + index.payload_size);
  }
  if (result.kind == FormatResult::Unchanged && !haveFormat) {
    result.kind = FormatResult::Failure;
    result.error = "Missing video format. Frame with sps/pps required.";
  }
  return result;
}
