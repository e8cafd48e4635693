/*
 * Rebuilds a byte stream from depacketized H.265 packets and keeps the parameter sets that key
 * pictures depend on. CopyAndFixBitstream first runs RecordAndCheck over the packet's NAL records,
 * then copies the payload with start codes where units begin. The maps outlive the packet, so sets
 * that came earlier count for later pictures. A missing set asks for a key frame, and a broken
 * aggregation packet is dropped.
 */
#include "webrtc/modules/video_coding/h265_vps_sps_pps_tracker.h"

#include <string>

#include "platform/log/log.h"
#include "webrtc/common_video/h265/h265_common.h"

namespace webrtc {
namespace {

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr size_t kApHeaderSize = 2;
constexpr size_t kLengthFieldSize = 2;

void warn(const std::string& text) { platform::log::write(platform::log::Level::Warning, text); }

bool isKeyPicture(uint8_t type) { return type >= kH265IdrWRadl && type <= kH265Cra; }

// Each aggregated unit with a start code in front; false when a size runs past the end.
bool appendAggregatedUnits(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  // The first pass checks each size and adds up the output, so the second can copy without checks
  // into one allocation, and a bad size leaves `out` untouched. Units of 4 and 3 bytes need 4 + 4
  // + 4 + 3 = 15 bytes.
  size_t needed = 0;
  for (size_t offset = kApHeaderSize; offset < size;) {
    if (size - offset < kLengthFieldSize) return false;
    const size_t length = size_t(data[offset]) << 8 | data[offset + 1];
    offset += kLengthFieldSize;
    if (length > size - offset) return false;
    needed += sizeof kStartCode + length;
    offset += length;
  }
  out.reserve(needed);
  for (size_t offset = kApHeaderSize; offset < size;) {
    const size_t length = size_t(data[offset]) << 8 | data[offset + 1];
    offset += kLengthFieldSize;
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), data + offset, data + offset + length);
    offset += length;
  }
  return true;
}

}  // namespace

bool H265VpsSpsPpsTracker::RecordAndCheck(const RTPVideoHeaderH265& h265, RTPVideoHeader& header) {
  for (size_t i = 0; i < h265.nalus_length && i < h265.nalus.size(); ++i) {
    const H265NaluInfo& nalu = h265.nalus[i];
    if (nalu.type == kH265Vps) {
      vps_data_[uint32_t(nalu.vps_id)];
    } else if (nalu.type == kH265Sps) {
      // The depacketizer put the size from the SPS in the header. It is stored by id because the
      // key picture may come in a later packet that has no SPS.
      sps_data_[uint32_t(nalu.sps_id)] = SpsInfo{nalu.vps_id, header.width, header.height};
    } else if (nalu.type == kH265Pps) {
      pps_data_[uint32_t(nalu.pps_id)].sps_id = nalu.sps_id;
    } else if (isKeyPicture(nalu.type) && header.is_first_packet_in_frame) {
      if (nalu.pps_id == -1) {
        warn("No PPS id in IDR nalu.");
        return false;
      }
      // The picture names its PPS, which names its SPS, which names its VPS. Records are walked in
      // packet order, so sets placed before the slice in the same packet count too.
      auto pps = pps_data_.find(uint32_t(nalu.pps_id));
      if (pps == pps_data_.end()) {
        warn("No PPS with id " + std::to_string(nalu.pps_id) + " received");
        return false;
      }
      auto sps = sps_data_.find(uint32_t(pps->second.sps_id));
      if (sps == sps_data_.end()) {
        warn("No SPS with id << " + std::to_string(pps->second.sps_id) + " received");
        return false;
      }
      if (vps_data_.find(uint32_t(sps->second.vps_id)) == vps_data_.end()) {
        warn("No VPS with id " + std::to_string(sps->second.vps_id) + " received");
        return false;
      }
      header.width = uint16_t(sps->second.width);
      header.height = uint16_t(sps->second.height);
    }
  }
  return true;
}

H265VpsSpsPpsTracker::FixedBitstream H265VpsSpsPpsTracker::CopyAndFixBitstream(
    const uint8_t* data, size_t size, RTPVideoHeader* video_header) {
  const auto& h265 = std::get<RTPVideoHeaderH265>(video_header->video_type_header);
  FixedBitstream fixed;
  if (!RecordAndCheck(h265, *video_header)) {
    fixed.action = kRequestKeyframe;
    return fixed;
  }
  if (h265.packetization_type == kH265AP) {
    if (!appendAggregatedUnits(data, size, fixed.bitstream)) {
      fixed.bitstream.clear();
      fixed.action = kDrop;
      return fixed;
    }
  } else {
    // A first fragment of 100 bytes becomes 104; later fragments are copied bare, so that they
    // join on to it.
    const bool startCode = video_header->is_first_packet_in_frame;
    fixed.bitstream.reserve(size + (startCode ? sizeof kStartCode : 0));
    if (startCode) fixed.bitstream.assign(std::begin(kStartCode), std::end(kStartCode));
    fixed.bitstream.insert(fixed.bitstream.end(), data, data + size);
  }
  fixed.action = kInsert;
  return fixed;
}

}  // namespace webrtc
