/*
 * Checks the codec lookups in both directions, from payload name to type and from type number to
 * name, plus the histogram value for each name and the defaults and equality of the H265 settings.
 * The lookups run over tables of expected rows, while the settings test changes two copies step by
 * step. The tests share no state, so their order does not matter.
 */
#include "webrtc/api/video/video_codec_type.h"

#include <gtest/gtest.h>

#include <string>

#include "webrtc/api/video_codecs/video_codec.h"

namespace webrtc {
namespace {

TEST(CodecTypeTable, PayloadNamesMapToTypesWithoutRegardToCase) {
  struct Case {
    std::string name;
    VideoCodecType type;
  };
  // Names match as a whole: "H.265" and "H2650" fall back to Generic, and so does "AV1", because
  // the table's name for that type is "AV1X".
  const Case cases[] = {
      {"h265", VideoCodecType::H265},       {"H263", VideoCodecType::H263},
      {"h263", VideoCodecType::H263},       {"H264", VideoCodecType::H264},
      {"vp8", VideoCodecType::VP8},         {"VP9", VideoCodecType::VP9},
      {"AV1X", VideoCodecType::AV1},        {"multiplex", VideoCodecType::Multiplex},
      {"H.265", VideoCodecType::Generic},   {"AV1", VideoCodecType::Generic},
      {"Generic", VideoCodecType::Generic}, {"", VideoCodecType::Generic},
      {"H2650", VideoCodecType::Generic},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PayloadStringToCodecType(c.name), c.type) << c.name;
  }
}

TEST(CodecTypeTable, NumberingNamesAndHistogramValues) {
  struct Row {
    int value;
    const char* name;
    int histogram;
  };
  const Row rows[] = {{0, "Generic", 0}, {1, "VP8", 1},  {2, "VP9", 2},  {3, "AV1X", 0},
                      {4, "H263", 0},    {5, "H264", 3}, {6, "H265", 4}, {7, "Multiplex", 0}};
  for (const auto& row : rows) {
    // Casting from the integer pins the numbering, so reordering the enumerators fails here.
    auto type = static_cast<VideoCodecType>(row.value);
    EXPECT_STREQ(CodecTypeToPayloadString(type), row.name);
    EXPECT_EQ(EncoderCodecTypeHistogramValue(row.name), row.histogram) << row.name;
  }
  EXPECT_EQ(EncoderCodecTypeHistogramValue("unknown"), 0);
}

TEST(CodecTypeTableDeathTest, TypeOutsideTableAborts) {
  EXPECT_DEATH(CodecTypeToPayloadString(static_cast<VideoCodecType>(8)), "");
}

TEST(CodecTypeH265Settings, DefaultsAndEquality) {
  VideoCodecH265 a = GetDefaultH265Settings();
  EXPECT_TRUE(a.frameDroppingOn);
  EXPECT_EQ(a.keyFrameInterval, 3000);
  EXPECT_EQ(a.vpsData, nullptr);
  EXPECT_EQ(a.spsLen, 0u);

  const uint8_t vps1[] = {1, 2}, vps2[] = {3, 4}, sps1[] = {5, 6}, sps2[] = {5, 7};
  VideoCodecH265 b = a;
  a.vpsData = vps1;
  a.vpsLen = 2;
  b.vpsData = vps2;
  b.vpsLen = 2;
  EXPECT_EQ(a, b) << "the VPS bytes are not compared";
  b.vpsLen = 1;
  EXPECT_NE(a, b);
  b.vpsLen = 2;
  a.spsData = sps1;
  b.spsData = sps2;
  // Equal lengths with a differing last byte (6 against 7) show that the SPS contents are
  // compared.
  a.spsLen = b.spsLen = 2;
  EXPECT_NE(a, b);
  b.spsData = sps1;
  EXPECT_EQ(a, b);
  b.keyFrameInterval = 10;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace webrtc
