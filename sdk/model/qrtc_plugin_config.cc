/*
 * Compares watermarks by value: the list version walks both vectors in step and hands each pair to
 * the single-watermark comparison.
 */
#include "sdk/model/qrtc_plugin_config.h"

bool QRTCWatermarkParam::isEqual(const QRTCWatermarkParam& other) const {
  if (this == &other) return true;
  return watermarkType == other.watermarkType && rect == other.rect &&
         watermarkResource == other.watermarkResource && textSize == other.textSize &&
         textColor == other.textColor && strokeWidth == other.strokeWidth &&
         strokeColor == other.strokeColor;
}

bool QRTCWatermarkParams::isEqual(const QRTCWatermarkParams& other) const {
  if (this == &other) return true;
  // Equal sizes keep the index into other.params in range below.
  if (params.size() != other.params.size()) return false;
  for (size_t i = 0; i < params.size(); ++i) {
    const auto& a = params[i];
    const auto& b = other.params[i];
    // Equal pointers cover a shared object and two nulls, so a null found after this is on one
    // side only.
    if (a == b) continue;
    if (!a || !b || !a->isEqual(*b)) return false;
  }
  return true;
}
