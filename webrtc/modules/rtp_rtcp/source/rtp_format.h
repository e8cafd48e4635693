#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "webrtc/modules/rtp_rtcp/source/rtp_video_header.h"

namespace webrtc {

struct PayloadSizeLimits {
  int32_t max_payload_len = 1200;
  int32_t first_packet_reduction_len = 0;
  int32_t last_packet_reduction_len = 0;
  int32_t single_packet_reduction_len = 0;
};

// The payload and marker bit of one outgoing RTP packet.
struct RtpPacketToSend {
  std::vector<uint8_t> payload;
  bool marker = false;
};

// Cuts one encoded frame into RTP payloads.
class RtpPacketizer {
 public:
  virtual ~RtpPacketizer() = default;
  virtual size_t NumPackets() const = 0;
  // Writes the next payload and the marker bit; false when no packet is left.
  virtual bool NextPacket(RtpPacketToSend* packet) = 0;

  // The packetizer of a frame's codec: H.263 in its RFC 4629 mode, H.265 in the packetization
  // mode of the header's H.265 alternative (which it must hold). None for other types, whose
  // packetizers are the engine's own. The frame's bytes must outlive the packetizer.
  static std::unique_ptr<RtpPacketizer> Create(std::optional<VideoCodecType> type,
                                               std::span<const uint8_t> payload,
                                               PayloadSizeLimits limits,
                                               const RTPVideoHeader& rtp_video_header);

  // Part sizes for `payload_len` bytes that fill packets about equally under the limits, the
  // first and last parts leaving room for their reductions; empty when it cannot be done.
  static std::vector<int> SplitAboutEqually(int payload_len, const PayloadSizeLimits& limits);
};

}  // namespace webrtc
