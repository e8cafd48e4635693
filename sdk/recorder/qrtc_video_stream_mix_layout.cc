/*
 * Turns a slot in the mix into a rectangle in fractions of the picture. Both counts have to be set
 * first, since a maximum of zero gives the zero rectangle for every index; a mix of one bypasses
 * the subclasses, which place the slots otherwise.
 */
#include "sdk/recorder/qrtc_video_stream_mix_layout.h"

std::shared_ptr<QRTCVideoStreamMixLayout> QRTCVideoStreamMixLayout::newLayoutWithType(
    int64_t type) {
  switch (type) {
    case 1:
      return std::make_shared<QRTCVideoStreamMixPasTileLayout>();
    case 2:
      return std::make_shared<QRTCVideoStreamMixTileLayout>();
    default:
      return std::make_shared<QRTCVideoStreamMixPIPLayout>();
  }
}

RtcRect QRTCVideoStreamMixLayout::videoMixLayoutAtIndex(uint64_t index) const {
  if (index > mixCount_ || index >= maxCount_) return {};
  if (mixCount_ == 1) return {0, 0, 1, 1};
  return rectangleAtIndex(index);
}

// A maximum of 6 gives 1/5 = 0.2; the guard keeps 1 from dividing by zero and 0 from wrapping
// around.
float QRTCVideoStreamMixLayout::smallSide() const {
  return maxCount_ > 1 ? 1.0f / float(maxCount_ - 1) : 1.0f;
}

RtcRect QRTCVideoStreamMixPIPLayout::rectangleAtIndex(uint64_t index) const {
  if (index == 0) return {0, 0, 1, 1};
  float s = smallSide();
  return {1.0f - float(index) * s, 1.0f - s, s, s};
}

RtcRect QRTCVideoStreamMixPasTileLayout::rectangleAtIndex(uint64_t index) const {
  float s = smallSide();
  if (index == 0) return {0, 0, 1.0f - s, 1};
  return {1.0f - s, float(index - 1) * s, s, s};
}

RtcRect QRTCVideoStreamMixTileLayout::rectangleAtIndex(uint64_t index) const {
  uint64_t n = mixCount();
  if (n > 6) return {};
  // Three users get two rows, so index 2 lands at (0, 0.5) and measures 0.5 by 0.5.
  int rows = n <= 2 ? 1 : n <= 4 ? 2 : 3;
  return {0.5 * double(index % 2), double(index / 2) / rows, 0.5, 1.0 / rows};
}
