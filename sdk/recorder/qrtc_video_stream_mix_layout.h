#pragma once

#include <cstdint>
#include <memory>

#include "sdk/model/qrtc_plugin_config.h"

// Where each participant goes in a mixed picture, as fractions of it (x, y, width, height).
class QRTCVideoStreamMixLayout {
 public:
  virtual ~QRTCVideoStreamMixLayout() = default;

  // 1 PasTile, 2 Tile, anything else PIP.
  static std::shared_ptr<QRTCVideoStreamMixLayout> newLayoutWithType(int64_t type);

  uint64_t mixCount() const { return mixCount_; }
  void setMixCount(uint64_t count) { mixCount_ = count; }
  uint64_t maxCount() const { return maxCount_; }
  void setMaxCount(uint64_t count) { maxCount_ = count; }

  // The zero rectangle for an index outside the mix; the whole picture for a single user.
  RtcRect videoMixLayoutAtIndex(uint64_t index) const;

 protected:
  // The small pictures' side: one picture of maxCount - 1 along an edge, in single precision.
  float smallSide() const;
  virtual RtcRect rectangleAtIndex(uint64_t) const { return {}; }

 private:
  uint64_t mixCount_ = 0;
  uint64_t maxCount_ = 0;
};

// The first user fills the picture; the others line its bottom edge from right to left.
class QRTCVideoStreamMixPIPLayout : public QRTCVideoStreamMixLayout {
 protected:
  RtcRect rectangleAtIndex(uint64_t index) const override;
};

// The first user fills all but a column on the right; the others fill that column from the top.
class QRTCVideoStreamMixPasTileLayout : public QRTCVideoStreamMixLayout {
 protected:
  RtcRect rectangleAtIndex(uint64_t index) const override;
};

// Two columns of up to three rows.
class QRTCVideoStreamMixTileLayout : public QRTCVideoStreamMixLayout {
 protected:
  RtcRect rectangleAtIndex(uint64_t index) const override;
};
