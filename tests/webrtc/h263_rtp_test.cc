/*
 * Tests H.263 over RTP in both directions, first each side alone and then together. The packetizer
 * drops the first two bytes of a frame, which are zero in a picture start code, and marks the
 * first packet in a two-byte payload header; the depacketizer puts the zeros back when it sees
 * that mark. Joining the depacketized payloads in order must therefore give the original frame.
 * The picture helper supplies frames with a readable header for the tests that need one.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/webrtc/packetizer_drain.h"
#include "webrtc/modules/rtp_rtcp/source/h263_header_bits.h"
#include "webrtc/modules/rtp_rtcp/source/rtp_format_h263.h"
#include "webrtc/modules/rtp_rtcp/source/video_rtp_depacketizer_h263.h"
#include "webrtc/rtc_base/bit_writer.h"

namespace webrtc {
namespace {

using Bytes = std::vector<uint8_t>;

// The default size limits are enough here, since the packetizer cuts fixed chunks of 1000 bytes.
std::vector<RtpPacketToSend> packetize(const Bytes& frame) {
  RtpPacketizerH263 packetizer(frame, PayloadSizeLimits{}, H263PacketizationMode::Rfc4629);
  return test::DrainPackets(packetizer);
}

std::optional<ParsedRtpPayload> depacketize(const Bytes& payload) {
  return VideoRtpDepacketizerH263().Parse(CopyOnWriteBuffer(payload));
}

// A picture header (with its start code) and a few bytes of picture data.
Bytes picture(uint32_t sourceFormat, uint32_t codingType) {
  // The value 0x20 in 22 bits gives two zero bytes and then the start of 0x80. The fields before
  // the last 16 bits add up to 56 bits, or 7 bytes, so the whole picture is 9 bytes long.
  BitWriter w;
  w.u(0x20, 22).u(0x5A, 8).u(2, 2).u(0, 3).u(sourceFormat, 3).u(codingType, 1).u(0, 4);
  w.u(12, 5).u(0, 1).u(0, 1).u(0x3F, 6).u(0xABCD, 16);
  return w.bytes();
}

TEST(H263Packetizer, FixedChunksBehindThePayloadHeader) {
  Bytes frame(2500);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7);
  auto packets = packetize(frame);
  ASSERT_EQ(packets.size(), 3u);
  // The first chunk starts at 2 because the two leading bytes are not sent. The remaining 2498
  // bytes split into 1000, 1000 and 498.
  const size_t starts[] = {2, 1002, 2002}, ends[] = {1002, 2002, 2500};
  for (size_t i = 0; i < 3; ++i) {
    const Bytes header = {uint8_t(i == 0 ? 0x04 : 0x00), 0x00};
    const Bytes chunk(frame.begin() + long(starts[i]), frame.begin() + long(ends[i]));
    EXPECT_EQ(Bytes(packets[i].payload.begin(), packets[i].payload.begin() + 2), header);
    EXPECT_EQ(Bytes(packets[i].payload.begin() + 2, packets[i].payload.end()), chunk)
        << "packet " << i;
    EXPECT_EQ(packets[i].marker, i == 2);
  }

  struct Case {
    size_t frameSize;
    size_t packets;
  };
  // After the two dropped bytes, 1002 leaves exactly one full chunk and 1003 spills one byte into
  // a second packet. A frame of two bytes or fewer has nothing left to send and gives no packets.
  for (const Case& c : {Case{1002, 1}, Case{1003, 2}, Case{3, 1}, Case{2, 0}, Case{0, 0}}) {
    auto sized = packetize(Bytes(c.frameSize, 0x11));
    ASSERT_EQ(sized.size(), c.packets) << c.frameSize;
    if (c.frameSize == 1002) {
      EXPECT_EQ(sized[0].payload.size(), 1002u);
      EXPECT_TRUE(sized[0].marker);
    }
  }
}

TEST(H263Depacketizer, PictureStartsGiveSizeAndType) {
  struct Case {
    std::string name;
    uint32_t sourceFormat, codingType;
    uint16_t width, height;
    VideoFrameType type;
  };
  // Formats 0 and 7 give no size, yet the frame type is still taken from the coding bit, where 0
  // means a key frame.
  const Case cases[] = {
      {"QCIF intra", 2, 0, 176, 144, VideoFrameType::kVideoFrameKey},
      {"QCIF inter", 2, 1, 176, 144, VideoFrameType::kVideoFrameDelta},
      {"sub-QCIF", 1, 0, 128, 96, VideoFrameType::kVideoFrameKey},
      {"CIF", 3, 1, 352, 288, VideoFrameType::kVideoFrameDelta},
      {"4CIF", 4, 0, 704, 576, VideoFrameType::kVideoFrameKey},
      {"16CIF", 5, 0, 1408, 1152, VideoFrameType::kVideoFrameKey},
      {"format 7", 7, 0, 0, 0, VideoFrameType::kVideoFrameKey},
      {"format 0", 0, 1, 0, 0, VideoFrameType::kVideoFrameDelta},
  };
  for (const auto& c : cases) {
    const Bytes pic = picture(c.sourceFormat, c.codingType);
    Bytes payload = {0x04, 0x00};
    // Skips the two zero bytes, as a sender does; the parsed payload must have them again to equal
    // pic.
    payload.insert(payload.end(), pic.begin() + 2, pic.end());
    auto parsed = depacketize(payload);
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->video_payload.ToVector(), pic) << c.name;
    EXPECT_TRUE(parsed->video_header.is_first_packet_in_frame) << c.name;
    EXPECT_EQ(parsed->video_header.codec, VideoCodecType::H263) << c.name;
    EXPECT_EQ(parsed->video_header.width, c.width) << c.name;
    EXPECT_EQ(parsed->video_header.height, c.height) << c.name;
    EXPECT_EQ(parsed->video_header.frame_type, c.type) << c.name;
  }
  H263PictureHeader header;
  const Bytes pic = picture(2, 0);
  ASSERT_EQ(H263HeaderBits::ReadPictureHeader(pic.data(), pic.size(), &header), 0);
  EXPECT_EQ(header.temporal_reference, 0x5Au);
  EXPECT_EQ(header.pquant, 12u);
  // Six bytes end before the header is complete, which is reported as a nonzero result.
  EXPECT_EQ(H263HeaderBits::ReadPictureHeader(pic.data(), 6, &header), 22);
}

TEST(H263Depacketizer, OtherPacketsAndHeaders) {
  // With no picture start marked, the payload comes back without added zeros, and size and type
  // stay unset.
  auto later = depacketize({0x00, 0x00, 0xDE, 0xAD});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->video_payload.ToVector(), (Bytes{0xDE, 0xAD}));
  EXPECT_FALSE(later->video_header.is_first_packet_in_frame);
  EXPECT_EQ(later->video_header.frame_type, VideoFrameType::kEmptyFrame);
  EXPECT_EQ(later->video_header.width, 0);

  // V = 1 and PLEN = 3: a VRC byte and three bytes of extra picture header are skipped.
  H263PayloadHeader vrc;
  // V is bit 0x02 of the first byte. The six-bit PLEN straddles both bytes, so 3 lands in the
  // second one as 3 << 3 = 0x18.
  vrc.v = 1, vrc.plen = 3;
  uint8_t written[2];
  H263HeaderBits::WritePayloadHeader(vrc, written);
  EXPECT_EQ(written[0], 0x02);
  EXPECT_EQ(written[1], 0x18);
  // Two header bytes, one VRC byte and three extra header bytes make six to skip, leaving 0x77 and
  // 0x88.
  const Bytes payload = {written[0], written[1], 1, 2, 3, 4, 0x77, 0x88};
  auto skipped = depacketize(payload);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->video_payload.ToVector(), (Bytes{0x77, 0x88}));

  // Ends inside its own headers: a result without media.
  for (const Bytes& cut : {Bytes{0x04}, Bytes{0x02, 0x18, 1, 2}}) {
    // The second input announces six bytes of headers but holds four. The codec stays Generic,
    // which tells this result from a normal one.
    auto empty = depacketize(cut);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->video_payload.empty());
    EXPECT_EQ(empty->video_header.codec, VideoCodecType::Generic);
  }
  // Only an empty packet gives no result at all, unlike the truncated ones above.
  EXPECT_FALSE(depacketize({}));

  // A picture start too short for its picture header has no size or type.
  auto shortStart = depacketize({0x04, 0x00, 0x80, 0x02});
  ASSERT_TRUE(shortStart);
  EXPECT_TRUE(shortStart->video_header.is_first_packet_in_frame);
  EXPECT_EQ(shortStart->video_header.frame_type, VideoFrameType::kEmptyFrame);
  EXPECT_EQ(shortStart->video_payload.ToVector(), (Bytes{0, 0, 0x80, 0x02}));
}

TEST(H263RoundTrip, RandomFramesComeBackWhole) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937 random(4629);
  for (int round = 0; round < 200; ++round) {
    Bytes frame = picture(2, uint32_t(round % 2));
    // At least 7 bytes remain, so the picture header survives; the loop below randomizes only what
    // follows it.
    frame.resize(size_t(std::uniform_int_distribution<int>(7, 6000)(random)));
    for (size_t i = 7; i < frame.size(); ++i) frame[i] = uint8_t(random());
    auto packets = packetize(frame);
    Bytes rebuilt;
    for (size_t i = 0; i < packets.size(); ++i) {
      ASSERT_LE(packets[i].payload.size(), 1002u);
      ASSERT_EQ(packets[i].marker, i + 1 == packets.size());
      auto parsed = depacketize(packets[i].payload);
      ASSERT_TRUE(parsed);
      ASSERT_EQ(parsed->video_header.is_first_packet_in_frame, i == 0);
      auto bytes = parsed->video_payload.ToVector();
      // Nothing is added between payloads, as the depacketizer has already restored the two zeros
      // in the first one.
      rebuilt.insert(rebuilt.end(), bytes.begin(), bytes.end());
    }
    ASSERT_EQ(rebuilt, frame) << "round " << round;
  }
}

}  // namespace
}  // namespace webrtc
