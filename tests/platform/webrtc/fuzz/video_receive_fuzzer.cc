// Reads arbitrary bytes as a codec choice (the first byte: H.264, H.265 or H.263) followed by
// RTP payloads, each preceded by its two-byte length, and plays them through that codec's
// receive path: the depacketizer, one frame of what it let in, the reader of the frame's size
// and capture time and, for H.264, what the receiver does to the frame before decoding it (the
// capture-time message taken out, the parameter sets looked for, the SEI units a delegate would
// be handed). Whatever arrives, nothing reads outside what it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/webrtc/synthetic_video.h"
#include "platform/webrtc/video_payload_format.h"
#include "webrtc/sdk/objc/components/video_codec/rtc_video_decoder_h264.h"

namespace {
// The decoder's looks for parameter sets and for SEI to hand out, without a decoder session.
struct H264FormatReader : RTCVideoDecoderH264 {
  using RTCVideoDecoderH264::formatOf;
  using RTCVideoDecoderH264::handOutSei;
};

struct SeiCheck : RTCVideoDecoderH264Protocol {
  explicit SeiCheck(size_t limit) : limit(limit) {}
  bool implementsOnVideoDecoderReceivedSEI() const override { return true; }
  void onVideoDecoderReceivedSEI(const std::vector<uint8_t>& unit) override {
    if (unit.empty() || (unit[0] & 0x1f) != 6 || unit.size() > limit) std::abort();
  }
  size_t limit;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::rtc;
  if (size < 1) return 0;
  const webrtc::VideoCodecType codecs[] = {
      webrtc::VideoCodecType::H264, webrtc::VideoCodecType::H265, webrtc::VideoCodecType::H263};
  const auto codec = codecs[data[0] % 3];
  auto depacketizer = createVideoDepacketizer(codec);
  if (!depacketizer) std::abort();
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<VideoPacketInfo> infos;
  size_t at = 1;
  while (at + 2 <= size) {
    size_t length = (size_t(data[at]) << 8) | data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    std::vector<uint8_t> payload(data + at, data + at + length);
    at += length;
    VideoPacketInfo info;
    if (depacketizer->depacketize(payload, info) != VideoDepacketizer::Action::Insert) continue;
    payloads.push_back(std::move(payload));
    infos.push_back(info);
  }
  depacketizer->isKeyFrame(infos);
  const auto frame = depacketizer->assemble(payloads);
  if (auto content = readSyntheticVideoFrame(codec, frame)) {
    if (content->width < 0 || content->height < 0) std::abort();
  }
  if (codec == webrtc::VideoCodecType::H264) {
    auto accessUnit = frame;
    takeCaptureTimeSei(accessUnit);
    RTCEncodedImage image;
    image.buffer = std::make_shared<const std::vector<uint8_t>>(std::move(accessUnit));
    const H264FormatReader reader;
    const auto format = reader.formatOf(image, false);
    if (format.format.size() > image.buffer->size()) std::abort();
    SeiCheck sei(image.buffer->size());
    reader.handOutSei(*image.buffer, sei);
  }
  return 0;
}
