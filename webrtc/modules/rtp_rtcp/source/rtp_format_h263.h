#pragma once

#include <cstddef>
#include <cstdint>
#include <queue>
#include <span>

#include "webrtc/modules/rtp_rtcp/source/rtp_format.h"

namespace webrtc {

enum class H263PacketizationMode : int32_t {
  Rfc2190ModeA = 0,  // not produced
  Rfc4629 = 1,
};

// Cuts an H.263 frame into chunks of 1000 bytes behind the 2-byte payload header; the picture
// start code's first two zero bytes are not sent. The frame's bytes must outlive the
// packetizer.
class RtpPacketizerH263 : public RtpPacketizer {
 public:
  static constexpr size_t kChunkSize = 1000;

  RtpPacketizerH263(std::span<const uint8_t> frame, PayloadSizeLimits limits,
                    H263PacketizationMode mode);

  size_t NumPackets() const override { return packets_.size(); }
  bool NextPacket(RtpPacketToSend* packet) override;

 private:
  struct PacketUnit {
    std::span<const uint8_t> source_fragment;
    bool first_fragment = false;
    uint8_t header[2] = {0, 0};
  };

  std::queue<PacketUnit> packets_;
};

}  // namespace webrtc
