#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/webrtc/packetizer_drain.h"
#include "webrtc/common_video/h265/h265_common.h"
#include "webrtc/common_video/h265/h265_sps_parser.h"
#include "webrtc/modules/rtp_rtcp/source/rtp_format_h263.h"
#include "webrtc/modules/rtp_rtcp/source/rtp_format_h265.h"
#include "webrtc/modules/rtp_rtcp/source/video_rtp_depacketizer_h263.h"
#include "webrtc/modules/rtp_rtcp/source/video_rtp_depacketizer_h265.h"
#include "webrtc/modules/video_coding/h265_vps_sps_pps_tracker.h"

namespace webrtc {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes readFixture(const std::string& name) {
  std::ifstream in(std::string(RTC_CODEC_FIXTURE_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Nalu {
  uint8_t type;
  Bytes bytes;  // with its 2-byte header
};

std::vector<Nalu> nalusOf(const Bytes& stream) {
  std::vector<Nalu> nalus;
  for (const auto& index : H265FindNaluIndices(stream.data(), stream.size())) {
    const auto* start = stream.data() + index.payload_start_offset;
    nalus.push_back({uint8_t((start[0] >> 1) & 0x3F), Bytes(start, start + index.payload_size)});
  }
  return nalus;
}

// Access units as a sender gets them from its encoder: a new one begins at a VPS or at the
// first slice segment of a picture that follows one.
std::vector<std::vector<Nalu>> accessUnits(const std::vector<Nalu>& nalus) {
  std::vector<std::vector<Nalu>> units;
  bool unitHasPicture = false;
  for (const auto& nalu : nalus) {
    const bool slice = nalu.type < kH265Vps;
    const bool firstSlice = slice && (nalu.bytes[2] & 0x80);
    if (units.empty() || (unitHasPicture && (nalu.type == kH265Vps || firstSlice))) {
      units.emplace_back();
      unitHasPicture = false;
    }
    units.back().push_back(nalu);
    unitHasPicture = unitHasPicture || slice;
  }
  return units;
}

Bytes annexB(const std::vector<Nalu>& nalus) {
  Bytes out;
  for (const auto& nalu : nalus) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nalu.bytes.begin(), nalu.bytes.end());
  }
  return out;
}

TEST(H265RealStreams, SizesAndRoundTripThroughTracker) {
  struct Case {
    std::string file;
    uint16_t width, height;  // as ffprobe gives them
    size_t pictures;
  };
  const Case cases[] = {{"h265_350x198_2slices.hevc", 350, 198, 6},
                        {"h265_174x98_444.hevc", 174, 98, 4}};
  for (const auto& c : cases) {
    const auto nalus = nalusOf(readFixture(c.file));
    size_t spsCount = 0;
    for (const auto& nalu : nalus) {
      if (nalu.type != kH265Sps) continue;
      auto sps = H265SpsParser::ParseSps(nalu.bytes.data() + 2, nalu.bytes.size() - 2);
      ASSERT_TRUE(sps) << c.file;
      EXPECT_EQ(sps->width, c.width) << c.file;
      EXPECT_EQ(sps->height, c.height) << c.file;
      ++spsCount;
    }
    EXPECT_GT(spsCount, 0u) << c.file;

    const auto units = accessUnits(nalus);
    EXPECT_EQ(units.size(), c.pictures) << c.file;
    for (int maxPayload : {1200, 300}) {
      H265VpsSpsPpsTracker tracker;
      VideoRtpDepacketizerH265 depacketizer;
      Bytes rebuilt;
      for (const auto& unit : units) {
        const Bytes frame = annexB(unit);
        RtpPacketizerH265 packetizer(frame, {maxPayload, 0, 0, 0},
                                     H265PacketizationMode::NonInterleaved);
        for (const auto& packet : test::DrainPackets(packetizer)) {
          auto parsed = depacketizer.Parse(CopyOnWriteBuffer(packet.payload));
          ASSERT_TRUE(parsed) << c.file;
          auto fixed = tracker.CopyAndFixBitstream(
              parsed->video_payload.cdata(), parsed->video_payload.size(), &parsed->video_header);
          ASSERT_EQ(fixed.action, H265VpsSpsPpsTracker::kInsert) << c.file;
          if (parsed->video_header.frame_type == VideoFrameType::kVideoFrameKey &&
              parsed->video_header.is_first_packet_in_frame) {
            EXPECT_EQ(parsed->video_header.width, c.width) << c.file;
            EXPECT_EQ(parsed->video_header.height, c.height) << c.file;
          }
          rebuilt.insert(rebuilt.end(), fixed.bitstream.begin(), fixed.bitstream.end());
        }
      }
      EXPECT_EQ(rebuilt, annexB(nalus)) << c.file << " at " << maxPayload;
    }
  }
}

TEST(H263RealStream, PicturesComeBackWithSizeAndType) {
  const Bytes stream = readFixture("h263_176x144.h263");
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && (stream[i + 2] & 0xFC) == 0x80) starts.push_back(i);
  }
  ASSERT_EQ(starts.size(), 6u);
  starts.push_back(stream.size());
  const VideoFrameType types[] = {VideoFrameType::kVideoFrameKey, VideoFrameType::kVideoFrameDelta,
                                  VideoFrameType::kVideoFrameDelta};
  VideoRtpDepacketizerH263 depacketizer;
  for (size_t k = 0; k + 1 < starts.size(); ++k) {
    const Bytes picture(stream.begin() + long(starts[k]), stream.begin() + long(starts[k + 1]));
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
