// A known NV12 picture for pixel checks: four quadrants of known colours, and the BGRA
// values a BT.601 video-range conversion gives for them.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/webrtc/rtc_video_frame_buffer.h"

namespace nv12_pattern {

struct Colour {
  uint8_t y, u, v;  // what the picture holds
  uint8_t b, g, r;  // what a conversion to BGRA shows
};

// Upper left white, upper right black, lower left red, lower right blue.
inline constexpr std::array<Colour, 4> kQuadrants{{{235, 128, 128, 255, 255, 255},
                                                   {16, 128, 128, 0, 0, 0},
                                                   {81, 90, 240, 0, 0, 255},
                                                   {41, 240, 110, 255, 0, 0}}};

inline int quadrantOf(int x, int y, int width, int height) {
  return (y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1);
}

// A video-range NV12 buffer of that size (even sides) painted with the quadrants.
inline std::shared_ptr<RtcPixelBuffer> makePicture(int width, int height) {
  auto buffer = std::make_shared<RtcPixelBuffer>(width, height);
  buffer->pixelFormat = kRtcPixelFormatNV12;
  buffer->strideY = width;
  buffer->strideUV = width;
  buffer->data.resize(size_t(width) * size_t(height) * 3 / 2);
  uint8_t* chroma = buffer->data.data() + size_t(width) * size_t(height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Colour& c = kQuadrants[quadrantOf(x, y, width, height)];
      buffer->data[size_t(y) * size_t(width) + size_t(x)] = c.y;
      if (y % 2 == 0 && x % 2 == 0) {
        chroma[size_t(y / 2) * size_t(width) + size_t(x)] = c.u;
        chroma[size_t(y / 2) * size_t(width) + size_t(x) + 1] = c.v;
      }
    }
  }
  return buffer;
}

// Which of the picture's quadrants each quadrant of an image shows (upper left, upper right,
// lower left, lower right).
using Layout = std::array<int, 4>;
inline constexpr Layout kUpright{0, 1, 2, 3};
// The picture turned a quarter clockwise.
inline constexpr Layout kTurnedClockwise{2, 0, 3, 1};

// Empty when every pixel of the BGRA image shows the picture's quadrants within `tolerance`;
// otherwise where and what differs first. Pixels less than `margin` away from the line between
// two quadrants are not looked at (a scaler blends them).
inline std::string differences(const RtcPixelBuffer& image, int width, int height,
                               int tolerance = 3, int margin = 0, const Layout& layout = kUpright) {
  auto nearBorder = [margin](int at, int side) {
    return at >= side / 2 - margin && at < side / 2 + margin;
  };
  if (image.pixelFormat != kRtcPixelFormatBGRA) return "not a BGRA image";
  if (image.width != width || image.height != height)
    return "size " + std::to_string(image.width) + "x" + std::to_string(image.height);
  const size_t stride = image.strideY > 0 ? size_t(image.strideY) : size_t(width) * 4;
  if (image.data.size() < stride * size_t(height)) return "short data";
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (nearBorder(x, width) || nearBorder(y, height)) continue;
      const Colour& c = kQuadrants[size_t(layout[size_t(quadrantOf(x, y, width, height))])];
      const uint8_t* p = image.data.data() + size_t(y) * stride + size_t(x) * 4;
      const std::array<int, 4> want{c.b, c.g, c.r, 255};
      for (int i = 0; i < 4; ++i) {
        if (std::abs(int(p[i]) - want[i]) > tolerance)
          return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") byte " +
                 std::to_string(i) + " is " + std::to_string(p[i]) + ", not " +
                 std::to_string(want[i]);
      }
    }
  }
  return "";
}

}  // namespace nv12_pattern
