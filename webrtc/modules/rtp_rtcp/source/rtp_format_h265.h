#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <queue>
#include <span>

#include "webrtc/api/video_codecs/video_codec.h"
#include "webrtc/modules/rtp_rtcp/source/rtp_format.h"

namespace webrtc {

// Cuts an H.265 frame (NAL units with start codes) into single-NAL-unit packets and
// fragmentation units. The frame's bytes must outlive the packetizer.
class RtpPacketizerH265 : public RtpPacketizer {
 public:
  RtpPacketizerH265(std::span<const uint8_t> frame, PayloadSizeLimits limits,
                    H265PacketizationMode packetization_mode);

  size_t NumPackets() const override { return packets_.size(); }
  bool NextPacket(RtpPacketToSend* packet) override;

 private:
  struct PacketUnit {
    std::span<const uint8_t> source_fragment;
    bool first_fragment = false;
    bool last_fragment = false;
    uint16_t header = 0;
  };

  void GeneratePackets();
  void PacketizeFu(size_t index);

  std::deque<std::span<const uint8_t>> input_fragments_;
  std::queue<PacketUnit> packets_;
  PayloadSizeLimits limits_;
};

}  // namespace webrtc
