// Reads arbitrary bytes as an H.265 SPS, VPS, PPS and slice header. Whatever the SPS reader
// accepts must describe a picture inside its coded size and storage inside the standard's
// limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "webrtc/common_video/h265/h265_common.h"
#include "webrtc/common_video/h265/h265_pps_parser.h"
#include "webrtc/common_video/h265/h265_sps_parser.h"
#include "webrtc/common_video/h265/h265_vps_parser.h"

namespace {

// Aborting is how a broken rule reaches the fuzzer as a finding.
void checkSps(const webrtc::H265SpsState& sps) {
  using webrtc::H265SpsParser;
  // The output size may be smaller than the coded size through cropping, but never zero or larger.
  if (sps.width == 0 || sps.height == 0 || sps.width > sps.pic_width_in_luma_samples ||
      sps.height > sps.pic_height_in_luma_samples ||
      sps.pic_width_in_luma_samples > H265SpsParser::kMaxPictureDimension ||
      sps.pic_height_in_luma_samples > H265SpsParser::kMaxPictureDimension) {
    std::abort();
  }
  if (sps.short_term_ref_pic_set.size() > H265SpsParser::kMaxShortTermRefPicSets ||
      sps.used_by_curr_pic_lt_sps_flag.size() > H265SpsParser::kMaxLongTermRefPicsSps) {
    std::abort();
  }
  // Earlier and later reference pictures share one limit, so their two lists are added before
  // comparing.
  for (const auto& set : sps.short_term_ref_pic_set) {
    if (set.delta_poc_s0_minus1.size() + set.delta_poc_s1_minus1.size() >
            H265SpsParser::kMaxRefPicsInSet ||
        set.used_by_curr_pic_flag.size() > H265SpsParser::kMaxRefPicsInSet + 2) {
      std::abort();
    }
  }
}

}  // namespace

// The parsers all get the same bytes, whether or not another one accepted them. Apart from the SPS
// and the NAL unit indices, results are ignored, so those calls only look for crashes and bad
// reads.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace webrtc;
  if (auto sps = H265SpsParser::ParseSps(data, size)) checkSps(*sps);
  H265VpsParser::ParseVpsId(data, size);
  uint32_t ppsId = 0, spsId = 0;
  H265PpsParser::ParsePpsIds(data, size, &ppsId, &spsId);
  // The first byte supplies a NAL unit type from 0 to 63 and the rest is the slice. Without the
  // size check, an empty input would read data[0] and wrap size - 1.
  if (size > 0) H265PpsParser::ParsePpsIdFromSlice(data + 1, size - 1, data[0] & 0x3F);
  for (const auto& index : H265FindNaluIndices(data, size)) {
    if (index.payload_start_offset + index.payload_size > size) std::abort();
  }
  return 0;
}
