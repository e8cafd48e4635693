/*
 * Builds a luma test picture in layers (flat background, moving bar, grain, number cells) and
 * reads the number back from one sample per cell. The cells come last because in a low picture the
 * grain's half reaches into their rows: at 512x16 grain starts at row 8, cells fill rows 0 to 15.
 * Writer and reader share cellSizeFor(), so both must change together.
 */
#include "platform/webrtc/synthetic_picture.h"

#include <algorithm>
#include <cstring>

namespace platform::rtc {
namespace {
constexpr int kBits = 32;
constexpr uint8_t kOne = 235, kZero = 16, kBackground = 80, kBar = 200;
constexpr int kBarWidth = 24, kBarStep = 8;
constexpr int kNoiseAmplitude = 10;

// Grain that changes every frame in the lower half, as a camera's sensor gives it: without it
// the picture compresses far below any bitrate and rate control would never be exercised.
void addGrain(RtcPixelBuffer& picture, uint32_t number) {
  // The added 1 keeps frame 0 from seeding the xorshift with zero, a state it never leaves.
  uint32_t state = number * 2654435761u + 1;
  for (int y = picture.height / 2; y < picture.height; ++y) {
    uint8_t* row = picture.data.data() + size_t(y) * size_t(picture.strideY);
    for (int x = 0; x < picture.width; ++x) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      // Adds -10 to 10, so the background stays within 70 to 90 and the bar within 190 to 210,
      // with no wrap in a byte.
      row[x] = uint8_t(int(row[x]) + int(state % (2 * kNoiseAmplitude + 1)) - kNoiseAmplitude);
    }
  }
}

// 0 when the picture is too narrow for the number.
int cellSizeFor(int width) {
  if (width >= kBits * 16) return 16;
  if (width >= kBits * 8) return 8;
  return 0;
}
}  // namespace

std::shared_ptr<RtcPixelBuffer> drawSyntheticPicture(int width, int height, uint32_t number) {
  auto picture = RtcMakeNV12Buffer(width, height);
  if (!picture) return nullptr;
  uint8_t* luma = picture->data.data();
  const size_t stride = size_t(picture->strideY);
  std::memset(luma, kBackground, stride * size_t(height));
  const int cell = height >= cellSizeFor(width) ? cellSizeFor(width) : 0;
  // The 64-bit product keeps the motion even for large numbers. At width 640, frame 79 starts the
  // bar at 632 and it is clipped to 8 pixels.
  const int barX = int((uint64_t(number) * kBarStep) % uint64_t(width));
  const int barEnd = std::min(width, barX + kBarWidth);
  for (int y = cell; y < height; ++y)
    std::memset(luma + size_t(y) * stride + size_t(barX), kBar, size_t(barEnd - barX));
  addGrain(*picture, number);
  if (cell == 0) return picture;
  for (int bit = 0; bit < kBits; ++bit) {
    // Highest bit first: number 5 ends in bright, dark, bright.
    const uint8_t value = (number >> (kBits - 1 - bit)) & 1 ? kOne : kZero;
    for (int y = 0; y < cell; ++y)
      std::memset(luma + size_t(y) * stride + size_t(bit * cell), value, size_t(cell));
  }
  return picture;
}

std::optional<uint32_t> readSyntheticPictureNumber(const RtcPixelBuffer& picture) {
  const int cell = cellSizeFor(picture.width);
  if (!RtcIsCompleteNV12(picture) || cell == 0 || picture.height < cell) return std::nullopt;
  const size_t middle = size_t(cell / 2);
  uint32_t number = 0;
  for (int bit = 0; bit < kBits; ++bit) {
    // Samples the cell's centre, farthest from edges that coding blurs.
    const uint8_t value =
        picture.data[middle * size_t(picture.strideY) + size_t(bit * cell) + middle];
    number = number << 1 | (value > 128);
  }
  return number;
}

}  // namespace platform::rtc
