#include "platform/webrtc/video_payload_format.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/webrtc/synthetic_video.h"
#include "tests/support/log_capture.h"
#include "webrtc/sdk/objc/components/video_codec/rtc_video_decoder_h264.h"

using namespace platform::rtc;
using webrtc::VideoCodecType;

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<RtpPacket> packetsOf(VideoPacketizer& packetizer, const Bytes& frame, uint16_t seq,
                                 uint32_t timestamp) {
  std::vector<RtpPacket> out;
  for (auto& payload : packetizer.packetize(frame)) {
    RtpPacket p;
    p.sequence = seq++;
    p.timestamp = timestamp;
    p.marker = payload.marker;
    p.payload = std::move(payload.bytes);
    out.push_back(std::move(p));
  }
  return out;
}

// Everything the receive side makes of the packets, in the order given.
struct Received {
  std::vector<PacketBuffer::Frame> frames;
  std::vector<VideoDepacketizer::Action> actions;
};

Received receive(VideoDepacketizer& depacketizer, PacketBuffer& buffer,
                 std::vector<RtpPacket> packets) {
  Received r;
  for (auto& p : packets) {
    VideoPacketInfo info;
    r.actions.push_back(depacketizer.depacketize(p.payload, info));
    if (r.actions.back() != VideoDepacketizer::Action::Insert) continue;
    for (auto& f : buffer.insert(p, info, 0)) r.frames.push_back(std::move(f));
  }
  return r;
}

size_t payloadLimit(VideoCodecType codec) {
  return codec == VideoCodecType::H263 ? 1002 : 1200;  // H.263 cuts fixed chunks
}

}  // namespace

// A key frame and the delta frame after it (its packets in order or reversed) come back as the
// bytes that were packetized, with the key flag, size and capture time the sender gave; capture
// times and sizes with zero runs test that no start code is mistaken inside a NAL unit.
TEST(VideoPayloadFormatByCodecType, SyntheticFramesComeBackWhole) {
  struct Case {
    VideoCodecType codec;
    int width, height;
    size_t filler;
    bool reversed;
  };
  const Case cases[] = {
      {VideoCodecType::H264, 640, 480, 5000, false}, {VideoCodecType::H264, 256, 1, 300, true},
      {VideoCodecType::H265, 640, 480, 5000, false}, {VideoCodecType::H265, 350, 198, 100, true},
      {VideoCodecType::H263, 176, 144, 2500, false}, {VideoCodecType::H263, 640, 480, 999, true},
  };
  const int64_t captureTimes[] = {0x0000010000000100, 1766000000000};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(webrtc::CodecTypeToPayloadString(c.codec)) + " " +
                 std::to_string(c.width) + "x" + std::to_string(c.height));
    auto packetizer = createVideoPacketizer(c.codec);
    auto depacketizer = createVideoDepacketizer(c.codec);
    ASSERT_TRUE(packetizer && depacketizer);
    PacketBuffer buffer;
    uint16_t seq = 65530;  // the second frame wraps the sequence number
    for (int k = 0; k < 2; ++k) {
      const bool key = k == 0;
      const Bytes encoded =
          writeSyntheticVideoFrame(c.codec, {c.width, c.height, key, captureTimes[k], c.filler});
      auto packets = packetsOf(*packetizer, encoded, seq, 9000u * uint32_t(k + 1));
      ASSERT_GT(packets.size(), 1u);
      seq = uint16_t(seq + packets.size());
      for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_LE(packets[i].payload.size(), payloadLimit(c.codec));
        EXPECT_EQ(packets[i].marker, i + 1 == packets.size());
      }
      // Not the key frame's: an H.265 key picture ahead of its parameter sets is refused.
      if (c.reversed && !key) std::reverse(packets.begin(), packets.end());
      auto received = receive(*depacketizer, buffer, packets);
      ASSERT_EQ(received.frames.size(), 1u);
      EXPECT_EQ(depacketizer->isKeyFrame(received.frames[0].infos), key);
      const Bytes assembled = depacketizer->assemble(received.frames[0].payloads);
      EXPECT_EQ(assembled, encoded);
      auto content = readSyntheticVideoFrame(c.codec, assembled);
      ASSERT_TRUE(content);
      EXPECT_EQ(content->keyFrame, key);
      EXPECT_EQ(content->width, key ? c.width : 0);
      EXPECT_EQ(content->height, key ? c.height : 0);
      // H.264 writes the time's bytes as they are: one that would read as a start code
      // cannot go in the stream.
      const bool carried = c.codec != VideoCodecType::H264 || k != 0;
      EXPECT_EQ(content->captureTimeMs, carried ? captureTimes[k] : 0);
    }
  }
}

// The capture time of the engine's H.264 frames is the 28-byte message the decoder knows, byte
// for byte: the receive path takes it out and reads it, the decoder hands it to no delegate.
TEST(VideoPayloadFormatByCodecType, H264CaptureTimeIsTheMessageTheDecoderKnows) {
  struct Reader : RTCVideoDecoderH264 {
    using RTCVideoDecoderH264::handOutSei;
  };
  struct SeiRecorder : RTCVideoDecoderH264Protocol {
    bool implementsOnVideoDecoderReceivedSEI() const override { return true; }
    void onVideoDecoderReceivedSEI(const std::vector<uint8_t>& unit) override {
      units.push_back(unit);
    }
    std::vector<Bytes> units;
  };
  const int64_t time = 1766000000123;
  const Bytes message = {0x06, 0x05, 0x18,                                       // SEI, type, size
                         0x54, 0x80, 0x83, 0x97, 0xf0, 0x23, 0x47, 0x4b,         // UUID
                         0xb7, 0xf7, 0x4f, 0x32, 0xb5, 0x4e, 0x06, 0xac,         //
                         0x7b, 0x7c, 0xcd, 0x2d, 0x9b, 0x01, 0x00, 0x00, 0x80};  // time, stop bit
  Bytes withStartCode{0, 0, 0, 1};
  withStartCode.insert(withStartCode.end(), message.begin(), message.end());
  EXPECT_EQ(captureTimeSeiNalu(time), withStartCode);
  // Its time bytes are not escaped, so a time that would read as a start code goes unsent.
  EXPECT_TRUE(captureTimeSeiNalu(0x0000010000000100).empty());

  Bytes frame = writeSyntheticVideoFrame(VideoCodecType::H264, {640, 480, false, time, 100});
  const auto nalus = splitAnnexB(frame);
  ASSERT_FALSE(nalus.empty());
  EXPECT_EQ(nalus[0], message);
  Reader decoder;
  SeiRecorder delegate;
  platform::test::LogCapture log;
  decoder.handOutSei(frame, delegate);
  EXPECT_TRUE(delegate.units.empty());
  EXPECT_FALSE(log.contains("RTC_SEI_TIMESTAMP_UUID"));
  EXPECT_EQ(takeCaptureTimeSei(frame), time);
  EXPECT_EQ(splitAnnexB(frame).size(), nalus.size() - 1);
}

// A frame that lost its middle packet is never handed out; the next whole frame is.
TEST(VideoPayloadFormatByCodecType, FrameWithALostPacketIsNotAssembled) {
  for (auto codec : {VideoCodecType::H264, VideoCodecType::H265, VideoCodecType::H263}) {
    SCOPED_TRACE(webrtc::CodecTypeToPayloadString(codec));
    auto packetizer = createVideoPacketizer(codec);
    auto depacketizer = createVideoDepacketizer(codec);
    PacketBuffer buffer;
    const Bytes key = writeSyntheticVideoFrame(codec, {176, 144, true, 1, 3000});
    const Bytes delta = writeSyntheticVideoFrame(codec, {176, 144, false, 2, 3000});
    auto first = packetsOf(*packetizer, key, 1, 100);
    first.erase(first.begin() + long(first.size() / 2));
    EXPECT_TRUE(receive(*depacketizer, buffer, first).frames.empty());
    auto second = packetsOf(*packetizer, delta, uint16_t(2 + first.size()), 200);
    auto received = receive(*depacketizer, buffer, second);
    ASSERT_EQ(received.frames.size(), 1u);
    EXPECT_EQ(depacketizer->assemble(received.frames[0].payloads), delta);
  }
}

// An H.265 key picture whose parameter sets did not arrive cannot be decoded: the receiver is
// told to ask for a key frame instead of inserting it.
TEST(VideoPayloadFormatByCodecType, H265KeyPictureWithoutParameterSetsAsksForAKeyFrame) {
  auto packetizer = createVideoPacketizer(VideoCodecType::H265);
  auto depacketizer = createVideoDepacketizer(VideoCodecType::H265);
  PacketBuffer buffer;
  auto packets = packetsOf(
      *packetizer, writeSyntheticVideoFrame(VideoCodecType::H265, {320, 240, true, 1, 100}), 1, 1);
  ASSERT_EQ(packets.size(), 5u);  // VPS, SPS, PPS, SEI, slice
  packets.erase(packets.begin(), packets.begin() + 3);
  auto received = receive(*depacketizer, buffer, packets);
  EXPECT_TRUE(received.frames.empty());
  EXPECT_EQ(received.actions.back(), VideoDepacketizer::Action::RequestKeyFrame);
}

// An H.265 frame is a key frame only when it carries the IDR picture with both parameter sets;
// an IDR picture without them is a delta frame, and the receiver says so.
TEST(VideoPayloadFormatByCodecType, H265KeyFrameNeedsIdrSpsAndPps) {
  struct Case {
    uint8_t parts;  // of IDR 1, SPS 2, PPS 4, spread over the frame's packets
    bool key;
    const char* logged;
  };
  const Case cases[] = {{1 | 2 | 4, true, nullptr},
                        {1, false,
                         "Received H.265-IDR frame (SPS: 0, PPS: 0). Treating as delta "
                         "frame since WebRTC-SpsPpsIdrIsH265Keyframe is always enabled."},
                        {1 | 2, false, "(SPS: 1, PPS: 0)"},
                        {2 | 4, false, nullptr},
                        {0, false, nullptr}};
  auto depacketizer = createVideoDepacketizer(VideoCodecType::H265);
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.parts));
    platform::test::LogCapture log;
    std::vector<VideoPacketInfo> packets;
    for (uint8_t bit : {1, 2, 4}) packets.push_back({true, uint8_t(c.parts & bit)});
    EXPECT_EQ(depacketizer->isKeyFrame(packets), c.key);
    EXPECT_EQ(log.count("Received H.265-IDR frame"), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(log.count(c.logged), 1u);
    }
  }
}

TEST(VideoPayloadFormatByCodecType, CodecsWithoutAFormatHereGetNone) {
  for (auto codec : {VideoCodecType::Generic, VideoCodecType::VP8, VideoCodecType::VP9,
                     VideoCodecType::AV1, VideoCodecType::Multiplex}) {
    EXPECT_EQ(createVideoPacketizer(codec), nullptr);
    EXPECT_EQ(createVideoDepacketizer(codec), nullptr);
    EXPECT_TRUE(writeSyntheticVideoFrame(codec, {176, 144, true, 1, 10}).empty());
  }
}
