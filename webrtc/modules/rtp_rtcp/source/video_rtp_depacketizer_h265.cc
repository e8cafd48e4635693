/*
 * Turns one RTP payload into an H.265 payload with a filled video header. Parse sends
 * fragmentation units to parseFu and other packets to parseSingleOrAggregated, which finds where
 * the NAL units start and hands each to readNalu. Both paths collect parameter-set ids, so that
 * H265VpsSpsPpsTracker can check a key picture against the sets it has seen. A structural error
 * refuses the packet with nullopt, while an id that cannot be parsed is logged and left at -1. No
 * state is kept between packets.
 */
#include "webrtc/modules/rtp_rtcp/source/video_rtp_depacketizer_h265.h"

#include <string>
#include <vector>

#include "platform/log/log.h"
#include "webrtc/common_video/h265/h265_common.h"
#include "webrtc/common_video/h265/h265_pps_parser.h"
#include "webrtc/common_video/h265/h265_sps_parser.h"
#include "webrtc/common_video/h265/h265_vps_parser.h"

namespace webrtc {
namespace {

using platform::log::Level;

constexpr size_t kNaluHeaderSize = 2;
constexpr size_t kFuHeaderSize = 3;
constexpr size_t kLengthFieldSize = 2;

// The type sits in bits 1 to 6 of the first header byte: 0x26 shifts to 0x13, type 19. Bit 0
// belongs to the layer id, and the mask drops the forbidden top bit.
uint8_t naluType(uint8_t firstByte) { return (firstByte >> 1) & 0x3F; }

bool isKeyPicture(uint8_t type) { return type >= kH265IdrWRadl && type <= kH265Cra; }

void logError(const char* text) { platform::log::write(Level::Error, text); }
void logWarning(const std::string& text) { platform::log::write(Level::Warning, text); }

// A missing id does not refuse the packet here. The tracker turns a -1 down later if it belongs to
// the first packet of a key picture.
int32_t ppsIdOfSlice(const uint8_t* body, size_t size, uint8_t type, const char* warning) {
  auto id = H265PpsParser::ParsePpsIdFromSlice(body, size, type);
  if (!id) {
    logWarning(warning + std::to_string(type));
    return -1;
  }
  return int32_t(*id);
}

std::optional<ParsedRtpPayload> parseFu(CopyOnWriteBuffer payload) {
  if (payload.size() < kFuHeaderSize) {
    logError("FU-A NAL units truncated.");
    return std::nullopt;
  }
  const uint8_t fuHeader = payload[2];
  const uint8_t type = fuHeader & 0x3F;
  const bool first = (fuHeader & 0x80) != 0;
  ParsedRtpPayload parsed;
  RTPVideoHeaderH265 h265{};
  h265.packetization_type = kH265FU;
  h265.nalu_type = type;
  if (first) {
    const int32_t ppsId =
        ppsIdOfSlice(payload.cdata() + kFuHeaderSize, payload.size() - kFuHeaderSize, type,
                     "Failed to parse PPS from first fragment of FU NAL unit with original type: ");
    // The payload header carries the FU type, so the fragmented type is put back: 0x62 with type
    // 19 keeps 0x62 & 0x81 = 0 and gives 0x26.
    const uint8_t rebuilt = uint8_t((payload[0] & 0x81) | (type << 1));
    const uint8_t secondHeaderByte = payload[1];
    // Starting one byte in leaves room for the two-byte NAL header over the old second byte and
    // the FU header. The write below takes a private copy, as `payload` still shares the bytes.
    parsed.video_payload = payload.Slice(1, payload.size() - 1);
    uint8_t* rewritten = parsed.video_payload.MutableData();
    rewritten[0] = rebuilt;
    rewritten[1] = secondHeaderByte;
    h265.nalus[0] = H265NaluInfo{type, -1, -1, ppsId};
    h265.nalus_length = 1;
  } else {
    // Later fragments carry no NAL record, so the tracker has nothing to check and appends them
    // without a start code.
    parsed.video_payload = payload.Slice(kFuHeaderSize, payload.size() - kFuHeaderSize);
  }
  auto& header = parsed.video_header;
  header.frame_type =
      isKeyPicture(type) ? VideoFrameType::kVideoFrameKey : VideoFrameType::kVideoFrameDelta;
  header.codec = VideoCodecType::H265;
  header.is_first_packet_in_frame = first;
  header.video_type_header = h265;
  return parsed;
}

// Where the NAL units of an AP start; empty when the sizes do not fit the payload.
std::optional<std::vector<size_t>> aggregatedUnitStarts(const uint8_t* data, size_t size) {
  std::vector<size_t> starts;
  // Units of 4 and 3 bytes in a 13-byte payload start at 4 and 10, each just past its size field.
  size_t offset = kNaluHeaderSize;
  while (offset < size) {
    if (size - offset < kLengthFieldSize) return std::nullopt;
    const size_t length = size_t(data[offset]) << 8 | data[offset + 1];
    // The check above keeps this subtraction from wrapping. A size of zero passes here and is
    // refused by readNalu.
    if (length > size - offset - kLengthFieldSize) return std::nullopt;
    starts.push_back(offset + kLengthFieldSize);
    offset += kLengthFieldSize + length;
  }
  return starts;
}

// Records one NAL unit; false when the packet must be refused.
bool readNalu(const uint8_t* nalu, size_t size, ParsedRtpPayload& parsed,
              RTPVideoHeaderH265& h265) {
  if (size < kNaluHeaderSize) {
    logError("AP packet too short");
    return false;
  }
  const uint8_t type = naluType(nalu[0]);
  const uint8_t* body = nalu + kNaluHeaderSize;
  const size_t bodySize = size - kNaluHeaderSize;
  H265NaluInfo info{type, -1, -1, -1};
  auto& header = parsed.video_header;
  if (isKeyPicture(type)) header.frame_type = VideoFrameType::kVideoFrameKey;
  if (isKeyPicture(type) || type == kH265TrailN || type == kH265TrailR) {
    info.pps_id = ppsIdOfSlice(body, bodySize, type, "Failed to parse PPS id from slice of type: ");
  } else if (type == kH265Vps) {
    if (auto id = H265VpsParser::ParseVpsId(body, bodySize)) {
      info.vps_id = int32_t(*id);
    } else {
      logWarning("Failed to parse VPS id from VPS slice.");
    }
  } else if (type == kH265Sps) {
    if (auto sps = H265SpsParser::ParseSps(body, bodySize)) {
      header.width = uint16_t(sps->width);
      header.height = uint16_t(sps->height);
      info.sps_id = int32_t(sps->id);
      info.vps_id = int32_t(sps->vps_id);
    } else {
      logWarning("Failed to parse SPS and VPS id from SPS slice.");
    }
    // An SPS marks the packet as key even when its parsing failed.
    header.frame_type = VideoFrameType::kVideoFrameKey;
  } else if (type == kH265Pps) {
    uint32_t ppsId = 0, spsId = 0;
    if (H265PpsParser::ParsePpsIds(body, bodySize, &ppsId, &spsId)) {
      info.pps_id = int32_t(ppsId);
      info.sps_id = int32_t(spsId);
    } else {
      logWarning("Failed to parse PPS id and SPS id from PPS slice.");
    }
  } else if (type == kH265Ap || type == kH265Fu) {
    logWarning("Unexpected AP or FU received.");
    return false;
  }
  if (h265.nalus_length < kMaxH265NalusPerPacket) {
    h265.nalus[h265.nalus_length++] = info;
  } else {
    logWarning("Received packet containing more than " + std::to_string(kMaxH265NalusPerPacket) +
               " NAL units. Will not keep track sps and pps ids for all of them.");
  }
  return true;
}

std::optional<ParsedRtpPayload> parseSingleOrAggregated(CopyOnWriteBuffer payload) {
  const uint8_t* data = payload.cdata();
  const size_t size = payload.size();
  RTPVideoHeaderH265 h265{};
  const uint8_t type = naluType(data[0]);
  std::vector<size_t> starts{0};
  if (type == kH265Ap) {
    // Two header bytes and one size field make 4, so nothing of a unit would be left.
    if (size <= 4) {
      logError("AP header truncated.");
      return std::nullopt;
    }
    auto aggregated = aggregatedUnitStarts(data, size);
    if (!aggregated) {
      logError("AP packet with incorrect NALU packet lengths.");
      return std::nullopt;
    }
    starts = std::move(*aggregated);
    h265.packetization_type = kH265AP;
  } else {
    h265.packetization_type = kH265SingleNalu;
  }
  h265.nalu_type = type;
  ParsedRtpPayload parsed;
  parsed.video_header.frame_type = VideoFrameType::kVideoFrameDelta;
  parsed.video_header.codec = VideoCodecType::H265;
  // Set for each packet on this path, as its payload begins with a whole unit; the tracker puts a
  // start code before a single one because of it.
  parsed.video_header.is_first_packet_in_frame = true;
  for (size_t k = 0; k < starts.size(); ++k) {
    // A unit ends where the next one's size field begins.
    const size_t end = k + 1 < starts.size() ? starts[k + 1] - kLengthFieldSize : size;
    if (!readNalu(data + starts[k], end - starts[k], parsed, h265)) return std::nullopt;
  }
  parsed.video_header.video_type_header = h265;
  parsed.video_payload = std::move(payload);
  return parsed;
}

}  // namespace

std::optional<ParsedRtpPayload> VideoRtpDepacketizerH265::Parse(CopyOnWriteBuffer rtp_payload) {
  if (rtp_payload.empty()) {
    logError("Empty payload.");
    return std::nullopt;
  }
  // Compares the type bits in place, without the shift, so the layer id bit and the forbidden bit
  // do not matter.
  if ((rtp_payload[0] & 0x7E) == (kH265Fu << 1)) return parseFu(std::move(rtp_payload));
  return parseSingleOrAggregated(std::move(rtp_payload));
}

}  // namespace webrtc
