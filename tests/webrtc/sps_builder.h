#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "webrtc/rtc_base/bit_writer.h"

namespace webrtc::test {

// The fields of an H.265 SPS that the reader looks at, written as an SPS NAL unit body (after
// the 2-byte NAL unit header). The defaults are a plain 4:2:0 stream without reference sets.
struct SpsBuilder {
  struct ExplicitSet {
    uint32_t negative = 0, positive = 0;
  };
  struct PredictedSet {
    uint32_t flagCount = 0;  // used_by_curr_pic_flag bits written, each 1; from the set before
  };
  struct ShortTermSet {
    std::optional<ExplicitSet> explicitSet;
    std::optional<PredictedSet> predicted;
  };

  uint32_t vpsId = 0, spsId = 0, maxSubLayersMinus1 = 0;
  bool subLayerProfileAndLevelPresent = false;
  uint32_t chromaFormatIdc = 1, separateColourPlane = 0;
  uint32_t width = 176, height = 144;
  std::optional<std::vector<uint32_t>> window;  // left, right, top, bottom
  uint32_t log2MaxPocLsbMinus4 = 4;
  bool scalingListData = false;
  bool pcm = false;
  std::vector<ShortTermSet> shortTermSets;
  std::optional<uint32_t> shortTermSetCount;  // overrides shortTermSets.size()
  std::optional<uint32_t> longTermPictures;
  bool trailingVui = true;

  std::vector<uint8_t> build() const {
    BitWriter w;
    w.u(vpsId, 4).u(maxSubLayersMinus1, 3).u(1, 1);
    w.u(0x01, 8).u(0x60000000, 32).u(0x9, 4).u(0, 43).u(0, 1).u(93, 8);
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
      w.u(subLayerProfileAndLevelPresent, 1).u(subLayerProfileAndLevelPresent, 1);
    }
    if (maxSubLayersMinus1 > 0) {
      for (uint32_t i = maxSubLayersMinus1; i < 8; ++i) w.u(0, 2);
    }
    for (uint32_t i = 0; i < maxSubLayersMinus1 && subLayerProfileAndLevelPresent; ++i) {
      w.u(0x01, 8).u(0, 32).u(0, 4).u(0, 43).u(0, 1).u(90, 8);
    }
    w.ue(spsId).ue(chromaFormatIdc);
    if (chromaFormatIdc == 3) w.u(separateColourPlane, 1);
    w.ue(width).ue(height).u(window.has_value(), 1);
    if (window) {
      for (uint32_t offset : *window) w.ue(offset);
    }
    w.ue(0).ue(0).ue(log2MaxPocLsbMinus4);
    w.u(1, 1);
    for (uint32_t i = 0; i <= maxSubLayersMinus1; ++i) w.ue(4).ue(2).ue(0);
    w.ue(0).ue(3).ue(0).ue(3).ue(1).ue(1);
    w.u(scalingListData, 1);
    if (scalingListData) {
      w.u(1, 1);
      writeScalingLists(w);
    }
    w.u(0, 1).u(1, 1).u(pcm, 1);
    if (pcm) w.u(7, 4).u(7, 4).ue(0).ue(2).u(1, 1);
    writeShortTermSets(w);
    w.u(longTermPictures.has_value(), 1);
    if (longTermPictures) {
      w.ue(*longTermPictures);
      for (uint32_t i = 0; i < *longTermPictures && i < 64; ++i)
        w.u(i, log2MaxPocLsbMinus4 + 4).u(1, 1);
    }
    w.u(1, 1);
    // strong intra smoothing, then a VUI flag with nothing valid behind it
    if (trailingVui) w.u(1, 1).u(1, 1).u(0xFFFF, 16);
    return w.bytes();
  }

 private:
  static void writeScalingLists(BitWriter& w) {
    for (int sizeId = 0; sizeId < 4; ++sizeId) {
      for (int matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
        // Explicit coefficients for the first matrix of each size, predicted for the others.
        if (matrixId == 0) {
          w.u(1, 1);
          if (sizeId > 1) w.se(8);
          const int count = sizeId == 0 ? 16 : 64;
          for (int k = 0; k < count; ++k) w.se(k % 2 ? -1 : 1);
        } else {
          w.u(0, 1).ue(0);
        }
      }
    }
  }

  void writeShortTermSets(BitWriter& w) const {
    const uint32_t count = shortTermSetCount.value_or(uint32_t(shortTermSets.size()));
    w.ue(count);
    for (size_t i = 0; i < shortTermSets.size(); ++i) {
      const auto& set = shortTermSets[i];
      if (i > 0) w.u(set.predicted.has_value(), 1);
      if (set.predicted) {
        w.u(0, 1).ue(0);
        for (uint32_t j = 0; j < set.predicted->flagCount; ++j) w.u(1, 1);
      } else {
        w.ue(set.explicitSet->negative).ue(set.explicitSet->positive);
        for (uint32_t k = 0; k < set.explicitSet->negative + set.explicitSet->positive && k < 64;
             ++k) {
          w.ue(k).u(1, 1);
        }
      }
    }
  }
};

}  // namespace webrtc::test
