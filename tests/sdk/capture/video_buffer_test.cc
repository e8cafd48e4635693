#include "sdk/capture/video_buffer.h"

#include <gtest/gtest.h>

#include <functional>

#include "sdk/capture/frame_scaler.h"

using capture::FrameCropper;
using capture::FrameScaler;
using capture::makeNV12Buffer;

namespace {
// Paints luma with the value each pixel's column and row make, so a pixel of a scaled or
// cropped image tells where in the source it came from.
void paintRegion(RtcPixelBuffer& buffer, int x0, int y0, int w, int h, uint8_t value) {
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x)
      buffer.data[size_t(y) * size_t(buffer.strideY) + size_t(x)] = value;
}
uint8_t lumaAt(const RtcPixelBuffer& buffer, int x, int y) {
  return buffer.data[size_t(y) * size_t(buffer.strideY) + size_t(x)];
}
}  // namespace

TEST(VideoBufferCopy, RefusesBuffersThatDoNotHoldTheImage) {
  auto source = makeNV12Buffer(64, 48);
  paintRegion(*source, 0, 0, 64, 48, 77);
  struct Case {
    const char* name;
    std::function<void(RtcPixelBuffer&)> spoil;
    bool copies;
  };
  const Case cases[] = {
      {"whole buffer", [](RtcPixelBuffer&) {}, true},
      {"data one byte short", [](RtcPixelBuffer& b) { b.data.pop_back(); }, false},
      {"no data", [](RtcPixelBuffer& b) { b.data.clear(); }, false},
      {"stride larger than data", [](RtcPixelBuffer& b) { b.strideY *= 2; }, false},
      {"other size", [](RtcPixelBuffer& b) { b.height = 24; }, false},
      {"not NV12", [](RtcPixelBuffer& b) { b.pixelFormat = 0; }, false},
  };
  for (const auto& c : cases) {
    auto destination = makeNV12Buffer(64, 48);
    c.spoil(*destination);
    size_t size = destination->data.size();
    EXPECT_EQ(capture::copyNV12(*source, *destination), c.copies) << c.name;
    EXPECT_EQ(destination->data.size(), size) << c.name;
    if (c.copies) {
      EXPECT_EQ(destination->data, source->data) << c.name;
    }
  }
  auto shortSource = makeNV12Buffer(64, 48);
  shortSource->data.resize(100);
  EXPECT_FALSE(capture::copyNV12(*shortSource, *makeNV12Buffer(64, 48)));
}

TEST(VideoBufferPool, ReusesABufferOnlyOnceItsHoldersAreGone) {
  auto pool = capture::VideoBufferPool::create(32, 16);
  auto first = pool->acquire();
  RtcPixelBuffer* firstAddress = first.get();
  auto second = pool->acquire();
  EXPECT_NE(second.get(), firstAddress);
  first.reset();
  EXPECT_EQ(pool->idleCount(), 1u);
  auto third = pool->acquire();
  EXPECT_EQ(third.get(), firstAddress);
  EXPECT_TRUE(capture::isCompleteNV12(*third));
  // A buffer that outlives its pool is simply freed.
  pool.reset();
  third.reset();
  EXPECT_FALSE(capture::VideoBufferPool::create(0, 16));
}

TEST(VideoBufferScale, GivesTheAskedSizes) {
  struct Case {
    int fromWidth, fromHeight, toWidth, toHeight;
  };
  const Case cases[] = {{1280, 720, 640, 360},
                        {1920, 1080, 1280, 720},
                        {640, 480, 1280, 960},
                        {1281, 721, 640, 360},
                        {1280, 720, 143, 175}};
  for (const auto& c : cases) {
    auto source = makeNV12Buffer(c.fromWidth, c.fromHeight);
    auto scaled = FrameScaler(c.toWidth, c.toHeight).scale(*source);
    ASSERT_TRUE(scaled) << c.fromWidth << "->" << c.toWidth;
    EXPECT_EQ(scaled->width, c.toWidth);
    EXPECT_EQ(scaled->height, c.toHeight);
    EXPECT_TRUE(capture::isCompleteNV12(*scaled));
  }
}

TEST(VideoBufferScale, RefusesRectanglesOutsideAndIncompleteSources) {
  auto source = makeNV12Buffer(640, 480);
  FrameScaler scaler(100, 100);
  EXPECT_FALSE(scaler.scaleRect(*source, 600, 0, 100, 100));
  EXPECT_FALSE(scaler.scaleRect(*source, 0, 400, 100, 100));
  EXPECT_FALSE(scaler.scaleRect(*source, -2, 0, 100, 100));
  EXPECT_FALSE(scaler.scaleRect(*source, 0, 0, 0, 100));
  source->data.resize(source->data.size() / 2);
  EXPECT_FALSE(scaler.scale(*source));
}

TEST(CameraCrop, TakesTheCropSizeFromTheScaledImageAtItsLowerLeftOffset) {
  // 1280x720 scaled by 0.75 is 960x540; 144x176 at (30, 15) from the lower left is, in the
  // source counted from the top, x 40 to 232 and y 465 to 700.
  auto source = makeNV12Buffer(1280, 720);
  paintRegion(*source, 0, 0, 1280, 720, 10);
  paintRegion(*source, 40, 466, 192, 234, 200);
  FrameCropper cropper(144, 176);
  auto cropped = cropper.crop(*source);
  ASSERT_TRUE(cropped);
  EXPECT_EQ(cropped->width, 144);
  EXPECT_EQ(cropped->height, 176);
  // Inside, away from the edges that bilinear filtering blends, the crop is all the marked
  // region.
  for (int y = 4; y < 172; y += 8)
    for (int x = 4; x < 140; x += 8) ASSERT_EQ(lumaAt(*cropped, x, y), 200) << x << "," << y;
  // A source too small for the crop gives none.
  EXPECT_FALSE(cropper.crop(*makeNV12Buffer(160, 120)));
}
