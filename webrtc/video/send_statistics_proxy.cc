/*
 * Turns a payload name and a lifetime into at most one histogram sample, and returns it without
 * recording it.
 */
#include "webrtc/video/send_statistics_proxy.h"

#include "webrtc/api/video/video_codec_type.h"

namespace webrtc {

std::optional<HistogramSample> CodecTypeSampleAtTeardown(std::string_view payloadName,
                                                         int64_t lifetimeMs) {
  constexpr int64_t kMinLifetimeMs = 10000;
  // A lifetime of 9999 ms gives nothing; exactly 10000 ms gives a sample.
  if (lifetimeMs < kMinLifetimeMs) return std::nullopt;
  return HistogramSample{"WebRTC.Video.Encoder.CodecType",
                         EncoderCodecTypeHistogramValue(payloadName), 64};
}

}  // namespace webrtc
