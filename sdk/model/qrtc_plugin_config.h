#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A width and height in pixels.
struct RtcVideoDimensions {
  int32_t width = 0;
  int32_t height = 0;

  bool operator==(const RtcVideoDimensions&) const = default;
};

// A rectangle: origin and size.
struct RtcRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const RtcRect&) const = default;
};

// An RGBA colour, each component 0 to 1.
struct RtcColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  static RtcColor white() { return RtcColor{1, 1, 1, 1}; }
  static RtcColor black() { return RtcColor{0, 0, 0, 1}; }

  bool operator==(const RtcColor&) const = default;
};

// Set-up of the beauty plug-in.
struct RtcBeautyConfig {
  RtcVideoDimensions dimensions;
  bool landscapeLeft = false;
  int64_t frameRate = 0;
};

// A beauty effect resource.
struct QRTCEffectParams {
  std::string resourcePath;
  std::string resourceId;
};

// One watermark.
struct QRTCWatermarkParam {
  int64_t watermarkType = 0;
  RtcRect rect;
  std::string watermarkResource;
  double textSize = 32.0;
  RtcColor textColor = RtcColor::white();
  double strokeWidth = 1.0;
  RtcColor strokeColor = RtcColor::black();

  bool isEqual(const QRTCWatermarkParam& other) const;
  bool operator==(const QRTCWatermarkParam& other) const { return isEqual(other); }
};

// The watermarks of a video, in drawing order.
struct QRTCWatermarkParams {
  std::vector<std::shared_ptr<QRTCWatermarkParam>> params;

  // The same number of watermarks, equal at each index (order matters).
  bool isEqual(const QRTCWatermarkParams& other) const;
  bool operator==(const QRTCWatermarkParams& other) const { return isEqual(other); }
};

// Set-up of the video-process plug-in. Copies carry the frame rate as well as the resolution.
struct QRTCVideoProcessConfig {
  RtcVideoDimensions resolution;
  int32_t fps = 0;
};
