/*
 * Turns the VPS payload into an RBSP and reads the id from its first four bits, giving none when
 * the bits run out.
 */
#include "webrtc/common_video/h265/h265_vps_parser.h"

#include "webrtc/common_video/h265/h265_common.h"
#include "webrtc/rtc_base/bit_buffer.h"

namespace webrtc {

std::optional<uint32_t> H265VpsParser::ParseVpsId(const uint8_t* data, size_t length) {
  std::vector<uint8_t> rbsp = H265ParseRbsp(data, length);
  BitBuffer reader(rbsp.data(), rbsp.size());
  uint32_t id = 0;
  if (!reader.ReadBits(id, 4)) return std::nullopt;
  return id;
}

}  // namespace webrtc
