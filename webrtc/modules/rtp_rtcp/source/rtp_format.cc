/*
 * Picks the packetizer for a frame's codec and works out part sizes for payloads that need several
 * packets. Create hands the frame to the H.263 or H.265 class, and the H.265 one calls back into
 * SplitAboutEqually for NAL units that are too large for one packet.
 */
#include "webrtc/modules/rtp_rtcp/source/rtp_format.h"

#include "webrtc/modules/rtp_rtcp/source/rtp_format_h263.h"
#include "webrtc/modules/rtp_rtcp/source/rtp_format_h265.h"

namespace webrtc {

std::unique_ptr<RtpPacketizer> RtpPacketizer::Create(std::optional<VideoCodecType> type,
                                                     std::span<const uint8_t> payload,
                                                     PayloadSizeLimits limits,
                                                     const RTPVideoHeader& rtp_video_header) {
  if (type == VideoCodecType::H263)
    return std::make_unique<RtpPacketizerH263>(payload, limits, H263PacketizationMode::Rfc4629);
  if (type == VideoCodecType::H265) {
    // std::get throws std::bad_variant_access when the header holds another alternative.
    const auto& h265 = std::get<RTPVideoHeaderH265>(rtp_video_header.video_type_header);
    return std::make_unique<RtpPacketizerH265>(payload, limits, h265.packetization_mode);
  }
  return nullptr;
}

std::vector<int> RtpPacketizer::SplitAboutEqually(int payload_len,
                                                  const PayloadSizeLimits& limits) {
  if (int64_t(limits.max_payload_len) >=
      int64_t(limits.single_packet_reduction_len) + payload_len) {
    return {payload_len};
  }
  // The first and last packets must each have room for at least one byte after their reductions.
  if (limits.max_payload_len - limits.first_packet_reduction_len < 1 ||
      limits.max_payload_len - limits.last_packet_reduction_len < 1) {
    return {};
  }
  // Reductions count as payload here so that packets come out even with them included. For 2500
  // bytes, a limit of 1000 and reductions of 100 and 200, the total is 2800 in 3 packets, and the
  // parts are 833, 933 and 734.
  const int64_t total =
      int64_t(payload_len) + limits.first_packet_reduction_len + limits.last_packet_reduction_len;
  int64_t packetsLeft = (total + limits.max_payload_len - 1) / limits.max_payload_len;
  // One packet was already ruled out above by its own reduction, which may exceed the other two
  // together.
  if (packetsLeft == 1) packetsLeft = 2;
  if (payload_len < packetsLeft) return {};

  int64_t bytesPerPacket = total / packetsLeft;
  const int64_t largerPackets = total % packetsLeft;
  int64_t remaining = payload_len;
  std::vector<int> parts;
  parts.reserve(static_cast<size_t>(packetsLeft));
  bool first = true;
  while (remaining > 0) {
    // The division's remainder goes to the last packets, one extra byte each; in the example above
    // only the third gets it.
    if (packetsLeft == largerPackets) ++bytesPerPacket;
    int64_t bytes = bytesPerPacket;
    if (first) {
      bytes = bytes > limits.first_packet_reduction_len + 1
                  ? bytes - limits.first_packet_reduction_len
                  : 1;
    }
    if (bytes > remaining) bytes = remaining;
    // Keep a byte for the last packet.
    if (packetsLeft == 2 && bytes == remaining) --bytes;
    parts.push_back(static_cast<int>(bytes));
    remaining -= bytes;
    --packetsLeft;
    first = false;
  }
  return parts;
}

}  // namespace webrtc
