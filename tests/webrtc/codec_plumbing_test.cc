/*
 * Checks the places where a video codec's type decides what the surrounding code does: encoder and
 * decoder settings, the RTP video header, encoder resets, the codec statistic, and the choice of
 * packetizer and depacketizer. Most tests walk a table of cases, build a small codec or image
 * record for each one, call a single function and compare the result with the row. The rows also
 * cover codecs that get no special treatment, so a change that widens or narrows a branch shows up
 * here. The cases share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "webrtc/call/rtp_payload_params.h"
#include "webrtc/media/engine/webrtc_video_engine.h"
#include "webrtc/modules/rtp_rtcp/source/create_video_rtp_depacketizer.h"
#include "webrtc/modules/rtp_rtcp/source/rtp_format.h"
#include "webrtc/video/send_statistics_proxy.h"
#include "webrtc/video/video_stream_encoder.h"

namespace webrtc {
namespace {

// Everything but the type keeps its default, which later checks rely on when they expect a key
// frame interval of 0 in a record that was not filled.
VideoCodec codecOfType(VideoCodecType type) {
  VideoCodec codec;
  codec.codecType = type;
  return codec;
}

TEST(CodecTypeEncoderSettings, OnlyH264AndH265GetSettingsWithFrameDroppingOffForScreencasts) {
  struct Case {
    const char* name;
    std::optional<bool> screencast;
    std::optional<VideoCodecType> filled;  // none: no settings
    bool frameDropping;
  };
  // The codec name matches in either case, as the "h265" and "H265" rows show. An absent
  // screencast flag counts as false, so frame dropping stays on; only an explicit true turns it
  // off.
  const Case cases[] = {
      {"h265", true, VideoCodecType::H265, false},
      {"H265", false, VideoCodecType::H265, true},
      {"H265", std::nullopt, VideoCodecType::H265, true},
      {"H264", true, VideoCodecType::H264, false},
      {"h264", std::nullopt, VideoCodecType::H264, true},
      {"VP8", false, std::nullopt, false},
      {"H263", false, std::nullopt, false},
      {"VP9", true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = ConfigureVideoEncoderSettings(c.name, c.screencast);
    // This has to be an ASSERT, because the code below dereferences c.filled once settings exist.
    ASSERT_EQ(settings != nullptr, c.filled.has_value());
    if (!settings) continue;
    VideoCodec codec = codecOfType(*c.filled);
    settings->FillEncoderSpecificSettings(&codec);
    // The const reference selects the accessors that return the settings by reference; on a
    // non-const codec they are used through a pointer, as in the reset tests below.
    const VideoCodec& filled = codec;
    if (*c.filled == VideoCodecType::H265) {
      EXPECT_EQ(filled.H265().frameDroppingOn, c.frameDropping);
      EXPECT_EQ(filled.H265().keyFrameInterval, 3000);
      EXPECT_EQ(filled.H265().spsData, nullptr);
    } else {
      EXPECT_EQ(filled.H264().frameDroppingOn, c.frameDropping);
      EXPECT_EQ(filled.H264().keyFrameInterval, 3000);
      EXPECT_EQ(filled.H264().numberOfTemporalLayers, 1);
    }
    // Settings of one codec leave a record of another type as it was.
    VideoCodec other = codecOfType(VideoCodecType::VP8);
    // The settings write a key frame interval of 3000 into a matching record, so a 0 here shows
    // that the VP8 record was skipped.
    settings->FillEncoderSpecificSettings(&other);
    EXPECT_EQ(std::as_const(other).VP8().keyFrameInterval, 0);
  }
}

TEST(CodecTypeDecoderCodec, SettingsByPayloadNameAndSizeFromTheTrial) {
  struct Case {
    const char* name;
    const char* trial;
    VideoCodecType type;
    uint16_t width, height;
  };
  // The trial string sets the size only when both parts are present and valid, in either order.
  // "w:640" lacks a height, "w:abc" is no number and 70000 exceeds the 16-bit maximum of 65535, so
  // all three fall back to 320x180. An unknown name becomes Generic but still takes its size from
  // the trial.
  const Case cases[] = {
      {"H265", "", VideoCodecType::H265, 320, 180},
      {"h264", "w:640,h:360", VideoCodecType::H264, 640, 360},
      {"VP8", "h:360,w:640", VideoCodecType::VP8, 640, 360},
      {"H263", "w:640", VideoCodecType::H263, 320, 180},
      {"Multiplex", "w:abc,h:360", VideoCodecType::Multiplex, 320, 180},
      {"H265", "w:70000,h:360", VideoCodecType::H265, 320, 180},
      {"unknown", "w:1,h:2", VideoCodecType::Generic, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.trial);
    const VideoCodec codec = CreateDecoderVideoCodec(c.name, c.trial);
    EXPECT_EQ(codec.codecType, c.type);
    EXPECT_EQ(codec.width, c.width);
    EXPECT_EQ(codec.height, c.height);
    EXPECT_EQ(codec.startBitrate, 300u);
    EXPECT_EQ(codec.minBitrate, 300u);
    EXPECT_EQ(codec.maxBitrate, 300u);
    switch (c.type) {
      case VideoCodecType::H265:
        EXPECT_TRUE(codec.H265().frameDroppingOn);
        EXPECT_EQ(codec.H265().keyFrameInterval, 3000);
        break;
      case VideoCodecType::H264:
        EXPECT_EQ(codec.H264().keyFrameInterval, 3000);
        break;
      default:
        // Reading the H.265 settings of a codec of another type is deliberate: false and 0 show
        // that the H.265 defaults were not written for it.
        EXPECT_FALSE(codec.H265().frameDroppingOn);
        EXPECT_EQ(codec.H265().keyFrameInterval, 0);
        break;
    }
  }
}

TEST(CodecTypeRtpVideoHeader, AlternativeAndSimulcastIndexByCodec) {
  struct Case {
    VideoCodecType type;
    VideoCodecType headerCodec;
    size_t alternative;  // index in the header's variant: 0 none, 1 H.264, 2 H.265
    uint8_t simulcastIdx;
  };
  // Multiplex is sent as Generic in the header. The spatial index reaches simulcastIdx for H.264,
  // Generic and Multiplex, while H.265, H.263 and VP8 leave it at 0.
  const Case cases[] = {
      {VideoCodecType::H265, VideoCodecType::H265, 2, 0},
      {VideoCodecType::H264, VideoCodecType::H264, 1, 2},
      {VideoCodecType::Generic, VideoCodecType::Generic, 0, 2},
      {VideoCodecType::Multiplex, VideoCodecType::Generic, 0, 2},
      {VideoCodecType::H263, VideoCodecType::H263, 0, 0},
      {VideoCodecType::VP8, VideoCodecType::VP8, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(CodecTypeToPayloadString(c.type));
    EncodedImage image;
    image._encodedWidth = 640;
    // A nonzero index is needed to tell a copied value from the default 0.
    image.spatial_index = 2;
    CodecSpecificInfo info;
    info.codecType = c.type;
    info.end_of_picture = false;
    if (c.type == VideoCodecType::H265)
      info.codecSpecific.H265.packetization_mode = H265PacketizationMode::SingleNalUnit;
    if (c.type == VideoCodecType::H264)
      info.codecSpecific.H264.packetization_mode = H264PacketizationMode::SingleNalUnit;
    const auto header = RtpPayloadParams::GetRtpVideoHeader(image, &info);
    EXPECT_EQ(header.codec, c.headerCodec);
    EXPECT_EQ(header.video_type_header.index(), c.alternative);
    EXPECT_EQ(header.simulcastIdx, c.simulcastIdx);
    EXPECT_FALSE(header.is_last_frame_in_picture);
    EXPECT_EQ(header.width, 640);
    if (auto* h265 = std::get_if<RTPVideoHeaderH265>(&header.video_type_header)) {
      EXPECT_EQ(h265->packetization_mode, H265PacketizationMode::SingleNalUnit);
    }
    if (auto* h264 = std::get_if<RTPVideoHeaderH264>(&header.video_type_header)) {
      EXPECT_EQ(h264->packetization_mode, H264PacketizationMode::SingleNalUnit);
    }
  }
}

TEST(CodecTypeEncoderReset, WhatMakesTheEncoderBeCreatedAnew) {
  // These are static so that the lambdas below can name vps2 without a capture; a capturing lambda
  // would not convert to the plain function pointer in Case.
  static const uint8_t vps1[] = {1}, vps2[] = {2};
  struct Case {
    const char* change;
    VideoCodecType type;
    void (*apply)(VideoCodec&);
    // Passed as the last argument of RequiresEncoderReset. It matters for the start bitrate, where
    // the same change to 500 asks for a reset before use and for none after it.
    bool used;
    bool reset;
  };
  // Width and maximum QP count even for H.263, whose own settings do not. For H.265 the key frame
  // interval counts, but different VPS bytes do not.
  const Case cases[] = {
      {"nothing", VideoCodecType::H265, [](VideoCodec&) {}, true, false},
      {"type", VideoCodecType::H265, [](VideoCodec& c) { c.codecType = VideoCodecType::H264; },
       true, true},
      {"width", VideoCodecType::H263, [](VideoCodec& c) { c.width = 2; }, true, true},
      {"qp", VideoCodecType::H263, [](VideoCodec& c) { c.qpMax = 40; }, true, true},
      {"simulcast", VideoCodecType::H264, [](VideoCodec& c) { c.numberOfSimulcastStreams = 2; },
       true, true},
      {"mode", VideoCodecType::H264, [](VideoCodec& c) { c.mode = VideoCodecMode::kScreensharing; },
       true, true},
      {"start before use", VideoCodecType::H265, [](VideoCodec& c) { c.startBitrate = 500; }, false,
       true},
      {"start after use", VideoCodecType::H265, [](VideoCodec& c) { c.startBitrate = 500; }, true,
       false},
      {"H.265 key interval", VideoCodecType::H265,
       [](VideoCodec& c) { c.H265()->keyFrameInterval = 10; }, true, true},
      {"H.265 VPS bytes", VideoCodecType::H265, [](VideoCodec& c) { c.H265()->vpsData = vps2; },
       true, false},
      {"H.264 layers", VideoCodecType::H264,
       [](VideoCodec& c) { c.H264()->numberOfTemporalLayers = 3; }, true, true},
      {"H.263 settings", VideoCodecType::H263,
       [](VideoCodec& c) { c.H263()->keyFrameInterval = 10; }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    VideoCodec previous = codecOfType(c.type);
    previous.width = 1;
    if (c.type == VideoCodecType::H265) {
      *previous.H265() = GetDefaultH265Settings();
      // Both VPS arrays are one byte long, so the "VPS bytes" row changes the pointer and the
      // content while vpsLen stays 1.
      previous.H265()->vpsData = vps1;
      previous.H265()->vpsLen = 1;
    }
    // Starting from a copy makes the applied change the sole difference between the two records.
    VideoCodec next = previous;
    c.apply(next);
    EXPECT_EQ(RequiresEncoderReset(previous, next, c.used), c.reset);
  }
}

TEST(CodecTypeEncoderReset, TemporalLayersForTheFrameDropper) {
  struct Case {
    VideoCodecType type;
    int layers;
  };
  const Case cases[] = {{VideoCodecType::Generic, 4}, {VideoCodecType::VP8, 2},
                        {VideoCodecType::VP9, 2},     {VideoCodecType::H264, 3},
                        {VideoCodecType::H263, 1},    {VideoCodecType::H265, 1}};
  for (const auto& c : cases) {
    VideoCodec codec = codecOfType(c.type);
    // The value 4 differs from the codec-specific counts set below, so the result reveals its
    // source: Generic reads the first simulcast stream, while VP8, VP9 and H.264 read their own
    // settings. H.263 gives 1 despite its own 3, and H.265 gives 1 despite the stream's 4.
    codec.simulcastStream[0].numberOfTemporalLayers = 4;
    if (c.type == VideoCodecType::VP8) codec.VP8()->numberOfTemporalLayers = 2;
    if (c.type == VideoCodecType::VP9) codec.VP9()->numberOfTemporalLayers = 2;
    if (c.type == VideoCodecType::H264) codec.H264()->numberOfTemporalLayers = 3;
    if (c.type == VideoCodecType::H263) codec.H263()->numberOfTemporalLayers = 3;
    EXPECT_EQ(NumTemporalLayersForFrameDropper(codec), c.layers)
        << CodecTypeToPayloadString(c.type);
  }
}

TEST(CodecTypeSendStatistics, CodecTypeRecordedOnlyForStreamsOfTenSeconds) {
  // 9999 and 10000 sit on either side of the ten-second limit in milliseconds, and the limit
  // itself already counts.
  EXPECT_FALSE(CodecTypeSampleAtTeardown("H265", 9999));
  auto sample = CodecTypeSampleAtTeardown("H265", 10000);
  ASSERT_TRUE(sample);
  EXPECT_STREQ(sample->name, "WebRTC.Video.Encoder.CodecType");
  EXPECT_EQ(sample->value, 4);
  EXPECT_EQ(sample->boundary, 64);
  // H.263 is still recorded, with value 0, rather than left out.
  EXPECT_EQ(CodecTypeSampleAtTeardown("H263", 20000)->value, 0);
}

TEST(CodecTypePayloadFactories, PacketizersAndDepacketizersByType) {
  // A four-byte start code is followed by a two-byte H.265 NAL unit header: 0x26 >> 1 is 19, an
  // IDR slice. Growing the frame to 1304 bytes leaves a NAL unit of 1300, too big for one packet
  // at the limit of 1200.
  std::vector<uint8_t> frame{0, 0, 0, 1, 0x26, 0x01};
  frame.resize(4 + 1300, 0xab);
  RTPVideoHeader h265Header;
  h265Header.video_type_header = RTPVideoHeaderH265{};
  auto h265 = RtpPacketizer::Create(VideoCodecType::H265, frame, {1200, 0, 0, 0}, h265Header);
  ASSERT_TRUE(h265);
  EXPECT_EQ(h265->NumPackets(), 2u);  // fragmented
  auto h263 = RtpPacketizer::Create(VideoCodecType::H263, frame, {}, {});
  ASSERT_TRUE(h263);
  EXPECT_EQ(h263->NumPackets(), 2u);  // 1000-byte chunks
  // A missing type yields a null packetizer, just as the listed types do.
  for (auto type : std::vector<std::optional<VideoCodecType>>{
           std::nullopt, VideoCodecType::H264, VideoCodecType::VP8, VideoCodecType::Generic})
    EXPECT_FALSE(RtpPacketizer::Create(type, frame, {}, {}));

  // Casting the numbers 0 to 7 tries the types without naming them, so a depacketizer appearing
  // for another value in that range would fail the test.
  for (int value = 0; value <= 7; ++value) {
    const auto type = static_cast<VideoCodecType>(value);
    const bool here = type == VideoCodecType::H263 || type == VideoCodecType::H265;
    EXPECT_EQ(CreateVideoRtpDepacketizer(type) != nullptr, here) << value;
  }
}

}  // namespace
}  // namespace webrtc
