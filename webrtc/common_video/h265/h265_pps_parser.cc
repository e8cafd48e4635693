/*
 * Reads the ids that link a slice to its PPS and a PPS to its SPS.
 */
#include "webrtc/common_video/h265/h265_pps_parser.h"

#include "webrtc/common_video/h265/h265_common.h"
#include "webrtc/rtc_base/bit_buffer.h"

namespace webrtc {

bool H265PpsParser::ParsePpsIds(const uint8_t* data, size_t length, uint32_t* pps_id,
                                uint32_t* sps_id) {
  std::vector<uint8_t> rbsp = H265ParseRbsp(data, length);
  BitBuffer reader(rbsp.data(), rbsp.size());
  uint32_t pps = 0, sps = 0;
  // The outputs are written after both reads succeed, so a failure leaves the caller's values
  // untouched.
  if (!reader.ReadExponentialGolomb(pps) || !reader.ReadExponentialGolomb(sps)) return false;
  *pps_id = pps;
  *sps_id = sps;
  return true;
}

std::optional<uint32_t> H265PpsParser::ParsePpsIdFromSlice(const uint8_t* data, size_t length,
                                                           uint8_t nalu_type) {
  BitBuffer reader(data, length);
  uint32_t flag = 0;
  if (!reader.ReadBits(flag, 1)) return std::nullopt;  // first_slice_segment_in_pic_flag
  // Types 16 to 23 carry a second flag before the id. With a first byte of A8 (bits 10101000),
  // type 19 yields id 0, while type 1 yields id 1.
  if (nalu_type >= kH265BlaWLp && nalu_type <= kH265RsvIrapVcl23 && !reader.ReadBits(flag, 1)) {
    return std::nullopt;  // no_output_of_prior_pics_flag
  }
  uint32_t pps_id = 0;
  if (!reader.ReadExponentialGolomb(pps_id)) return std::nullopt;
  return pps_id;
}

}  // namespace webrtc
