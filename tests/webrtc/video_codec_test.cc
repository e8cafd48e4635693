/*
 * Drives the H.263 and H.264 encoders and decoders through their public calls and checks codec
 * choice, profile texts, session settings, rate control, encoded images and decoded pictures.
 * Drawn frames carry a counter that is read back from the decoded pixels, which shows which
 * pictures came out and in what order. Sinks collect what the callbacks deliver, and a LogCapture
 * is created before the calls whose messages are checked. The H.263 decoders share one static
 * count of pictures to drop, so a test that counts their output depends on when decoders are made
 * and destroyed.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/webrtc/video_frames.h"
#include "webrtc/common_video/h265/h265_common.h"
#include "webrtc/common_video/include/bitrate_adjuster.h"
#include "webrtc/common_video/include/sei_timestamp.h"
#include "webrtc/sdk/objc/components/video_codec/rtc_h263_profile_level_id.h"
#include "webrtc/sdk/objc/components/video_codec/rtc_video_codec_factories.h"
#include "webrtc/sdk/objc/components/video_codec/rtc_video_decoder_h263.h"
#include "webrtc/sdk/objc/components/video_codec/rtc_video_decoder_h264.h"
#include "webrtc/sdk/objc/components/video_codec/rtc_video_encoder_h263.h"
#include "webrtc/sdk/objc/components/video_codec/rtc_video_encoder_h264.h"

namespace {

using platform::test::LogCapture;
using namespace webrtc::H264;
using video_test::drawFrame;
using video_test::frameOf;
using video_test::readCounter;

// Rates are in kilobits a second: a startKbit of 1000 appears as 1'000'000 bits in the session
// config. The maximum is set to twice the start rate, so a session limit equal to the start rate
// cannot have come from maxBitrate.
RTCVideoEncoderSettings settingsOf(int width, int height, uint32_t maxFramerate,
                                   uint32_t startKbit = 1500) {
  RTCVideoEncoderSettings settings;
  settings.width = width;
  settings.height = height;
  settings.startBitrate = startKbit;
  settings.maxBitrate = startKbit * 2;
  settings.maxFramerate = maxFramerate;
  return settings;
}

RTCVideoCodecInfo h264Info(const std::string& profileLevelId) {
  return {"H264", {{"profile-level-id", profileLevelId}, {"packetization-mode", "1"}}};
}

// Encoded images as the callback received them.
struct EncodedSink {
  std::vector<RTCEncodedImage> images;
  std::vector<RTCCodecSpecificInfoH264> infos;
  bool accept = true;
  // The callback holds a pointer to this sink, so the sink must stay in place for as long as the
  // encoder may call it. Image and info are stored before `accept` is returned, which means a
  // refused image is still recorded, and both vectors keep the same length and order.
  RTCVideoEncoderCallback callback() {
    return [this](const RTCEncodedImage& image, const RTCCodecSpecificInfoH264& info) {
      images.push_back(image);
      infos.push_back(info);
      return accept;
    };
  }
};

struct DecodedSink {
  std::vector<RTCVideoFrame> frames;
  // As with the encoder's sink, the callback points back at this object, which must outlive its
  // use by the decoder.
  RTCVideoDecoderCallback callback() {
    return [this](const RTCVideoFrame& frame) { frames.push_back(frame); };
  }
};

// ---- codec choice, codec infos and profile texts ----

TEST(CodecChoice, OnlyExactlyThreeSelectsTheH263Pair) {
  struct Case {
    std::string trial;
    bool h263;
  };
  // The near misses matter here: a leading zero, a space on either side and the codec's own name
  // must all lead to H.264. A comparison by number or after trimming would take "03" or " 3" for
  // 3.
  for (const Case& c : std::vector<Case>{{"3", true},
                                         {"03", false},
                                         {"H263", false},
                                         {" 3", false},
                                         {"3 ", false},
                                         {"", false},
                                         {"5", false}}) {
    SCOPED_TRACE("trial '" + c.trial + "'");
    auto encoders = CreateBuiltinVideoEncoderFactory(c.trial);
    auto decoders = CreateBuiltinVideoDecoderFactory(c.trial);
    const std::string name = c.h263 ? "H263" : "H264";
    // The cast gives null for another class, so each line checks both directions: the H.263 class
    // when it is asked for, and not that class otherwise. The same is repeated below for the
    // encoder and decoder the factories create.
    EXPECT_EQ(std::dynamic_pointer_cast<RTCVideoEncoderFactoryH263>(encoders) != nullptr, c.h263);
    EXPECT_EQ(std::dynamic_pointer_cast<RTCVideoDecoderFactoryH263>(decoders) != nullptr, c.h263);
    for (const auto& info : encoders->supportedCodecs()) EXPECT_EQ(info.name, name);
    for (const auto& info : decoders->supportedCodecs()) EXPECT_EQ(info.name, name);
    auto encoder = encoders->createEncoder(encoders->supportedCodecs()[0]);
    auto decoder = decoders->createDecoder(decoders->supportedCodecs()[0]);
    EXPECT_EQ(std::dynamic_pointer_cast<RTCVideoEncoderH263>(encoder) != nullptr, c.h263);
    EXPECT_EQ(std::dynamic_pointer_cast<RTCVideoDecoderH263>(decoder) != nullptr, c.h263);
  }
}

// The order is part of the contract: later tests take supportedCodecs()[0] for constrained high
// and [1] for constrained baseline. The parameters are compared as whole maps, so an additional or
// absent key fails too.
TEST(CodecChoice, BothPairsOfferConstrainedHighThenConstrainedBaseline) {
  const std::vector<std::pair<std::string, std::vector<RTCVideoCodecInfo>>> lists{
      {"H263", RTCVideoEncoderFactoryH263().supportedCodecs()},
      {"H263", RTCVideoDecoderFactoryH263().supportedCodecs()},
      {"H264", RTCVideoEncoderFactoryH264().supportedCodecs()},
      {"H264", RTCVideoDecoderFactoryH264().supportedCodecs()}};
  for (const auto& [name, infos] : lists) {
    SCOPED_TRACE(name);
    ASSERT_EQ(infos.size(), 2u);
    // This platform's devices are in no device table: the default texts hold.
    const std::vector<std::string> texts{"640c1f", "42e01f"};
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(infos[i].name, name);
      EXPECT_EQ(infos[i].parameters,
                (std::map<std::string, std::string>{{"profile-level-id", texts[i]},
                                                    {"level-asymmetry-allowed", "1"},
                                                    {"packetization-mode", "1"}}));
    }
  }
  EXPECT_EQ(kRTCMaxSupportedH263ProfileLevelConstrainedHigh, "640c1f");
  EXPECT_EQ(kRTCMaxSupportedH263ProfileLevelConstrainedBaseline, "42e01f");
}

TEST(CodecChoice, ProfileTextsFollowTheDeviceRow) {
  struct Case {
    const char* what;
    std::optional<ProfileLevelId> row;
    std::string high, baseline;
  };
  // The last two hex digits are the level times ten: 0x1f is 31, 0x29 is 41, 0x2a is 42 and 0x34
  // is 52. A main profile row raises only the baseline text, so "main 4.1" gives 42e029 but leaves
  // high at its default 640c1f. A high profile row raises both, so "high 4.2" gives 640c2a and
  // 42e02a.
  for (const Case& c : std::vector<Case>{
           {"no row", std::nullopt, "640c1f", "42e01f"},
           {"main 3.1", ProfileLevelId{kProfileMain, kLevel3_1}, "640c1f", "42e01f"},
           {"main 4.1", ProfileLevelId{kProfileMain, kLevel4_1}, "640c1f", "42e029"},
           {"high 4.2", ProfileLevelId{kProfileHigh, kLevel4_2}, "640c2a", "42e02a"},
           {"high 5.2", ProfileLevelId{kProfileHigh, kLevel5_2}, "640c34", "42e034"}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MaxSupportedProfileLevelText(kProfileConstrainedHigh, "640c1f", c.row), c.high);
    EXPECT_EQ(MaxSupportedProfileLevelText(kProfileConstrainedBaseline, "42e01f", c.row),
              c.baseline);
  }
}

TEST(CodecChoice, ProfileLevelIdTexts) {
  struct Case {
    std::string text;
    std::optional<ProfileLevelId> parsed;
  };
  // The text is three hex bytes: profile, constraint flags and level. In 42e01f, 0x42 with flags
  // 0xe0 is constrained baseline, while 42001f without the flags is plain baseline. 42f00b shows
  // the special case: level byte 0x0b would be level 1.1, but flag 0x10 turns it into level 1b.
  // Upper-case digits are accepted, and a text of the wrong length or with a non-hex digit gives
  // no value.
  for (const Case& c :
       std::vector<Case>{{"42e01f", ProfileLevelId{kProfileConstrainedBaseline, kLevel3_1}},
                         {"42001f", ProfileLevelId{kProfileBaseline, kLevel3_1}},
                         {"4d0029", ProfileLevelId{kProfileMain, kLevel4_1}},
                         {"640c2a", ProfileLevelId{kProfileConstrainedHigh, kLevel4_2}},
                         {"640034", ProfileLevelId{kProfileHigh, kLevel5_2}},
                         {"42f00b", ProfileLevelId{kProfileConstrainedBaseline, kLevel1_b}},
                         {"4D0029", ProfileLevelId{kProfileMain, kLevel4_1}},
                         {"42e0ff", std::nullopt},  // no such level
                         {"ff001f", std::nullopt},  // no such profile
                         {"42e01", std::nullopt},
                         {"42e01g", std::nullopt},
                         {"", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseProfileLevelId(c.text), c.parsed);
  }
  EXPECT_EQ(ProfileLevelIdToString({kProfileConstrainedHigh, kLevel3_1}), "640c1f");
  // High profile has no text for level 1b, so the conversion gives no value. Absent SDP
  // parameters, on the next line, are no error and mean constrained baseline 3.1.
  EXPECT_EQ(ProfileLevelIdToString({kProfileHigh, kLevel1_b}), std::nullopt);
  EXPECT_EQ(ParseSdpProfileLevelId({}), (ProfileLevelId{kProfileConstrainedBaseline, kLevel3_1}));

  auto parsed = RTCH263ProfileLevelId::initWithHexString("640c2a");
  EXPECT_EQ(parsed.profile(), unsigned(kProfileConstrainedHigh));
  EXPECT_EQ(parsed.level(), unsigned(kLevel4_2));
  // A text that cannot be parsed still makes an object: profile and level are 0 and the text is
  // kept as given. In the other direction, a pair that has no text gives an empty string, as the
  // last check of this test shows.
  auto unreadable = RTCH263ProfileLevelId::initWithHexString("nonsense");
  EXPECT_EQ(unreadable.profile(), 0u);
  EXPECT_EQ(unreadable.level(), 0u);
  EXPECT_EQ(unreadable.hexString(), "nonsense");
  EXPECT_EQ(
      RTCH263ProfileLevelId::initWithProfile(kProfileConstrainedBaseline, kLevel3_1).hexString(),
      "42e01f");
  EXPECT_EQ(RTCH263ProfileLevelId::initWithProfile(kProfileHigh, kLevel1_b).hexString(), "");
}

// ---- encoder settings and their limits ----

TEST(VideoEncoder, H263FrameRateIsHeldTo25WithAWarning) {
  struct Case {
    uint32_t startRate;
    uint32_t expected;
    bool warned;
  };
  for (const Case& c : std::vector<Case>{{30, 25, true}, {25, 25, false}, {20, 20, false}}) {
    SCOPED_TRACE(c.startRate);
    // Created within the loop, so a warning from the case at 30 cannot satisfy or spoil the cases
    // at 25 and 20. The limit itself is allowed: 25 is kept without a warning.
    LogCapture log;
    RTCVideoEncoderH263 encoder(RTCVideoEncoderFactoryH263().supportedCodecs()[0]);
    ASSERT_EQ(encoder.startEncodeWithSettings(settingsOf(352, 288, c.startRate), 1),
              kRTCVideoCodecOk);
    EXPECT_EQ(encoder.encoderFrameRate(), c.expected);
    EXPECT_EQ(encoder.maxAllowedFrameRate(), 25u);
    EXPECT_TRUE(log.contains("settings width : 352 , height : 288 , mode : 0"));
    EXPECT_EQ(log.contains("Initial encoder frame rate setting " + std::to_string(c.startRate) +
                           " is larger than the maximal allowed frame rate 25."),
              c.warned);
  }
  LogCapture log;
  RTCVideoEncoderH263 encoder(RTCVideoEncoderFactoryH263().supportedCodecs()[0]);
  ASSERT_EQ(encoder.startEncodeWithSettings(settingsOf(352, 288, 20), 1), kRTCVideoCodecOk);
  // A later rate change goes through the same limit as the start settings, with a message of its
  // own: 60 becomes 25. The bitrate of 800 kilobits is taken as asked and read back as 800000
  // bits.
  EXPECT_EQ(encoder.setBitrate(800, 60), kRTCVideoCodecOk);
  EXPECT_EQ(encoder.encoderFrameRate(), 25u);
  EXPECT_EQ(encoder.targetBitrateBps(), 800000u);
  EXPECT_TRUE(log.contains(
      "Encoder frame rate setting 60 is larger than the maximal allowed frame rate 25."));
}

TEST(VideoEncoder, H263SessionSetsNoLimitProfileOrKeyFrameIntervalAndUsesASourceFormat) {
  struct Case {
    int width, height, pictureWidth, pictureHeight;
  };
  // H.263 has a fixed set of picture sizes, and the cases agree with taking the largest one that
  // fits inside the frame. 640x480 is too small for 704x576 and gets 352x288. 100x100 holds none
  // of them and gets the smallest, 128x96, although that is wider than the frame.
  for (const Case& c : std::vector<Case>{{1280, 720, 704, 576},
                                         {640, 480, 352, 288},
                                         {352, 288, 352, 288},
                                         {176, 144, 176, 144},
                                         {100, 100, 128, 96}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    RTCVideoEncoderH263 encoder(RTCVideoEncoderFactoryH263().supportedCodecs()[1]);
    ASSERT_EQ(encoder.startEncodeWithSettings(settingsOf(c.width, c.height, 25), 1),
              kRTCVideoCodecOk);
    auto config = encoder.sessionConfig();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->encoderName, "h263");
    EXPECT_EQ(config->width, c.pictureWidth);
    EXPECT_EQ(config->height, c.pictureHeight);
    // Zero and the empty text stand for settings that are left unset, unlike the H.264 session,
    // where a rate limit, a key frame interval and a profile are expected.
    EXPECT_EQ(config->maxRateBps, 0);
    EXPECT_EQ(config->keyFrameInterval, 0);
    EXPECT_EQ(config->profile, "");
    EXPECT_EQ(config->level, 0);
  }
}

TEST(VideoEncoder, H264ProfileAtLargeSizesAndRateLimit) {
  struct Case {
    Level level;
    int width, height;
    bool baselineAuto;
  };
  // The expected values agree with the frame size limits of the H.264 levels, counted in 16x16
  // macroblocks. Level 3.1 allows 3600: 1280x720 is 80 x 45 = 3600 and keeps its profile, 1280x736
  // is 80 x 46 = 3680 and does not. Turning the picture on its side changes nothing. 1920x1080 is
  // 120 x 68 = 8160, above the 5120 of level 3.2 but within the 8192 of level 4.
  for (const Case& c : std::vector<Case>{{kLevel3_1, 1280, 720, false},
                                         {kLevel3_1, 1280, 736, true},
                                         {kLevel3_1, 720, 1280, false},
                                         {kLevel3_1, 736, 1280, true},
                                         {kLevel3_2, 1920, 1080, true},
                                         {kLevel4, 1920, 1080, false},
                                         {kLevel5_1, 736, 1280, false}}) {
    SCOPED_TRACE(std::to_string(int(c.level)) + " " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    EXPECT_EQ(RTCVideoEncoderH264::usesBaselineAutoLevel(c.level, c.width, c.height),
              c.baselineAuto);
  }
  // 1'000'000 bits are 125'000 bytes. With the second argument false the limit is one and a half
  // times that, 187'500.
  EXPECT_EQ(RTCVideoEncoderH264::dataRateLimitBytesPerSecond(1'000'000, true), 125'000);
  EXPECT_EQ(RTCVideoEncoderH264::dataRateLimitBytesPerSecond(1'000'000, false), 187'500);
}

TEST(VideoEncoder, H264SessionTakesTheNegotiatedProfileKeyFrameIntervalAndLimit) {
  struct Case {
    std::string profileLevelId;
    int width, height;
    std::string profile;
    int level;
  };
  // Profile and level normally follow the negotiated id. The third case is the exception:
  // 1920x1080 is too large for level 3.1, so the session falls back to baseline with level 0,
  // which leaves the level open. The key frame interval is 30 at the full 30 frames a second,
  // since two seconds would be 60; the two-second side is the shorter one only below 15 frames a
  // second.
  for (const Case& c : std::vector<Case>{{"42e01f", 1280, 720, "baseline", 31},
                                         {"640c1f", 1280, 720, "high", 31},
                                         {"640c1f", 1920, 1080, "baseline", 0},
                                         {"640c2a", 1920, 1080, "high", 42}}) {
    SCOPED_TRACE(c.profileLevelId + " " + std::to_string(c.width));
    RTCVideoEncoderH264 encoder(h264Info(c.profileLevelId));
    ASSERT_EQ(encoder.startEncodeWithSettings(settingsOf(c.width, c.height, 30, 1000), 1),
              kRTCVideoCodecOk);
    auto config = encoder.sessionConfig();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->encoderName, "libx264");
    EXPECT_EQ(config->profile, c.profile);
    EXPECT_EQ(config->level, c.level);
    // 30 frames or 2 seconds, whichever is shorter.
    EXPECT_EQ(config->keyFrameInterval, std::min(30, 2 * int(encoder.encoderFrameRate())));
    EXPECT_EQ(config->bitrateBps, 1'000'000);
    EXPECT_EQ(config->maxRateBps, 1'000'000);
  }
}

TEST(VideoEncoder, H264FrameRateIsHeldToWhatTheLevelAllows) {
  LogCapture log;
  RTCVideoEncoderH264 encoder(h264Info("42e01f"));
  ASSERT_EQ(encoder.startEncodeWithSettings(settingsOf(1280, 720, 60), 1), kRTCVideoCodecOk);
  // Level 3.1 decodes 108000 macroblocks a second: 30 frames of 1280x720.
  EXPECT_EQ(encoder.maxAllowedFrameRate(), 30u);
  EXPECT_EQ(encoder.encoderFrameRate(), 30u);
  EXPECT_TRUE(log.contains(
      "Initial encoder frame rate setting 60 is larger than the maximal allowed frame rate 30."));
}

TEST(VideoEncoder, RefusesToEncodeBeforeStartOrWithoutCallbackOrPixels) {
  RTCVideoEncoderH264 encoder(h264Info("42e01f"));
  auto frame = frameOf(drawFrame(320, 240, 1), 0);
  // The refusals come in the order in which the conditions are met: first nothing is started, then
  // the encoder is started but has no callback. Both give the same "uninitialized" result, whereas
  // a frame without usable pixels, further down, is an error.
  EXPECT_EQ(encoder.encode(frame, nullptr, {}), kRTCVideoCodecUninitialized);
  ASSERT_EQ(encoder.startEncodeWithSettings(settingsOf(320, 240, 30), 1), kRTCVideoCodecOk);
  EXPECT_EQ(encoder.encode(frame, nullptr, {}), kRTCVideoCodecUninitialized);
  EncodedSink sink;
  encoder.setCallback(sink.callback());
  // Created after the two uninitialized refusals, so the count of 2 below covers just the frame
  // without a buffer and the one with too little data.
  LogCapture log;
  RTCVideoFrame empty = frame;
  empty.buffer = nullptr;
  EXPECT_EQ(encoder.encode(empty, nullptr, {}), kRTCVideoCodecError);
  // The pixels are copied before they are cut, so `frame` keeps its full data for the last call.
  // Width and height stay as they were and only the data is halved, which makes the size check the
  // thing under test.
  auto truncated = std::make_shared<RtcPixelBuffer>(*video_test::pixelsOf(frame));
  truncated->data.resize(truncated->data.size() / 2);
  RTCVideoFrame shortFrame = frame;
  shortFrame.buffer = std::make_shared<RTCCVPixelBuffer>(truncated);
  EXPECT_EQ(encoder.encode(shortFrame, nullptr, {}), kRTCVideoCodecError);
  EXPECT_EQ(log.count("Failed to copy frame data."), 2u);
  EXPECT_TRUE(sink.images.empty());
  EXPECT_EQ(encoder.releaseEncoder(), kRTCVideoCodecOk);
  // The callback is still the one set above, so the refusal here comes from the release.
  EXPECT_EQ(encoder.encode(frame, nullptr, {}), kRTCVideoCodecUninitialized);
}

TEST(VideoEncoder, KeyFramesComeFirstAndOnRequest) {
  struct Case {
    std::shared_ptr<RTCVideoEncoder> encoder;
    int width, height;
  };
  for (const Case& c :
       std::vector<Case>{{std::make_shared<RTCVideoEncoderH264>(h264Info("42e01f")), 640, 480},
                         {std::make_shared<RTCVideoEncoderH263>(
                              RTCVideoEncoderFactoryH263().supportedCodecs()[0]),
                          352, 288}}) {
    SCOPED_TRACE(c.width);
    EncodedSink sink;
    c.encoder->setCallback(sink.callback());
    ASSERT_EQ(c.encoder->startEncodeWithSettings(settingsOf(c.width, c.height, 25, 800), 1),
              kRTCVideoCodecOk);
    for (int i = 0; i < 8; ++i) {
      // Every frame but number 5 asks for a delta picture, the first one included. Frame 0 must
      // come out as a key picture all the same, because there is nothing before it to refer to.
      std::vector<RTCFrameType> types{RTCFrameType::VideoFrameDelta};
      if (i == 5) types = {RTCFrameType::VideoFrameKey};
      ASSERT_EQ(
          c.encoder->encode(frameOf(drawFrame(c.width, c.height, uint32_t(i)), i), nullptr, types),
          kRTCVideoCodecOk);
    }
    // All eight images are expected as soon as the last encode call returns, without any flush, so
    // an encoder that holds frames back for reordering or lookahead would fail here.
    ASSERT_EQ(sink.images.size(), 8u);
    for (size_t i = 0; i < sink.images.size(); ++i) {
      const bool key = i == 0 || i == 5;
      EXPECT_EQ(sink.images[i].frameType,
                key ? RTCFrameType::VideoFrameKey : RTCFrameType::VideoFrameDelta)
          << i;
      EXPECT_EQ(sink.infos[i].packetizationMode, 0u);
      // Frame i carries a 90 kHz timestamp of 3000 * i, thirty frames a second, although the
      // encoder is set to 25: the times come from the frame and not from the configured rate. The
      // capture time is cut to whole milliseconds, for example 166 for frame 5.
      EXPECT_EQ(sink.images[i].timeStamp, uint32_t(i * 3000));
      EXPECT_EQ(sink.images[i].captureTimeMs, int64_t(i) * 1000 / 30);
    }
  }
}

TEST(VideoEncoder, H263PicturesBeginWithThePictureStartCodeAndCarryNoQp) {
  RTCVideoEncoderH263 encoder(RTCVideoEncoderFactoryH263().supportedCodecs()[0]);
  EncodedSink sink;
  encoder.setCallback(sink.callback());
  ASSERT_EQ(encoder.startEncodeWithSettings(settingsOf(640, 480, 25, 500), 1), kRTCVideoCodecOk);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(encoder.encode(frameOf(drawFrame(640, 480, uint32_t(i)), i), nullptr, {}),
              kRTCVideoCodecOk);
  ASSERT_EQ(sink.images.size(), 3u);
  for (const auto& image : sink.images) {
    // Stops the test before the three bytes below are read from a shorter image.
    ASSERT_GE(image.buffer->size(), 3u);
    // 22 bits: 0000 0000 0000 0000 1000 00
    EXPECT_EQ((*image.buffer)[0], 0);
    EXPECT_EQ((*image.buffer)[1], 0);
    // The mask keeps the upper six bits, the last of the 22-bit start code. The lower two already
    // belong to the next field and change from picture to picture.
    EXPECT_EQ((*image.buffer)[2] & 0xfc, 0x80);
    EXPECT_EQ(image.encodedWidth, 352);
    EXPECT_EQ(image.encodedHeight, 288);
    EXPECT_FALSE(image.qp);
  }
}

TEST(VideoEncoder, ARefusedImageIsLoggedAndNotCounted) {
  LogCapture log;
  RTCVideoEncoderH264 encoder(h264Info("42e01f"));
  EncodedSink sink;
  sink.accept = false;
  encoder.setCallback(sink.callback());
  ASSERT_EQ(encoder.startEncodeWithSettings(settingsOf(320, 240, 30), 1), kRTCVideoCodecOk);
  // The encode call itself still succeeds when the callback refuses the image. The refusal shows
  // only in the log, and the sink has the image because it records before it answers.
  ASSERT_EQ(encoder.encode(frameOf(drawFrame(320, 240, 0), 0), nullptr, {}), kRTCVideoCodecOk);
  EXPECT_EQ(sink.images.size(), 1u);
  EXPECT_TRUE(log.contains("Encode callback failed"));
  EXPECT_TRUE(log.contains("Generated keyframe"));
}

TEST(VideoEncoder, H263RateChangeOpensANewSessionAtTheNewRate) {
  RTCVideoEncoderH263 encoder(RTCVideoEncoderFactoryH263().supportedCodecs()[0]);
  EncodedSink sink;
  encoder.setCallback(sink.callback());
  ASSERT_EQ(encoder.startEncodeWithSettings(settingsOf(352, 288, 25, 300), 1), kRTCVideoCodecOk);
  ASSERT_EQ(encoder.encode(frameOf(drawFrame(352, 288, 0), 0), nullptr, {}), kRTCVideoCodecOk);
  encoder.setBitrate(1000, 25);
  // The adjuster asks for the top of its range of a new target.
  EXPECT_EQ(encoder.encoderBitrateBps(), 950'000u);
  ASSERT_TRUE(encoder.sessionConfig());
  EXPECT_EQ(encoder.sessionConfig()->bitrateBps, 950'000);
  // No key picture is asked for, yet the second image must be one, because a new session has no
  // earlier picture to refer to.
  ASSERT_EQ(encoder.encode(frameOf(drawFrame(352, 288, 1), 1), nullptr, {}), kRTCVideoCodecOk);
  ASSERT_EQ(sink.images.size(), 2u);
  EXPECT_EQ(sink.images[1].frameType, RTCFrameType::VideoFrameKey);
}

// ---- the bitrate adjuster ----

TEST(VideoEncoder, AdjusterKeepsTheAskedRateWithinItsRange) {
  struct Case {
    const char* what;
    double outputShare;  // of what was asked
    double expectedShareAfter;
  };
  // Shares are relative to the target of 1'000'000, and 0.5 and 0.95 are the bounds given to the
  // adjuster. Output at twice the asked rate pushes it down to the lower bound. At 1.08 the output
  // is about 1'026'000, a little over the target, and the rate is left alone. Output at half the
  // asked rate cannot raise it, since it already stands at the upper bound.
  for (const Case& c : std::vector<Case>{{"overshoot", 2.0, 0.5},
                                         {"exact", 1.0, 0.95},
                                         {"within tolerance", 1.08, 0.95},
                                         {"undershoot", 0.5, 0.95}}) {
    SCOPED_TRACE(c.what);
    int64_t nowMs = 0;
    // The clock is a variable captured by reference, so the test moves time itself and needs no
    // waiting.
    webrtc::BitrateAdjuster adjuster(0.5f, 0.95f, [&] { return nowMs; });
    adjuster.SetTargetBitrateBps(1'000'000);
    EXPECT_EQ(adjuster.GetAdjustedBitrateBps(), 950'000u);
    // Thirty frames a second for 1.1 s at the share of what is asked.
    for (int i = 0; i < 33; ++i) {
      nowMs += 34;
      // Time advances before each update, 33 x 34 = 1122 ms in all. The frame size is worked out
      // from the current adjusted rate, so output follows each correction as a real encoder's
      // would. At the start and share 1.0 that is 950'000 / 8 / 30, or 3958 bytes.
      adjuster.Update(size_t(adjuster.GetAdjustedBitrateBps() * c.outputShare / 8 / 30));
    }
    const double share = adjuster.GetAdjustedBitrateBps() / 1e6;
    EXPECT_GE(share, 0.5);
    EXPECT_LE(share, 0.95);
    EXPECT_NEAR(share, c.expectedShareAfter, 0.03);
  }
}

// ---- round trips and decoders ----

// Encodes `count` drawn frames and decodes them, returning the counters read back.
std::vector<uint32_t> roundTrip(RTCVideoEncoder& encoder, RTCVideoDecoder& decoder, int width,
                                int height, int count, int keyAt = -1) {
  // The caller must have started the encoder. Both callbacks refer to locals of this function, so
  // anyone who uses the encoder or decoder again afterwards has to set a new callback first.
  // Checks here are EXPECT because gtest allows ASSERT only in functions that return void.
  std::vector<RTCEncodedImage> images;
  encoder.setCallback([&](const RTCEncodedImage& image, const RTCCodecSpecificInfoH264&) {
    images.push_back(image);
    return true;
  });
  DecodedSink decoded;
  decoder.setCallback(decoded.callback());
  EXPECT_EQ(decoder.startDecodeWithNumberOfCores(1), kRTCVideoCodecOk);
  for (int i = 0; i < count; ++i) {
    // With the default keyAt of -1 no index matches, so no key picture is requested.
    std::vector<RTCFrameType> types{i == keyAt ? RTCFrameType::VideoFrameKey
                                               : RTCFrameType::VideoFrameDelta};
    EXPECT_EQ(
        encoder.encode(frameOf(drawFrame(width, height, uint32_t(1000 + i)), i), nullptr, types),
        kRTCVideoCodecOk);
  }
  // Decoding begins only after the last frame is encoded, so the decoder sees the images in one
  // run and in encoding order.
  for (const auto& image : images)
    EXPECT_EQ(decoder.decode(image, false, nullptr, 0), kRTCVideoCodecOk);
  std::vector<uint32_t> counters;
  for (const auto& frame : decoded.frames) {
    auto pixels = video_test::pixelsOf(frame);
    EXPECT_TRUE(pixels);
    if (!pixels) continue;
    EXPECT_EQ(frame.width, pixels->width);
    EXPECT_EQ(frame.timeStampNs, RTCVideoDecoderLibav::timeStampNsFromRtp(frame.timeStamp));
    // A picture whose counter cannot be read adds nothing, so it shows up as a shorter result.
    // Callers therefore check the size before the values.
    if (auto counter = readCounter(*pixels)) counters.push_back(*counter);
  }
  return counters;
}

TEST(VideoDecoder, H264RoundTripAt720pKeepsEveryFrameCounter) {
  RTCVideoEncoderH264 encoder(RTCVideoEncoderFactoryH264().supportedCodecs()[1]);
  ASSERT_EQ(encoder.startEncodeWithSettings(settingsOf(1280, 720, 30, 2000), 1), kRTCVideoCodecOk);
  RTCVideoDecoderH264 decoder;
  // A key picture is requested at frame 20, in the middle of the stream, to show that no frame is
  // lost or repeated around it. Counters start at 1000, so the values must run from 1000 to 1044
  // in order.
  auto counters = roundTrip(encoder, decoder, 1280, 720, 45, 20);
  ASSERT_EQ(counters.size(), 45u);
  for (size_t i = 0; i < counters.size(); ++i) EXPECT_EQ(counters[i], 1000 + i);
}

TEST(VideoDecoder, H263RoundTripDropsTheFirstTwoPicturesOnly) {
  RTCVideoEncoderH263 encoder(RTCVideoEncoderFactoryH263().supportedCodecs()[0]);
  ASSERT_EQ(encoder.startEncodeWithSettings(settingsOf(352, 288, 25, 1000), 1), kRTCVideoCodecOk);
  RTCVideoDecoderH263 decoder;
  // Read after the decoder is constructed, because construction sets the shared count to 2. Ten
  // pictures in, minus two, leave eight, the first with counter 1002. The later pictures are
  // deltas and still read correctly, so the first two are decoded and only kept from the output.
  EXPECT_EQ(RTCVideoDecoderH263::framesToDrop(), 2);
  auto counters = roundTrip(encoder, decoder, 352, 288, 10);
  ASSERT_EQ(counters.size(), 8u);
  for (size_t i = 0; i < counters.size(); ++i) EXPECT_EQ(counters[i], 1002 + i);
  EXPECT_EQ(RTCVideoDecoderH263::framesToDrop(), 0);
  // Another decoder, made or gone, starts the shared count again.
  { RTCVideoDecoderH263 second; }
  EXPECT_EQ(RTCVideoDecoderH263::framesToDrop(), 2);
}

// H.263 pictures of one encoder at a size.
std::vector<RTCEncodedImage> h263Pictures(int width, int height, int count) {
  // Callers pass sizes that H.263 has, so the pictures keep the given size. The encoder is gone on
  // return, and the copied images hold on to their buffers. The first image is a key picture,
  // which lets a decoder start with any result of this function.
  RTCVideoEncoderH263 encoder(RTCVideoEncoderFactoryH263().supportedCodecs()[0]);
  EncodedSink sink;
  encoder.setCallback(sink.callback());
  EXPECT_EQ(encoder.startEncodeWithSettings(settingsOf(width, height, 25, 500), 1),
            kRTCVideoCodecOk);
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(encoder.encode(frameOf(drawFrame(width, height, uint32_t(i)), i), nullptr, {}),
              kRTCVideoCodecOk);
  return sink.images;
}

TEST(VideoDecoder, H263SizeChangeMakesANewSession) {
  auto cif = h263Pictures(352, 288, 3);
  auto qcif = h263Pictures(176, 144, 2);
  RTCVideoDecoderH263 decoder;
  DecodedSink decoded;
  decoder.setCallback(decoded.callback());
  for (const auto& image : cif)
    ASSERT_EQ(decoder.decode(image, false, nullptr, 0), kRTCVideoCodecOk);
  EXPECT_EQ(decoder.sessionsCreated(), 1);
  for (const auto& image : qcif)
    ASSERT_EQ(decoder.decode(image, false, nullptr, 0), kRTCVideoCodecOk);
  EXPECT_EQ(decoder.sessionsCreated(), 2);
  // Five pictures go in and the first two are dropped, which leaves one at 352x288 and two at
  // 176x144. Had the new session started the drop count again, no small picture would have come
  // out.
  ASSERT_EQ(decoded.frames.size(), 3u);
  EXPECT_EQ(decoded.frames[0].width, 352);
  EXPECT_EQ(decoded.frames[2].width, 176);
  EXPECT_EQ(decoded.frames[2].height, 144);
}

TEST(VideoDecoder, RefusesPicturesWithoutAFormat) {
  LogCapture log;
  auto pictures = h263Pictures(176, 144, 1);
  RTCEncodedImage sizeless = pictures[0];
  // The picture data stays complete. The refusal must follow from the size given with the image
  // alone.
  sizeless.encodedWidth = 0;
  RTCVideoDecoderH263 h263;
  EXPECT_EQ(h263.decode(sizeless, false, nullptr, 0), kRTCVideoCodecError);
  EXPECT_TRUE(log.contains("Failed to create video format description."));

  // An H.264 delta picture before any parameter set.
  RTCVideoEncoderH264 encoder(h264Info("42e01f"));
  EncodedSink sink;
  encoder.setCallback(sink.callback());
  ASSERT_EQ(encoder.startEncodeWithSettings(settingsOf(320, 240, 30), 1), kRTCVideoCodecOk);
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(encoder.encode(frameOf(drawFrame(320, 240, uint32_t(i)), i), nullptr, {}),
              kRTCVideoCodecOk);
  ASSERT_EQ(sink.images.size(), 2u);
  RTCVideoDecoderH264 h264;
  DecodedSink decoded;
  h264.setCallback(decoded.callback());
  // Image 1 is the delta picture and brings no parameter sets, so it fails while the decoder has
  // no format. The same image is accepted once image 0 has supplied them. A single session at the
  // end shows that the failed call did not open one.
  EXPECT_EQ(h264.decode(sink.images[1], false, nullptr, 0), kRTCVideoCodecError);
  EXPECT_TRUE(log.contains("Missing video format. Frame with sps/pps required."));
  EXPECT_EQ(h264.decode(sink.images[0], false, nullptr, 0), kRTCVideoCodecOk);
  EXPECT_EQ(h264.decode(sink.images[1], false, nullptr, 0), kRTCVideoCodecOk);
  EXPECT_EQ(decoded.frames.size(), 2u);
  EXPECT_EQ(h264.sessionsCreated(), 1);
}

// ---- SEI hand-out of the H.264 decoder ----

using Bytes = std::vector<uint8_t>;

// Records the SEI units handed to it; `implements` says whether it takes them at all.
class SeiRecorder : public RTCVideoDecoderH264Protocol {
 public:
  explicit SeiRecorder(bool implements = true) : implements_(implements) {}
  bool implementsOnVideoDecoderReceivedSEI() const override { return implements_; }
  void onVideoDecoderReceivedSEI(const Bytes& nalUnit) override { units.push_back(nalUnit); }
  std::vector<Bytes> units;

 private:
  bool implements_;
};

// A user-data SEI unit: header, payload type 5, size, the UUID, `body` and the trailing bits.
Bytes userDataSei(const std::array<uint8_t, 16>& uuid, const Bytes& body) {
  // Three leading bytes, the 16-byte UUID, the body and one closing byte: an 8-byte body gives 28
  // bytes with a size byte of 24. The size has to fit one byte below 255, since larger SEI sizes
  // take several. No emulation prevention bytes are added, so the input must not contain two zero
  // bytes followed by a value up to 3.
  Bytes unit(3 + uuid.size() + body.size() + 1);
  unit[0] = 0x06;
  unit[1] = 0x05;
  unit[2] = uint8_t(uuid.size() + body.size());
  std::copy(uuid.begin(), uuid.end(), unit.begin() + 3);
  std::copy(body.begin(), body.end(), unit.begin() + 3 + ptrdiff_t(uuid.size()));
  unit.back() = 0x80;
  return unit;
}

const Bytes kCaptureTime{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08};
// As long as the capture-time UUID, so that a message with either one has the same size and only
// the UUID tells them apart.
const std::array<uint8_t, 16> kForeignUuid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The image with `units` in front, each behind a start code.
RTCEncodedImage withSei(RTCEncodedImage image, const std::vector<Bytes>& units) {
  Bytes data;
  for (const auto& unit : units) {
    data.insert(data.end(), {0, 0, 0, 1});
    data.insert(data.end(), unit.begin(), unit.end());
  }
  data.insert(data.end(), image.buffer->begin(), image.buffer->end());
  // Copies of an image share one buffer, so a new one is put in place and the caller's picture
  // stays usable for further cases. Without units the bytes are the same as before.
  image.buffer = std::make_shared<const Bytes>(std::move(data));
  return image;
}

// A key picture of the H.264 encoder at 320x240, without SEI: libx264 puts a user-data SEI of
// its own (its version and settings) in its first picture, which the cases leave out.
RTCEncodedImage h264KeyPicture() {
  RTCVideoEncoderH264 encoder(h264Info("42e01f"));
  EncodedSink sink;
  encoder.setCallback(sink.callback());
  EXPECT_EQ(encoder.startEncodeWithSettings(settingsOf(320, 240, 30), 1), kRTCVideoCodecOk);
  EXPECT_EQ(encoder.encode(frameOf(drawFrame(320, 240, 7), 0), nullptr, {}), kRTCVideoCodecOk);
  EXPECT_EQ(sink.images.size(), 1u);
  // The check above does not end the function, so at() is used to throw on an empty list instead
  // of reading past it.
  RTCEncodedImage image = sink.images.at(0);
  const Bytes& data = *image.buffer;
  Bytes kept;
  // The H.265 helper serves here because both codecs mark units with the same start codes. The
  // header differs, so the type is read in the H.264 way, from the low five bits, where 6 is SEI.
  // Kept units get 4-byte start codes again.
  for (const auto& index : webrtc::H265FindNaluIndices(data.data(), data.size())) {
    const auto* nalu = data.data() + index.payload_start_offset;
    if (index.payload_size == 0 || (nalu[0] & 0x1f) == 6) continue;
    kept.insert(kept.end(), {0, 0, 0, 1});
    kept.insert(kept.end(), nalu, nalu + index.payload_size);
  }
  image.buffer = std::make_shared<const Bytes>(std::move(kept));
  return image;
}

// Every SEI unit but the capture-time message goes to the delegate, whole and without start
// code, before the picture is decoded; the picture decodes as without them.
TEST(VideoDecoder, H264HandsOutEverySeiButTheCaptureTimeMessage) {
  const Bytes captureTime = userDataSei(RTC_SEI_TIMESTAMP_UUID, kCaptureTime);
  ASSERT_EQ(captureTime.size(), kSeiTimestampNaluSize);
  const Bytes foreign = userDataSei(kForeignUuid, kCaptureTime);
  // Nine bytes of body instead of eight: the right UUID at the wrong size.
  const Bytes longer =
      userDataSei(RTC_SEI_TIMESTAMP_UUID, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08, 0x09});
  const Bytes recoveryPoint{0x06, 0x06, 0x01, 0xc4, 0x80};
  struct Case {
    const char* what;
    std::vector<Bytes> units, handedOut;
    bool wrongUuidLogged;
  } cases[] = {
      {"capture time and another", {captureTime, recoveryPoint}, {recoveryPoint}, false},
      {"capture size with a foreign UUID", {foreign}, {foreign}, true},
      {"the capture UUID at another size", {longer}, {longer}, false},
      {"several", {recoveryPoint, captureTime, foreign}, {recoveryPoint, foreign}, true},
      {"none", {}, {}, false},
  };
  const RTCEncodedImage picture = h264KeyPicture();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    // The test keeps the owning pointer, because the decoder refers to its delegate weakly and
    // would find it gone otherwise.
    auto delegate = std::make_shared<SeiRecorder>();
    RTCVideoDecoderH264 decoder;
    decoder.setDelegate(delegate);
    DecodedSink decoded;
    decoder.setCallback([&](const RTCVideoFrame& frame) {
      // The units were handed out before the picture came.
      EXPECT_EQ(delegate->units.size(), c.handedOut.size());
      decoded.frames.push_back(frame);
    });
    EXPECT_EQ(decoder.decode(withSei(picture, c.units), false, nullptr, 0), kRTCVideoCodecOk);
    EXPECT_EQ(delegate->units, c.handedOut);
    EXPECT_EQ(log.contains("received RTC_SEI_TIMESTAMP_UUID wrong"), c.wrongUuidLogged);
    ASSERT_EQ(decoded.frames.size(), 1u);
    // The key picture was drawn with counter 7, so reading 7 shows that the units in front did not
    // disturb decoding.
    EXPECT_EQ(readCounter(*video_test::pixelsOf(decoded.frames[0])), 7u);
  }
}

// The stream is scanned only for a delegate that takes SEI: with none, one that does not
// implement the call, or one that is gone, nothing is handed out or logged.
TEST(VideoDecoder, H264ScansForSeiOnlyForADelegateThatTakesIt) {
  // The foreign UUID has the capture-time size and would be logged if the stream were scanned, so
  // the absence of that line shows that no scan took place.
  const auto image = withSei(
      h264KeyPicture(), {userDataSei(kForeignUuid, kCaptureTime), {0x06, 0x06, 0x01, 0xc4, 0x80}});
  auto refusing = std::make_shared<SeiRecorder>(false);
  auto gone = std::make_shared<SeiRecorder>();
  std::weak_ptr<RTCVideoDecoderH264Protocol> goneWeak = gone;
  // Drops the only owner, so the weak pointer taken just before is expired, which differs from the
  // empty one in the list below by having once had a target.
  gone.reset();
  for (const auto& delegate : {std::weak_ptr<RTCVideoDecoderH264Protocol>(),
                               std::weak_ptr<RTCVideoDecoderH264Protocol>(refusing), goneWeak}) {
    LogCapture log;
    RTCVideoDecoderH264 decoder;
    decoder.setDelegate(delegate);
    DecodedSink decoded;
    decoder.setCallback(decoded.callback());
    EXPECT_EQ(decoder.decode(image, false, nullptr, 0), kRTCVideoCodecOk);
    EXPECT_FALSE(log.contains("received RTC_SEI_TIMESTAMP_UUID wrong"));
    EXPECT_EQ(decoded.frames.size(), 1u);
  }
  EXPECT_TRUE(refusing->units.empty());
}

// The factory's decoders hand SEI to the delegate the factory has when each is made.
TEST(VideoDecoder, H264FactoryGivesItsDelegateToTheDecodersItMakes) {
  RTCVideoDecoderFactoryH264 factory;
  auto first = std::make_shared<SeiRecorder>();
  // Made before the factory has a delegate. The later setDelegate must not reach back to it, which
  // the null check further down confirms.
  auto before = factory.createDecoder(factory.supportedCodecs()[0]);
  factory.setDelegate(first);
  EXPECT_EQ(factory.delegate().lock(), first);
  auto after = std::dynamic_pointer_cast<RTCVideoDecoderH264>(
      factory.createDecoder(factory.supportedCodecs()[0]));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->delegate().lock(), first);
  EXPECT_EQ(std::dynamic_pointer_cast<RTCVideoDecoderH264>(before)->delegate().lock(), nullptr);
  const Bytes recoveryPoint{0x06, 0x06, 0x01, 0xc4, 0x80};
  EXPECT_EQ(after->decode(withSei(h264KeyPicture(), {recoveryPoint}), false, nullptr, 0),
            kRTCVideoCodecOk);
  EXPECT_EQ(first->units, std::vector<Bytes>{recoveryPoint});
}

TEST(VideoDecoder, PresentationTimeComesFromTheRtpTimestamp) {
  EXPECT_EQ(RTCVideoDecoderLibav::timeStampNsFromRtp(0), 0);
  EXPECT_EQ(RTCVideoDecoderLibav::timeStampNsFromRtp(90000), 1'000'000'000);
  // One tick of the 90 kHz clock is 100'000 / 9 nanoseconds, so 90000 ticks are exactly one
  // second. The largest timestamp needs the product in 64 bits and gives 47'721'858'833'333, the
  // fraction cut off; 32-bit arithmetic would wrap.
  EXPECT_EQ(RTCVideoDecoderLibav::timeStampNsFromRtp(0xffffffffu),
            int64_t(0xffffffffu) * 100'000 / 9);
}

}  // namespace
