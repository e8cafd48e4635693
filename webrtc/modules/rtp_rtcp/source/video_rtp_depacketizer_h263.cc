/*
 * Turns one H.263 RTP payload back into bitstream bytes and a video header. Parse uses the payload
 * header to find where the media starts and restores the two zero bytes the sender left out;
 * readPicture then takes the size and frame type from the rebuilt start. Nothing is kept between
 * calls, so joining packets into frames is left to the caller.
 */
#include "webrtc/modules/rtp_rtcp/source/video_rtp_depacketizer_h263.h"

#include <vector>

#include "platform/log/log.h"
#include "webrtc/modules/rtp_rtcp/source/h263_header_bits.h"

namespace webrtc {
namespace {

constexpr size_t kMinimumBufferCapacity = 2048;

void readPicture(const std::vector<uint8_t>& bytes, RTPVideoHeader& header) {
  H263PictureHeader picture;
  // A first packet too short to hold the picture header says nothing of size or type.
  if (H263HeaderBits::ReadPictureHeader(bytes.data(), bytes.size(), &picture) != 0) return;
  // A source format that names no size leaves 0 by 0, but the frame type is still set.
  const auto size = H263HeaderBits::SourceFormatSize(picture.source_format);
  header.width = size.width;
  header.height = size.height;
  header.frame_type = picture.picture_coding_type == 1 ? VideoFrameType::kVideoFrameDelta
                                                       : VideoFrameType::kVideoFrameKey;
}

}  // namespace

std::optional<ParsedRtpPayload> VideoRtpDepacketizerH263::Parse(CopyOnWriteBuffer rtp_payload) {
  if (rtp_payload.empty()) {
    platform::log::write(platform::log::Level::Error, "Empty payload.");
    return std::nullopt;
  }
  ParsedRtpPayload parsed;
  // A payload too short for its headers gives a default result with no media, while nullopt is
  // kept for an empty one.
  if (rtp_payload.size() < H263HeaderBits::kPayloadHeaderSize) return parsed;
  const H263PayloadHeader payloadHeader = H263HeaderBits::ReadPayloadHeader(rtp_payload.cdata());
  // With v set and a plen of 5, the media starts at 2 + 1 + 5 = 8.
  const size_t dataStart =
      H263HeaderBits::kPayloadHeaderSize + payloadHeader.v + payloadHeader.plen;
  if (rtp_payload.size() < dataStart) return parsed;

  std::vector<uint8_t> bytes;
  bytes.reserve(std::max(kMinimumBufferCapacity, rtp_payload.size() - dataStart + 2));
  // The zeros must go in before the media, since readPicture counts its bits from the full start
  // code.
  if (payloadHeader.p) bytes.assign(2, 0);
  bytes.insert(bytes.end(), rtp_payload.cdata() + dataStart,
               rtp_payload.cdata() + rtp_payload.size());
  auto& header = parsed.video_header;
  header.codec = VideoCodecType::H263;
  header.simulcastIdx = 0;
  if (payloadHeader.p) {
    header.is_first_packet_in_frame = true;
    readPicture(bytes, header);
  }
  parsed.video_payload = CopyOnWriteBuffer(std::move(bytes));
  return parsed;
}

}  // namespace webrtc
