#include "webrtc/sdk/objc/components/video_codec/rtc_video_decoder_h264.h"

#include <string>

namespace {
constexpr int kNalSps = 7, kNalPps = 8;

// Calls `visit(nal, size)` for each NAL unit of an Annex B buffer, without its start code.
template <typename Visit>
void forEachNalUnit(const std::vector<uint8_t>& data, Visit visit) {
  size_t start = std::string::npos;
  const size_t n = data.size();
  for (size_t i = 0; i + 2 < n;) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != std::string::npos) {
        size_t end = i;
        while (end > start && data[end - 1] == 0) --end;  // a four-byte start code's zero
        visit(data.data() + start, end - start);
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != std::string::npos && start < n) visit(data.data() + start, n - start);
}
}  // namespace

RTCVideoDecoderH264::RTCVideoDecoderH264() : RTCVideoDecoderLibav("h264") {}

RTCVideoDecoderLibav::FormatResult RTCVideoDecoderH264::formatOf(const RTCEncodedImage& image,
                                                                 bool haveFormat) const {
  FormatResult result;
  forEachNalUnit(*image.buffer, [&](const uint8_t* nal, size_t size) {
    if (size == 0) return;
    int type = nal[0] & 0x1f;
    if (type != kNalSps && type != kNalPps) return;
    result.kind = FormatResult::Format;
    result.format.insert(result.format.end(), nal, nal + size);
  });
  if (result.kind == FormatResult::Unchanged && !haveFormat) {
    result.kind = FormatResult::Failure;
    result.error = "Missing video format. Frame with sps/pps required.";
  }
  return result;
}
