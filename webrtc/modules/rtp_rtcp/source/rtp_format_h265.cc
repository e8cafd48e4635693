/*
 * Splits an H.265 frame at its start codes and queues one unit for each packet to send.
 * GeneratePackets queues a NAL unit whole when it fits and otherwise has PacketizeFu cut it into
 * fragments. NextPacket later takes units in order and writes their bytes, building the fragment
 * headers from the NAL header stored with the unit. Until then the queue only points into the
 * frame.
 */
#include "webrtc/modules/rtp_rtcp/source/rtp_format_h265.h"

#include <cstdlib>

#include "webrtc/common_video/h265/h265_common.h"

namespace webrtc {
namespace {

constexpr size_t kNaluHeaderSize = 2;
constexpr int kFuHeadersSize = 3;  // payload header and FU header
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;

}  // namespace

RtpPacketizerH265::RtpPacketizerH265(std::span<const uint8_t> frame, PayloadSizeLimits limits,
                                     H265PacketizationMode packetization_mode)
    : limits_(limits) {
  // A mode other than these two ends the process, so it must be ruled out before construction.
  if (packetization_mode != H265PacketizationMode::NonInterleaved &&
      packetization_mode != H265PacketizationMode::SingleNalUnit) {
    std::abort();
  }
  for (const NaluIndex& index : H265FindNaluIndices(frame.data(), frame.size())) {
    // A unit without its 2-byte header (two start codes in a row, a cut unit) cannot be sent.
    if (index.payload_size < kNaluHeaderSize) continue;
    input_fragments_.push_back(frame.subspan(index.payload_start_offset, index.payload_size));
  }
  GeneratePackets();
}

void RtpPacketizerH265::GeneratePackets() {
  const size_t n = input_fragments_.size();
  for (size_t i = 0; i < n; ++i) {
    // Reductions apply to the frame's first and last packets, so only the outer NAL units give up
    // room, and a lone unit uses the single-packet reduction.
    int64_t capacity = limits_.max_payload_len;
    if (n == 1) {
      capacity -= limits_.single_packet_reduction_len;
    } else if (i == 0) {
      capacity -= limits_.first_packet_reduction_len;
    } else if (i == n - 1) {
      capacity -= limits_.last_packet_reduction_len;
    }
    const auto fragment = input_fragments_[i];
    if (int64_t(fragment.size()) <= capacity) {
      // Both flags set means a whole NAL unit; NextPacket relies on that pair to send the bytes
      // without fragment headers.
      packets_.push(PacketUnit{fragment, true, true, uint16_t(fragment[0] << 8 | fragment[1])});
    } else {
      PacketizeFu(i);
    }
  }
}

void RtpPacketizerH265::PacketizeFu(size_t index) {
  const size_t n = input_fragments_.size();
  PayloadSizeLimits limits = limits_;
  // Each fragment spends three bytes on headers, so a limit of 1200 leaves 1197 for data.
  limits.max_payload_len -= kFuHeadersSize;
  // SplitAboutEqually treats its input as a whole frame, so the limits are narrowed to this unit's
  // place: the first unit keeps the first reduction, the last unit the last one, and a middle unit
  // neither.
  if (n > 1) {
    limits.single_packet_reduction_len = index == n - 1 ? limits.last_packet_reduction_len
                                         : index == 0   ? limits.first_packet_reduction_len
                                                        : 0;
    if (index != 0) limits.first_packet_reduction_len = 0;
    if (index != n - 1) limits.last_packet_reduction_len = 0;
  }
  const auto fragment = input_fragments_[index];
  const uint16_t header = uint16_t(fragment[0] << 8 | fragment[1]);
  // The NAL header is left out of the data because its fields travel in the fragment headers.
  auto rest = fragment.subspan(kNaluHeaderSize);
  // Only units above their capacity come here. The data is two bytes shorter than the unit but the
  // limit is three bytes lower, so it cannot fit in one part. A single part would carry both flags
  // and be mistaken for a whole NAL unit.
  const std::vector<int> parts = SplitAboutEqually(static_cast<int>(rest.size()), limits);
  size_t offset = 0;
  for (size_t k = 0; k < parts.size(); ++k) {
    packets_.push(
        PacketUnit{rest.subspan(offset, size_t(parts[k])), k == 0, k == parts.size() - 1, header});
    offset += size_t(parts[k]);
  }
  if (offset != rest.size() && !parts.empty()) std::abort();
}

bool RtpPacketizerH265::NextPacket(RtpPacketToSend* packet) {
  if (packets_.empty()) return false;
  const PacketUnit unit = packets_.front();
  packets_.pop();
  auto& payload = packet->payload;
  payload.clear();
  if (unit.first_fragment && unit.last_fragment) {
    payload.assign(unit.source_fragment.begin(), unit.source_fragment.end());
  } else {
    payload.reserve(kFuHeadersSize + unit.source_fragment.size());
    // Keep F and the top LayerId bit; the type becomes FU's.
    payload.push_back(uint8_t(((unit.header >> 8) & 0x81) | 0x62));
    payload.push_back(uint8_t(unit.header & 0xFF));
    // The NAL header's own type moves into the low six bits. For a header of 0x2601 the type is
    // 19, so the fragments begin 62 01 93 for the first, 62 01 13 for a middle one and 62 01 53
    // for the last, in hex.
    payload.push_back(uint8_t((unit.first_fragment ? kFuStart : 0) |
                              (unit.last_fragment ? kFuEnd : 0) | ((unit.header >> 9) & 0x3F)));
    payload.insert(payload.end(), unit.source_fragment.begin(), unit.source_fragment.end());
  }
  packet->marker = packets_.empty();
  return true;
}

}  // namespace webrtc
