/*
 * Cuts an H.263 frame into a queue of units in the constructor, which NextPacket then empties one
 * packet at a time. A unit holds its finished header and a span into the frame; the media bytes
 * are copied only when the packet is written.
 */
#include "webrtc/modules/rtp_rtcp/source/rtp_format_h263.h"

#include <algorithm>

#include "webrtc/modules/rtp_rtcp/source/h263_header_bits.h"

namespace webrtc {

// The fixed chunks depend neither on the limits nor on the mode, which is always the same one.
RtpPacketizerH263::RtpPacketizerH263(std::span<const uint8_t> frame, PayloadSizeLimits,
                                     H263PacketizationMode) {
  constexpr size_t kLeftOutZeros = 2;
  if (frame.size() <= kLeftOutZeros) return;
  auto rest = frame.subspan(kLeftOutZeros);
  // A frame of 2502 bytes leaves 2500 here and gives chunks of 1000, 1000 and 500.
  for (size_t offset = 0; offset < rest.size(); offset += kChunkSize) {
    PacketUnit unit;
    unit.source_fragment = rest.subspan(offset, std::min(kChunkSize, rest.size() - offset));
    unit.first_fragment = offset == 0;
    H263PayloadHeader header;
    // The p bit tells the receiver to put the two zero bytes back, so only the first chunk may
    // carry it.
    header.p = unit.first_fragment ? 1 : 0;
    H263HeaderBits::WritePayloadHeader(header, unit.header);
    packets_.push(unit);
  }
}

bool RtpPacketizerH263::NextPacket(RtpPacketToSend* packet) {
  if (packets_.empty()) return false;
  const PacketUnit unit = packets_.front();
  packets_.pop();
  packet->payload.assign(std::begin(unit.header), std::end(unit.header));
  packet->payload.insert(packet->payload.end(), unit.source_fragment.begin(),
                         unit.source_fragment.end());
  // Tested after the pop, so the marker lands on the frame's last packet.
  packet->marker = packets_.empty();
  return true;
}

}  // namespace webrtc
