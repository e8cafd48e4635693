/*
 * Pins down how the H.265 bit reader, the parameter-set parsers and the NAL unit finder treat good
 * and broken input. The SPS tests change fields of an SpsBuilder, turn it into bytes with build()
 * and hand these to H265SpsParser, which gives back a state or nothing. Fields are variable in
 * length, so a right value late in the SPS also shows that what came before was read with the
 * right number of bits. The other tests write their bytes by hand or with BitWriter. No test
 * leaves state behind for another.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/webrtc/sps_builder.h"
#include "webrtc/common_video/h265/h265_common.h"
#include "webrtc/common_video/h265/h265_pps_parser.h"
#include "webrtc/common_video/h265/h265_sps_parser.h"
#include "webrtc/common_video/h265/h265_vps_parser.h"
#include "webrtc/rtc_base/bit_buffer.h"
#include "webrtc/rtc_base/bit_writer.h"

namespace webrtc {
namespace {

using test::SpsBuilder;

// The byte buffer ends with this call, so the returned state must not refer into it. An empty
// optional means the parser refused the SPS.
std::optional<H265SpsState> parse(const SpsBuilder& builder) {
  auto bytes = builder.build();
  return H265SpsParser::ParseSps(bytes.data(), bytes.size());
}

TEST(H265BitBuffer, ExpGolombCodesAndTheirLimits) {
  // The codes follow each other without alignment: 0 is "1", 6 is "00111", -3 maps to 6 and so is
  // "00111" again, 4 maps to 7 and is "0001000". The 12 plain bits thus start at bit 18, and read
  // back right only if each code used up its exact length.
  auto bits = BitWriter().ue(0).ue(6).se(-3).se(4).u(0xABC, 12).bytes();
  BitBuffer reader(bits.data(), bits.size());
  uint32_t v = 0;
  int32_t s = 0;
  ASSERT_TRUE(reader.ReadExponentialGolomb(v));
  EXPECT_EQ(v, 0u);
  ASSERT_TRUE(reader.ReadExponentialGolomb(v));
  EXPECT_EQ(v, 6u);
  ASSERT_TRUE(reader.ReadSignedExponentialGolomb(s));
  EXPECT_EQ(s, -3);
  ASSERT_TRUE(reader.ReadSignedExponentialGolomb(s));
  EXPECT_EQ(s, 4);
  ASSERT_TRUE(reader.ReadBits(v, 12));
  EXPECT_EQ(v, 0xABCu);

  // 31 leading zeros is the longest code; 32 fails, as does a code cut short.
  auto longest = BitWriter().ue(0xFFFFFFFEu).bytes();
  // A code stores value + 1, here 0xFFFFFFFF, which fills 32 bits and so has 31 zeros in front.
  // One more would not fit in the uint32_t result.
  BitBuffer ok(longest.data(), longest.size());
  ASSERT_TRUE(ok.ReadExponentialGolomb(v));
  EXPECT_EQ(v, 0xFFFFFFFEu);
  auto tooLong = BitWriter().u(0, 32).u(1, 1).u(0, 32).bytes();
  BitBuffer bad(tooLong.data(), tooLong.size());
  EXPECT_FALSE(bad.ReadExponentialGolomb(v));
  // Fifteen zeros and a one call for fifteen more bits, but the buffer ends there.
  const uint8_t cut[] = {0x00, 0x01};
  BitBuffer shortCode(cut, sizeof cut);
  EXPECT_FALSE(shortCode.ReadExponentialGolomb(v));
  EXPECT_EQ(shortCode.RemainingBitCount(), 16u) << "a failed read keeps the position";
}

TEST(H265SpsParser, SizesIdsAndConformanceWindows) {
  struct Case {
    std::string name;
    SpsBuilder sps;
    uint32_t width, height;
  };
  auto make = [](auto change) {
    SpsBuilder b;
    change(b);
    return b;
  };
  // Window offsets are left, right, top, bottom, counted in chroma units. In 4:2:0 a bottom offset
  // of 4 takes off 2 * 4 rows, 1088 - 8 = 1080. In 4:2:2 only the horizontal unit is 2, so {0, 8,
  // 0, 3} takes off 16 columns and 3 rows. Monochrome and 4:4:4 count single samples.
  const Case cases[] = {
      {"1080p coded as 1088 rows", make([](SpsBuilder& b) {
         b.width = 1920, b.height = 1088, b.window = std::vector<uint32_t>{0, 0, 0, 4};
       }),
       1920, 1080},
      {"4:2:2 right offset", make([](SpsBuilder& b) {
         b.chromaFormatIdc = 2, b.window = std::vector<uint32_t>{0, 8, 0, 3};
       }),
       176 - 16, 144 - 3},
      {"monochrome offsets as they are", make([](SpsBuilder& b) {
         b.chromaFormatIdc = 0, b.window = std::vector<uint32_t>{1, 2, 3, 4};
       }),
       176 - 3, 144 - 7},
      {"4:4:4 with separate planes", make([](SpsBuilder& b) {
         b.chromaFormatIdc = 3, b.separateColourPlane = 1,
         b.window = std::vector<uint32_t>{1, 0, 0, 1};
       }),
       175, 143},
      {"odd size without a window", make([](SpsBuilder& b) { b.width = 321, b.height = 239; }), 321,
       239},
      {"sub-layers with profile and level", make([](SpsBuilder& b) {
         b.maxSubLayersMinus1 = 2, b.subLayerProfileAndLevelPresent = true;
       }),
       176, 144},
      {"scaling lists and pcm", make([](SpsBuilder& b) { b.scalingListData = true, b.pcm = true; }),
       176, 144},
      {"largest 16-bit size", make([](SpsBuilder& b) { b.width = 65535, b.height = 8; }), 65535, 8},
  };
  for (const auto& c : cases) {
    auto sps = parse(c.sps);
    ASSERT_TRUE(sps) << c.name;
    EXPECT_EQ(sps->width, c.width) << c.name;
    EXPECT_EQ(sps->height, c.height) << c.name;
    // The coded width stays as written, while sps->width has the window taken off.
    EXPECT_EQ(sps->pic_width_in_luma_samples, c.sps.width) << c.name;
    // One entry for each sub-layer: maxSubLayersMinus1 = 2 gives 3.
    EXPECT_EQ(sps->sps_max_dec_pic_buffering_minus1.size(), c.sps.maxSubLayersMinus1 + 1);
  }
  SpsBuilder ids;
  ids.vpsId = 3, ids.spsId = 7;
  auto sps = parse(ids);
  ASSERT_TRUE(sps);
  EXPECT_EQ(sps->vps_id, 3u);
  EXPECT_EQ(sps->id, 7u);
  // This flag comes late in the SPS, so it is right only if the fields ahead of it were read with
  // their proper lengths.
  EXPECT_EQ(sps->sps_temporal_mvp_enabled_flag, 1u);
}

TEST(H265SpsParser, ReferencePictureSets) {
  SpsBuilder b;
  // Each entry fills one half of the pair: an explicit set lists its pictures, a predicted one
  // carries flags relative to the set before it. The first entry must therefore be explicit.
  b.shortTermSets = {{SpsBuilder::ExplicitSet{2, 1}, std::nullopt},
                     {std::nullopt, SpsBuilder::PredictedSet{4}}};
  b.longTermPictures = 3;
  auto sps = parse(b);
  ASSERT_TRUE(sps);
  ASSERT_EQ(sps->short_term_ref_pic_set.size(), 2u);
  const auto& first = sps->short_term_ref_pic_set[0];
  EXPECT_EQ(first.num_negative_pics, 2u);
  EXPECT_EQ(first.num_positive_pics, 1u);
  EXPECT_EQ(first.delta_poc_s0_minus1, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(first.delta_poc_s1_minus1, (std::vector<uint32_t>{2}));
  const auto& predicted = sps->short_term_ref_pic_set[1];
  EXPECT_EQ(predicted.inter_ref_pic_set_prediction_flag, 1u);
  EXPECT_EQ(predicted.used_by_curr_pic_flag, (std::vector<uint32_t>{1, 1, 1, 1}))
      << "2 negative + 1 positive pictures give 4 flags";
  EXPECT_EQ(sps->num_long_term_ref_pics_sps, 3u);
  EXPECT_EQ(sps->used_by_curr_pic_lt_sps_flag.size(), 3u);

  // A set predicted from a predicted set counts the reference's non-zero flags.
  b.shortTermSets.push_back({std::nullopt, SpsBuilder::PredictedSet{5}});
  b.longTermPictures.reset();
  sps = parse(b);
  ASSERT_TRUE(sps);
  EXPECT_EQ(sps->short_term_ref_pic_set[2].used_by_curr_pic_flag.size(), 5u);
}

TEST(H265SpsParser, RefusesMalformedAndHostileValues) {
  struct Case {
    std::string name;
    SpsBuilder sps;
  };
  auto make = [](auto change) {
    SpsBuilder b;
    change(b);
    return b;
  };
  const Case cases[] = {
      {"65 short-term sets", make([](SpsBuilder& b) { b.shortTermSetCount = 65; })},
      {"huge short-term set count", make([](SpsBuilder& b) { b.shortTermSetCount = 0xFFFFFFF0u; })},
      {"33 long-term pictures", make([](SpsBuilder& b) { b.longTermPictures = 33; })},
      {"huge long-term count", make([](SpsBuilder& b) { b.longTermPictures = 0xFFFFFFF0u; })},
      {"17 pictures in a set", make([](SpsBuilder& b) {
         // 9 + 8 = 17: each count is plausible alone, so the limit has to apply to the sum.
         b.shortTermSets = {{SpsBuilder::ExplicitSet{9, 8}, {}}};
       })},
      {"huge negative count", make([](SpsBuilder& b) {
         b.shortTermSets = {{SpsBuilder::ExplicitSet{0xFFFFFFF0u, 0}, {}}};
       })},
      {"positive count that wraps the sum", make([](SpsBuilder& b) {
         // 2 + 0xFFFFFFFE wraps to 0 in 32 bits, so a check of the sum alone would let this set
         // through.
         b.shortTermSets = {{SpsBuilder::ExplicitSet{2, 0xFFFFFFFFu - 1}, {}}};
       })},
      {"window wider than the picture", make([](SpsBuilder& b) {
         // 2 * (44 + 44) = 176 takes away the full width; a picture with no columns left is
         // refused too.
         b.window = std::vector<uint32_t>{44, 44, 0, 0};
       })},
      {"window that would wrap", make([](SpsBuilder& b) {
         // In 32 bits each offset acts as -2, so 176 - 2 * (-4) would give a believable width of
         // 184.
         b.window = std::vector<uint32_t>{0xFFFFFFFEu, 0xFFFFFFFEu, 0, 0};
       })},
      {"window as tall as the picture", make([](SpsBuilder& b) {
         // 2 * 72 = 144 leaves no rows.
         b.window = std::vector<uint32_t>{0, 0, 72, 0};
       })},
      {"width above 16 bits", make([](SpsBuilder& b) { b.width = 65536; })},
      {"height above 16 bits", make([](SpsBuilder& b) { b.height = 0x7FFFFFFF; })},
      {"zero width", make([](SpsBuilder& b) { b.width = 0; })},
      {"chroma format beyond 4:4:4", make([](SpsBuilder& b) { b.chromaFormatIdc = 4; })},
      {"POC LSB length beyond the standard",
       make([](SpsBuilder& b) { b.log2MaxPocLsbMinus4 = 13; })},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse(c.sps)) << c.name;
  }
  // Whatever is cut off, up to the temporal MVP flag in the last byte, fails the SPS.
  SpsBuilder whole;
  // With data after the last field the parser needs, a cut inside that tail could still parse.
  whole.trailingVui = false;
  const auto bytes = whole.build();
  // The whole SPS must pass first, or the failures below would prove nothing about the cuts.
  ASSERT_TRUE(H265SpsParser::ParseSps(bytes.data(), bytes.size()));
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(H265SpsParser::ParseSps(bytes.data(), cut)) << "cut at " << cut;
  }
}

TEST(H265SpsParser, EmulationPreventionBytesAreRemovedFirst) {
  SpsBuilder b;
  b.width = 8, b.height = 8;
  b.window = std::vector<uint32_t>{0, 0, 0, 0};
  auto bytes = b.build();
  // Escape every 00 00 xx (xx <= 3) the way an encoder does.
  std::vector<uint8_t> escaped;
  // Counts the zeros in a row just written. An inserted 3 breaks the run, and the byte after it
  // starts a new one: 00 00 00 becomes 00 00 03 00 with the count at 1.
  int zeros = 0;
  for (uint8_t byte : bytes) {
    if (zeros == 2 && byte <= 3) {
      escaped.push_back(3);
      zeros = 0;
    }
    escaped.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  // Without an inserted byte the test would pass even if the parser removed nothing.
  ASSERT_NE(escaped.size(), bytes.size()) << "the fixture must need escaping";
  auto sps = H265SpsParser::ParseSps(escaped.data(), escaped.size());
  ASSERT_TRUE(sps);
  EXPECT_EQ(sps->width, 8u);
}

TEST(H265ParameterSetIds, VpsPpsAndSliceReaders) {
  // The id is the top four bits: 0x2C is 0010 1100, which gives 2.
  const uint8_t vps[] = {0x2C};
  EXPECT_EQ(H265VpsParser::ParseVpsId(vps, 1), 2u);
  EXPECT_FALSE(H265VpsParser::ParseVpsId(vps, 0));

  auto pps = BitWriter().ue(5).ue(3).u(1, 1).bytes();
  uint32_t ppsId = 99, spsId = 99;
  ASSERT_TRUE(H265PpsParser::ParsePpsIds(pps.data(), pps.size(), &ppsId, &spsId));
  EXPECT_EQ(ppsId, 5u);
  EXPECT_EQ(spsId, 3u);
  auto onlyPps = BitWriter().ue(5).bytes();
  // 5 is coded as 00110, which leaves three bits of the byte, and these do not complete an SPS id.
  EXPECT_FALSE(H265PpsParser::ParsePpsIds(onlyPps.data(), 1, &ppsId, &spsId));

  // Bits 1, 0, then 011 (ue 2).
  const uint8_t slice[] = {0b10011000};
  EXPECT_EQ(H265PpsParser::ParsePpsIdFromSlice(slice, 1, 19), 2u);
  EXPECT_EQ(H265PpsParser::ParsePpsIdFromSlice(slice, 1, 23), 2u);
  // For type 1 the id starts right after the first bit: 00110 reads as 5, where types 19 and 23
  // skip one bit more and read 011 as 2.
  EXPECT_EQ(H265PpsParser::ParsePpsIdFromSlice(slice, 1, 1), 5u)
      << "no no_output_of_prior_pics_flag outside the IRAP range";
  EXPECT_FALSE(H265PpsParser::ParsePpsIdFromSlice(slice, 0, 1));
}

TEST(H265NaluFinder, StartCodesAndPayloadSizes) {
  const std::vector<uint8_t> stream = {0,    0,    0,    1,    0x40, 0x01, 0xAA, 0,    0,   1,
                                       0x42, 0x01, 0xBB, 0xCC, 0,    0,    1,    0x26, 0x01};
  auto indices = H265FindNaluIndices(stream.data(), stream.size());
  ASSERT_EQ(indices.size(), 3u);
  // The extra zero of a four-byte start code belongs to the code, so this unit starts at 0 and its
  // payload at 4. The next unit starts at 7, which ends this payload after 3 bytes. The last
  // payload runs to the end of the buffer, 19 - 17 = 2.
  EXPECT_EQ(indices[0].start_offset, 0u);
  EXPECT_EQ(indices[0].payload_start_offset, 4u);
  EXPECT_EQ(indices[0].payload_size, 3u);
  EXPECT_EQ(indices[1].start_offset, 7u);
  EXPECT_EQ(indices[1].payload_size, 4u);
  EXPECT_EQ(indices[2].payload_start_offset, 17u);
  EXPECT_EQ(indices[2].payload_size, 2u);
  const uint8_t tooShort[] = {0, 0};
  EXPECT_TRUE(H265FindNaluIndices(tooShort, 2).empty());
}

TEST(H265NaluFinder, RbspDropsOnlyEscapeBytes) {
  // A 3 is dropped only after two zeros. The one at index 8 follows a single zero, because the
  // escape dropped at index 6 restarted the count, so it stays. The last 3 goes although no byte
  // follows it.
  const uint8_t escaped[] = {0, 0, 3, 1, 0, 0, 3, 0, 3, 0, 0, 3};
  EXPECT_EQ(H265ParseRbsp(escaped, sizeof escaped),
            (std::vector<uint8_t>{0, 0, 1, 0, 0, 0, 3, 0, 0}));
}

}  // namespace
}  // namespace webrtc
