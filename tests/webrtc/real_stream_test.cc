/*
 * Cuts recorded H.265 and H.263 streams into frames, sends each frame through the packetizer and
 * straight on to the depacketizer, in order and without loss, and expects the same bytes back. The
 * H.265 path also passes each payload through the parameter set tracker, which gives the bitstream
 * that is joined up. Depacketizer and tracker keep their state from frame to frame, so the frames
 * have to go through in stream order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/webrtc/packetizer_drain.h"
#include "tests/webrtc/real_streams.h"
#include "webrtc/common_video/h265/h265_common.h"
#include "webrtc/common_video/h265/h265_sps_parser.h"
#include "webrtc/modules/rtp_rtcp/source/rtp_format_h263.h"
#include "webrtc/modules/rtp_rtcp/source/rtp_format_h265.h"
#include "webrtc/modules/rtp_rtcp/source/video_rtp_depacketizer_h263.h"
#include "webrtc/modules/rtp_rtcp/source/video_rtp_depacketizer_h265.h"
#include "webrtc/modules/video_coding/h265_vps_sps_pps_tracker.h"

namespace webrtc {
namespace {

using test::AccessUnits;
using test::AnnexB;
using test::Bytes;
using test::NalusOf;
using test::ReadFixture;

TEST(H265RealStreams, SizesAndRoundTripThroughTracker) {
  struct Case {
    std::string file;
    uint16_t width, height;  // as ffprobe gives them
    size_t pictures;
  };
  const Case cases[] = {{"h265_350x198_2slices.hevc", 350, 198, 6},
                        {"h265_174x98_444.hevc", 174, 98, 4}};
  for (const auto& c : cases) {
    const auto nalus = NalusOf(ReadFixture(c.file));
    size_t spsCount = 0;
    for (const auto& nalu : nalus) {
      // Other unit types are skipped, and the count below keeps the test from passing on a stream
      // in which no SPS was found.
      if (nalu.type != kH265Sps) continue;
      // The parser takes the unit body, so the 2-byte H.265 header is cut off and the size shrinks
      // with it.
      auto sps = H265SpsParser::ParseSps(nalu.bytes.data() + 2, nalu.bytes.size() - 2);
      ASSERT_TRUE(sps) << c.file;
      EXPECT_EQ(sps->width, c.width) << c.file;
      EXPECT_EQ(sps->height, c.height) << c.file;
      ++spsCount;
    }
    EXPECT_GT(spsCount, 0u) << c.file;

    const auto units = AccessUnits(nalus);
    EXPECT_EQ(units.size(), c.pictures) << c.file;
    for (int maxPayload : {1200, 300}) {
      // Made anew for each payload size, so parameter sets kept from the 1200-byte pass cannot
      // help the 300-byte pass.
      H265VpsSpsPpsTracker tracker;
      VideoRtpDepacketizerH265 depacketizer;
      Bytes rebuilt;
      for (const auto& unit : units) {
        const Bytes frame = AnnexB(unit);
        RtpPacketizerH265 packetizer(frame, {maxPayload, 0, 0, 0},
                                     H265PacketizationMode::NonInterleaved);
        for (const auto& packet : test::DrainPackets(packetizer)) {
          auto parsed = depacketizer.Parse(CopyOnWriteBuffer(packet.payload));
          ASSERT_TRUE(parsed) << c.file;
          auto fixed = tracker.CopyAndFixBitstream(
              parsed->video_payload.cdata(), parsed->video_payload.size(), &parsed->video_header);
          ASSERT_EQ(fixed.action, H265VpsSpsPpsTracker::kInsert) << c.file;
          // The size is checked just where a key frame begins; other packets are not held to carry
          // one.
          if (parsed->video_header.frame_type == VideoFrameType::kVideoFrameKey &&
              parsed->video_header.is_first_packet_in_frame) {
            EXPECT_EQ(parsed->video_header.width, c.width) << c.file;
            EXPECT_EQ(parsed->video_header.height, c.height) << c.file;
          }
          rebuilt.insert(rebuilt.end(), fixed.bitstream.begin(), fixed.bitstream.end());
        }
      }
      // The comparison is with the units written out again, not with the file: NalusOf drops the
      // start codes and AnnexB puts 4-byte ones, so the length of the file's own start codes plays
      // no part.
      EXPECT_EQ(rebuilt, AnnexB(nalus)) << c.file << " at " << maxPayload;
    }
  }
}

TEST(H263RealStream, PicturesComeBackWithSizeAndType) {
  const auto pictures = test::H263Pictures(ReadFixture("h263_176x144.h263"));
  ASSERT_EQ(pictures.size(), 6u);
  // The fixture repeats key, delta, delta: with k % 3, pictures 0 and 3 must be key and 1, 2, 4
  // and 5 delta.
  const VideoFrameType types[] = {VideoFrameType::kVideoFrameKey, VideoFrameType::kVideoFrameDelta,
                                  VideoFrameType::kVideoFrameDelta};
  VideoRtpDepacketizerH263 depacketizer;
  for (size_t k = 0; k < pictures.size(); ++k) {
    const Bytes& picture = pictures[k];
    RtpPacketizerH263 packetizer(picture, {}, H263PacketizationMode::Rfc4629);
    Bytes rebuilt;
    for (const auto& packet : test::DrainPackets(packetizer)) {
      auto parsed = depacketizer.Parse(CopyOnWriteBuffer(packet.payload));
      ASSERT_TRUE(parsed);
      if (parsed->video_header.is_first_packet_in_frame) {
        EXPECT_EQ(parsed->video_header.width, 176);
        EXPECT_EQ(parsed->video_header.height, 144);
        EXPECT_EQ(parsed->video_header.frame_type, types[k % 3]) << "picture " << k;
      }
      auto bytes = parsed->video_payload.ToVector();
      rebuilt.insert(rebuilt.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(rebuilt, picture) << "picture " << k;
  }
}

}  // namespace
}  // namespace webrtc
