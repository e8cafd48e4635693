#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace webrtc {

struct H265ShortTermRefPicSet {
  uint32_t inter_ref_pic_set_prediction_flag = 0;
  std::vector<uint32_t> used_by_curr_pic_flag;  // predicted sets only
  std::vector<uint32_t> use_delta_flag;         // predicted sets only
  uint32_t num_negative_pics = 0;
  uint32_t num_positive_pics = 0;
  std::vector<uint32_t> delta_poc_s0_minus1;
  std::vector<uint32_t> used_by_curr_pic_s0_flag;
  std::vector<uint32_t> delta_poc_s1_minus1;
  std::vector<uint32_t> used_by_curr_pic_s1_flag;
};

struct H265SpsState {
  uint32_t sps_max_sub_layers_minus1 = 0;
  uint32_t chroma_format_idc = 0;
  uint32_t separate_colour_plane_flag = 0;
  uint32_t pic_width_in_luma_samples = 0;
  uint32_t pic_height_in_luma_samples = 0;
  uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  std::vector<uint32_t> sps_max_dec_pic_buffering_minus1;
  uint32_t log2_min_luma_coding_block_size_minus3 = 0;
  uint32_t log2_diff_max_min_luma_coding_block_size = 0;
  uint32_t sample_adaptive_offset_enabled_flag = 0;
  uint32_t num_short_term_ref_pic_sets = 0;
  std::vector<H265ShortTermRefPicSet> short_term_ref_pic_set;
  uint32_t long_term_ref_pics_present_flag = 0;
  uint32_t num_long_term_ref_pics_sps = 0;
  std::vector<uint32_t> used_by_curr_pic_lt_sps_flag;
  uint32_t sps_temporal_mvp_enabled_flag = 0;
  uint32_t width = 0;  // after the conformance window
  uint32_t height = 0;
  uint32_t id = 0;
  uint32_t vps_id = 0;
};

// Reads an SPS up to sps_temporal_mvp_enabled_flag. Values that would size storage are held to
// the limits of the standard, so a hostile SPS fails instead of allocating.
class H265SpsParser {
 public:
  static constexpr uint32_t kMaxShortTermRefPicSets = 64;
  static constexpr uint32_t kMaxLongTermRefPicsSps = 32;
  static constexpr uint32_t kMaxRefPicsInSet = 16;
  static constexpr uint32_t kMaxPictureDimension = 0xFFFF;

  // `data` is the SPS NAL unit after its 2-byte header.
  static std::optional<H265SpsState> ParseSps(const uint8_t* data, size_t length);
};

}  // namespace webrtc
