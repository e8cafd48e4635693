/*
 * Adds two scans of the NAL units to the shared decode path. decode() first hands SEI messages to
 * the delegate, then calls the base class, which comes back through formatOf() to collect the
 * parameter sets. Both scans read the type from the low five bits of the first byte, so 0x67 is an
 * SPS (7) and 0x68 a PPS (8).
 */
#include "webrtc/sdk/objc/components/video_codec/rtc_video_decoder_h264.h"

#include <algorithm>

#include "platform/log/log.h"
#include "webrtc/common_video/h265/h265_common.h"
#include "webrtc/common_video/include/sei_timestamp.h"

namespace {
constexpr int kNalSei = 6, kNalSps = 7, kNalPps = 8;

// The capture-time message by its size, payload type and UUID; a message of that size and
// type with another UUID is logged and counts as any other SEI.
bool isCaptureTimeSei(const uint8_t* nal, size_t size) {
  if (!HasSeiTimestampShape(nal, size)) return false;
  if (ReadSeiTimestampNalu(nal, size)) return true;
  platform::log::write(platform::log::Level::Error, "received RTC_SEI_TIMESTAMP_UUID wrong");
  return false;
}
}  // namespace

RTCVideoDecoderH264::RTCVideoDecoderH264() : RTCVideoDecoderLibav("h264") {}

int RTCVideoDecoderH264::decode(const RTCEncodedImage& image, bool missingFrames,
                                const RTCCodecSpecificInfoH264* codecSpecificInfo,
                                int64_t renderTimeMs) {
  if (image.buffer && !image.buffer->empty()) {
    // The locked pointer keeps the delegate alive until the scan is over, even if the application
    // drops it meanwhile. The scan comes before the base class's checks, so SEI is handed out even
    // for a picture that then fails to decode.
    auto delegate = this->delegate().lock();
    if (delegate && delegate->implementsOnVideoDecoderReceivedSEI())
      handOutSei(*image.buffer, *delegate);
  }
  return RTCVideoDecoderLibav::decode(image, missingFrames, codecSpecificInfo, renderTimeMs);
}

void RTCVideoDecoderH264::handOutSei(const std::vector<uint8_t>& data,
                                     RTCVideoDecoderH264Protocol& delegate) const {
  // The start-code search knows nothing of the codec, whatever its name says.
  for (const auto& index : webrtc::H265FindNaluIndices(data.data(), data.size())) {
    const uint8_t* nal = data.data() + index.payload_start_offset;
    if (index.payload_size == 0 || (nal[0] & 0x1f) != kNalSei) continue;
    if (isCaptureTimeSei(nal, index.payload_size)) continue;
    // The delegate gets a temporary copy that ends with the call, so it must copy what it wants to
    // keep.
    delegate.onVideoDecoderReceivedSEI(std::vector<uint8_t>(nal, nal + index.payload_size));
  }
}

RTCVideoDecoderLibav::FormatResult RTCVideoDecoderH264::formatOf(const RTCEncodedImage& image,
                                                                 bool haveFormat) const {
  FormatResult result;
  // The base class has already refused a null or empty buffer, so this is not checked again.
  const auto& data = *image.buffer;
  for (const auto& index : webrtc::H265FindNaluIndices(data.data(), data.size())) {
    if (index.payload_size == 0) continue;
    const uint8_t* nal = data.data() + index.payload_start_offset;
    int type = nal[0] & 0x1f;
    if (type != kNalSps && type != kNalPps) continue;
    result.kind = FormatResult::Format;
    // Parameter sets are joined in stream order without start codes. The result serves for
    // comparison; the decoder gets the sets from the picture data itself.
    result.format.insert(result.format.end(), nal, nal + index.payload_size);
  }
  if (result.kind == FormatResult::Unchanged && !haveFormat) {
    result.kind = FormatResult::Failure;
    result.error = "Missing video format. Frame with sps/pps required.";
  }
  return result;
}
