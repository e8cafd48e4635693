/*
 * Decodes an H.265 SPS into its picture size and the fields that later slice parsing depends on.
 * ParseSps removes emulation-prevention bytes and runs four readers over one shared bit position,
 * so they must run in bitstream order and pass over even the fields they do not keep. Early fields
 * steer later ones, such as the sub-layer count and the width of the picture order count. A failed
 * read or a value out of range ends the parse with no result. Reading stops after the temporal MVP
 * flag.
 */
#include "webrtc/common_video/h265/h265_sps_parser.h"

#include <algorithm>

#include "webrtc/common_video/h265/h265_common.h"
#include "webrtc/rtc_base/bit_buffer.h"

namespace webrtc {
namespace {

// Limits the picture order count LSBs to 16 bits, the most that readLongTermPictures then skips
// per entry.
constexpr uint32_t kMaxLog2MaxPicOrderCntLsbMinus4 = 12;
constexpr uint32_t kMaxChromaFormatIdc = 3;

// Offsets in chroma units, not luma samples; applyConformanceWindow scales them.
struct ConformanceWindow {
  uint32_t left = 0, right = 0, top = 0, bottom = 0;
};

// The SPS readers below stop at the first failed read; this keeps that flat.
class SpsReader {
 public:
  // Keeps a reference, so the bit buffer must outlive the reader and its position is shared by the
  // functions below.
  explicit SpsReader(BitBuffer& bits) : bits_(bits) {}
  bool u(uint32_t& v, size_t n) { return bits_.ReadBits(v, n); }
  bool flag(uint32_t& v) { return bits_.ReadBits(v, 1); }
  bool ue(uint32_t& v) { return bits_.ReadExponentialGolomb(v); }
  // Exp-Golomb codes vary in length, so even an unwanted value has to be decoded to get past it.
  bool se() {
    int32_t ignored;
    return bits_.ReadSignedExponentialGolomb(ignored);
  }
  bool ueSkip() {
    uint32_t ignored;
    return ue(ignored);
  }
  bool skip(uint64_t n) { return bits_.ConsumeBits(n); }

 private:
  BitBuffer& bits_;
};

// Passes over the profile, tier and level data. The general part is 96 bits: 88 for the profile
// and 8 for the level.
bool skipProfileTierLevel(SpsReader& r, uint32_t maxSubLayersMinus1) {
  // general profile space/tier/idc, compatibility flags, source and constraint flags, the
  // 43 reserved bits, inbld flag, level idc.
  if (!r.skip(8) || !r.skip(32) || !r.skip(4) || !r.skip(43) || !r.skip(1) || !r.skip(8)) {
    return false;
  }
  std::vector<uint32_t> profilePresent(maxSubLayersMinus1), levelPresent(maxSubLayersMinus1);
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    if (!r.flag(profilePresent[i]) || !r.flag(levelPresent[i])) return false;
  }
  // With at least one lower sub-layer, the presence flags are padded to eight pairs: two
  // sub-layers mean two pairs read and six skipped.
  if (maxSubLayersMinus1 > 0) {
    for (uint32_t i = maxSubLayersMinus1; i < 8; ++i) {
      if (!r.skip(2)) return false;
    }
  }
  // The sub-layer data follow after the whole block of flags, which is why the flags were stored
  // first.
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    if (profilePresent[i] &&
        (!r.skip(8) || !r.skip(32) || !r.skip(4) || !r.skip(43) || !r.skip(1))) {
      return false;
    }
    if (levelPresent[i] && !r.skip(8)) return false;
  }
  return true;
}

// The lists are not kept, but their length depends on their content, so they must be walked to
// reach the next field.
bool skipScalingListData(SpsReader& r) {
  for (uint32_t sizeId = 0; sizeId < 4; ++sizeId) {
    // Size 3 has just the matrices 0 and 3; the smaller sizes have six each.
    for (uint32_t matrixId = 0; matrixId < 6; matrixId += (sizeId == 3) ? 3 : 1) {
      uint32_t predModeFlag = 0;
      if (!r.flag(predModeFlag)) return false;
      if (predModeFlag == 0) {
        // A predicted list has no coefficients of its own.
        if (!r.ueSkip()) return false;  // scaling_list_pred_matrix_id_delta
        continue;
      }
      if (sizeId > 1 && !r.se()) return false;  // scaling_list_dc_coef_minus8
      // Gives 16 coefficients for size 0 and 64 for sizes 1 to 3, where the larger shifts are
      // capped.
      const uint32_t coefficients = std::min<uint32_t>(64, 1u << (4 + (sizeId << 1)));
      for (uint32_t k = 0; k < coefficients; ++k) {
        if (!r.se()) return false;
      }
    }
  }
  return true;
}

// The number of delta POCs a predicted set refers to in `ref`.
std::optional<uint32_t> deltaPocCount(const H265ShortTermRefPicSet& ref) {
  if (!ref.inter_ref_pic_set_prediction_flag) return ref.num_negative_pics + ref.num_positive_pics;
  if (ref.used_by_curr_pic_flag.size() != ref.use_delta_flag.size()) return std::nullopt;
  uint32_t count = 0;
  // An entry survives into the predicted set when it is used by the current picture or its delta
  // is kept.
  for (size_t j = 0; j < ref.used_by_curr_pic_flag.size(); ++j) {
    if (ref.used_by_curr_pic_flag[j] || ref.use_delta_flag[j]) ++count;
  }
  return count;
}

// Reads a set coded as a change to an earlier one. The stream does not state how many flags
// follow; that comes from the reference set, so `sets` must already hold it.
bool readPredictedSet(SpsReader& r, uint32_t index, uint32_t setCount,
                      const std::vector<H265ShortTermRefPicSet>& sets,
                      H265ShortTermRefPicSet& set) {
  uint32_t deltaIdxMinus1 = 0, ignored = 0;
  // The distance to the reference is coded just for a set that follows the SPS list.
  // readShortTermSets passes smaller indices, so there the reference is the set directly before.
  if (index == setCount && !r.ue(deltaIdxMinus1)) return false;
  if (!r.flag(ignored) || !r.ue(ignored)) return false;  // delta_rps_sign, abs_delta_rps_minus1
  // The reference must be one of the sets already read.
  if (deltaIdxMinus1 >= index) return false;
  // Index 3 with a deltaIdxMinus1 of 0 refers to set 2.
  const uint32_t refIndex = index - (deltaIdxMinus1 + 1);
  if (refIndex >= sets.size()) return false;
  auto count = deltaPocCount(sets[refIndex]);
  if (!count || *count > H265SpsParser::kMaxRefPicsInSet + 1) return false;
  // One entry more than the reference has, for the reference picture itself. The delta flags start
  // at 1, the value that holds when the stream leaves them out.
  set.used_by_curr_pic_flag.assign(*count + 1, 0);
  set.use_delta_flag.assign(*count + 1, 1);
  for (uint32_t j = 0; j <= *count; ++j) {
    if (!r.flag(set.used_by_curr_pic_flag[j])) return false;
    // A picture in use needs its delta, so the second flag is coded only for unused entries.
    if (!set.used_by_curr_pic_flag[j] && !r.flag(set.use_delta_flag[j])) return false;
  }
  return true;
}

// Allocates `count` entries before reading, so callers must have bounded the count. The deltas
// stay in their coded minus-one form.
bool readPictures(SpsReader& r, uint32_t count, std::vector<uint32_t>& deltas,
                  std::vector<uint32_t>& used) {
  deltas.assign(count, 0);
  used.assign(count, 0);
  for (uint32_t k = 0; k < count; ++k) {
    if (!r.ue(deltas[k]) || !r.flag(used[k])) return false;
  }
  return true;
}

bool readExplicitSet(SpsReader& r, H265ShortTermRefPicSet& set) {
  if (!r.ue(set.num_negative_pics) || !r.ue(set.num_positive_pics)) return false;
  // Checking the first count before subtracting it avoids both an underflow and a 32-bit sum that
  // could wrap.
  if (set.num_negative_pics > H265SpsParser::kMaxRefPicsInSet ||
      set.num_positive_pics > H265SpsParser::kMaxRefPicsInSet - set.num_negative_pics) {
    return false;
  }
  return readPictures(r, set.num_negative_pics, set.delta_poc_s0_minus1,
                      set.used_by_curr_pic_s0_flag) &&
         readPictures(r, set.num_positive_pics, set.delta_poc_s1_minus1,
                      set.used_by_curr_pic_s1_flag);
}

bool readShortTermSets(SpsReader& r, H265SpsState& sps) {
  if (!r.ue(sps.num_short_term_ref_pic_sets)) return false;
  // Checked before the count sizes the reservation below.
  if (sps.num_short_term_ref_pic_sets > H265SpsParser::kMaxShortTermRefPicSets) return false;
  auto& sets = sps.short_term_ref_pic_set;
  sets.clear();
  sets.reserve(sps.num_short_term_ref_pic_sets);
  for (uint32_t i = 0; i < sps.num_short_term_ref_pic_sets; ++i) {
    H265ShortTermRefPicSet set;
    // Set 0 has no prediction flag in the stream, since no set comes before it.
    if (i > 0 && !r.flag(set.inter_ref_pic_set_prediction_flag)) return false;
    const bool ok = set.inter_ref_pic_set_prediction_flag
                        ? readPredictedSet(r, i, sps.num_short_term_ref_pic_sets, sets, set)
                        : readExplicitSet(r, set);
    if (!ok) return false;
    // Appended once complete, so while set i is being read the vector holds exactly sets 0 to i -
    // 1.
    sets.push_back(std::move(set));
  }
  return true;
}

bool readLongTermPictures(SpsReader& r, H265SpsState& sps) {
  if (!r.flag(sps.long_term_ref_pics_present_flag)) return false;
  if (!sps.long_term_ref_pics_present_flag) return true;
  if (!r.ue(sps.num_long_term_ref_pics_sps)) return false;
  if (sps.num_long_term_ref_pics_sps > H265SpsParser::kMaxLongTermRefPicsSps) return false;
  sps.used_by_curr_pic_lt_sps_flag.assign(sps.num_long_term_ref_pics_sps, 0);
  for (auto& used : sps.used_by_curr_pic_lt_sps_flag) {
    // The skipped LSB value has the width announced earlier: a log2_max_pic_order_cnt_lsb_minus4
    // of 4 means 8 bits.
    if (!r.skip(sps.log2_max_pic_order_cnt_lsb_minus4 + 4) || !r.flag(used)) return false;
  }
  return true;
}

// Applies the conformance window; false when it would leave no picture.
bool applyConformanceWindow(const ConformanceWindow& window, H265SpsState& sps) {
  const bool subsampled = sps.separate_colour_plane_flag == 0;
  // Luma samples per chroma unit: 2 by 2 for format 1, 2 by 1 for format 2, otherwise 1 by 1. A
  // 1920x1088 picture in format 1 with a bottom offset of 4 loses 8 rows and becomes 1920x1080.
  const uint64_t subWidthC =
      subsampled && (sps.chroma_format_idc == 1 || sps.chroma_format_idc == 2) ? 2 : 1;
  const uint64_t subHeightC = subsampled && sps.chroma_format_idc == 1 ? 2 : 1;
  // Widened to 64 bits because the offsets are unchecked 32-bit values whose sum could wrap.
  const uint64_t cropX = subWidthC * (uint64_t(window.left) + window.right);
  const uint64_t cropY = subHeightC * (uint64_t(window.top) + window.bottom);
  if (cropX >= sps.pic_width_in_luma_samples || cropY >= sps.pic_height_in_luma_samples) {
    return false;
  }
  sps.width = sps.pic_width_in_luma_samples - static_cast<uint32_t>(cropX);
  sps.height = sps.pic_height_in_luma_samples - static_cast<uint32_t>(cropY);
  return true;
}

// Reads up to the picture order count width. The window is handed back rather than applied, and
// stays empty when the SPS has none.
bool readHeaderAndSize(SpsReader& r, H265SpsState& sps, std::optional<ConformanceWindow>& window) {
  uint32_t ignored = 0;
  if (!r.u(sps.vps_id, 4) || !r.u(sps.sps_max_sub_layers_minus1, 3) || !r.skip(1)) return false;
  // Sized here for readCodingTools, which indexes it by sub-layer. The 3-bit field allows at most
  // 8 entries.
  sps.sps_max_dec_pic_buffering_minus1.assign(sps.sps_max_sub_layers_minus1 + 1, 0);
  if (!skipProfileTierLevel(r, sps.sps_max_sub_layers_minus1)) return false;
  if (!r.ue(sps.id) || !r.ue(sps.chroma_format_idc)) return false;
  if (sps.chroma_format_idc > kMaxChromaFormatIdc) return false;
  if (sps.chroma_format_idc == 3 && !r.flag(sps.separate_colour_plane_flag)) return false;
  if (!r.ue(sps.pic_width_in_luma_samples) || !r.ue(sps.pic_height_in_luma_samples)) return false;
  if (sps.pic_width_in_luma_samples == 0 || sps.pic_height_in_luma_samples == 0 ||
      sps.pic_width_in_luma_samples > H265SpsParser::kMaxPictureDimension ||
      sps.pic_height_in_luma_samples > H265SpsParser::kMaxPictureDimension) {
    return false;
  }
  uint32_t windowFlag = 0;
  if (!r.flag(windowFlag)) return false;
  if (windowFlag) {
    ConformanceWindow w;
    if (!r.ue(w.left) || !r.ue(w.right) || !r.ue(w.top) || !r.ue(w.bottom)) return false;
    window = w;
  }
  // bit depths of luma and chroma, not kept
  if (!r.ue(ignored) || !r.ue(ignored) || !r.ue(sps.log2_max_pic_order_cnt_lsb_minus4)) {
    return false;
  }
  return sps.log2_max_pic_order_cnt_lsb_minus4 <= kMaxLog2MaxPicOrderCntLsbMinus4;
}

bool readCodingTools(SpsReader& r, H265SpsState& sps) {
  uint32_t orderingInfoPresent = 0, ignored = 0;
  if (!r.flag(orderingInfoPresent)) return false;
  // Without per-layer information one entry is coded, for the highest sub-layer. With
  // sps_max_sub_layers_minus1 at 2, just entry 2 is read and entries 0 and 1 stay 0.
  for (uint32_t i = orderingInfoPresent ? 0 : sps.sps_max_sub_layers_minus1;
       i <= sps.sps_max_sub_layers_minus1; ++i) {
    // max_num_reorder_pics and max_latency_increase_plus1 are not kept
    if (!r.ue(sps.sps_max_dec_pic_buffering_minus1[i]) || !r.ueSkip() || !r.ueSkip()) {
      return false;
    }
  }
  if (!r.ue(sps.log2_min_luma_coding_block_size_minus3) ||
      !r.ue(sps.log2_diff_max_min_luma_coding_block_size)) {
    return false;
  }
  // transform block sizes and hierarchy depths
  for (int k = 0; k < 4; ++k) {
    if (!r.ueSkip()) return false;
  }
  uint32_t scalingListEnabled = 0;
  if (!r.flag(scalingListEnabled)) return false;
  if (scalingListEnabled) {
    uint32_t dataPresent = 0;
    if (!r.flag(dataPresent)) return false;
    // Scaling lists can be enabled without data in the SPS, and then there is nothing to skip.
    if (dataPresent && !skipScalingListData(r)) return false;
  }
  uint32_t pcmEnabled = 0;
  if (!r.skip(1) || !r.flag(sps.sample_adaptive_offset_enabled_flag) || !r.flag(pcmEnabled)) {
    return false;
  }
  // The PCM fields are two 4-bit depths, two block sizes and a loop filter flag, present only when
  // PCM is enabled.
  if (pcmEnabled && (!r.skip(4) || !r.skip(4) || !r.ue(ignored) || !r.ue(ignored) || !r.skip(1))) {
    return false;
  }
  return true;
}

}  // namespace

std::optional<H265SpsState> H265SpsParser::ParseSps(const uint8_t* data, size_t length) {
  std::vector<uint8_t> rbsp = H265ParseRbsp(data, length);
  BitBuffer bits(rbsp.data(), rbsp.size());
  SpsReader r(bits);
  H265SpsState sps;
  std::optional<ConformanceWindow> window;
  // The chain stops at the first failure, so no reader starts from a wrong bit position.
  if (!readHeaderAndSize(r, sps, window) || !readCodingTools(r, sps) ||
      !readShortTermSets(r, sps) || !readLongTermPictures(r, sps) ||
      !r.flag(sps.sps_temporal_mvp_enabled_flag)) {
    return std::nullopt;
  }
  // The coded size stands when there is no window; otherwise the window replaces it or rejects the
  // SPS.
  sps.width = sps.pic_width_in_luma_samples;
  sps.height = sps.pic_height_in_luma_samples;
  if (window && !applyConformanceWindow(*window, sps)) return std::nullopt;
  return sps;
}

}  // namespace webrtc
