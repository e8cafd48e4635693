/*
 * Pins down the contract of the SDK's plain data types: their defaults, what a copy carries, how
 * JSON becomes fields and back, and what counts as equal. The cases share no state; each builds
 * its own objects, and the table-driven ones add the row to the failure message so that a broken
 * row can be found. JSON input goes through one helper that marks the test failed on bad text.
 * Where a rejected value is visible only in the log, a capture object counts the error lines.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/json.h"
#include "platform/log/log.h"
#include "sdk/model/live_server_info.h"
#include "sdk/model/qrtc_plugin_config.h"
#include "sdk/model/qrtc_screen_share_params.h"
#include "sdk/model/rtc_parameter_settings.h"
#include "sdk/model/rtc_room_events.h"
#include "sdk/model/rtc_room_user_info.h"
#include "sdk/model/rtc_video_encode_params.h"
#include "sdk/model/rtc_video_frame.h"
#include "sdk/model/stream_infor.h"
#include "tests/support/log_capture.h"

namespace {

// The check is non-fatal: bad text marks the test failed and the caller goes on with a null value,
// so no call site has to test the result. The text "null" must parse as well, giving a value that
// holds JSON null, which is different from no value at all.
Json::Value parse(const std::string& text) {
  auto v = platform::jsonParse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json::Value());
}

using platform::test::LogCapture;

TEST(ParameterSettings, NewObjectIsOnlineAndOtherwiseEmpty) {
  RtcParameterSettings s;
  EXPECT_TRUE(s.isOnlineMode);
  EXPECT_FALSE(s.hasAudio);
  EXPECT_FALSE(s.hasVideo);
  EXPECT_FALSE(s.enablePruneSignal);
  EXPECT_EQ(s.audioBitrate, 0);
  EXPECT_EQ(s.keyExchangeMethod, 0);
  // Absent, not zero-filled: a reader can tell "never set" from parameters whose numbers happen to
  // be 0.
  EXPECT_FALSE(s.videoCaptureParams.has_value());
  EXPECT_FALSE(s.videoEncodeParams.has_value());
  EXPECT_EQ(s.roomTransInfo, nullptr);
  EXPECT_EQ(s.anchorTransInfo, nullptr);
  EXPECT_TRUE(s.kcpServerDomain.empty());
  EXPECT_TRUE(s.videoCodecType.empty());
}

TEST(RoomUserInfo, CopyCarriesIdentityAndFlagsButNotAttributeOrRole) {
  RtcRoomUserInfo user = RtcRoomUserInfo::initWithUserID(7, "alice");
  // Attribute and role get non-default values before the copy, so finding them empty and 0
  // afterwards shows that copy() leaves them behind. Replacing copy() by a whole-object copy would
  // break this test.
  user.attribute = "3-1";
  user.role = 2;
  user.remote = user.remotePushing = user.streaming = user.video = user.audio = true;

  RtcRoomUserInfo copy = user.copy();
  EXPECT_EQ(copy.userID, 7);
  EXPECT_EQ(copy.userName, "alice");
  EXPECT_TRUE(copy.remote && copy.remotePushing && copy.streaming && copy.video && copy.audio);
  EXPECT_FALSE(copy.attribute.has_value());
  EXPECT_EQ(copy.role, 0);

  // A blank user has no ID at all, which is not the same as having ID 0.
  RtcRoomUserInfo blank;
  EXPECT_FALSE(blank.userID.has_value());
  EXPECT_FALSE(blank.userName.has_value());
  EXPECT_FALSE(blank.remote || blank.streaming || blank.video || blank.audio);
}

TEST(RoomEvents, BypassLevelAcceptsOnlyRoomAndAnchor) {
  struct Case {
    const char* level;
    bool stored;
  };
  // The upper-case "ROOM" and the trailing blank in "room " show that the comparison is exact,
  // with no case folding and no trimming.
  const Case cases[] = {{"room", true}, {"anchor", true}, {"ROOM", false},
                        {"", false},    {"other", false}, {"room ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // Built inside the loop so that the count below belongs to this row alone.
    LogCapture log{LogCapture::KeepThreshold{}};
    RtcRoomEvents event(RtcRoomEventTypeBypassSucceeded, nullptr);
    // Gives the event a known level first. A refused value must leave "anchor" in place, not clear
    // it; on a fresh event an ignored value and a cleared one would look the same.
    event.setByPassEventLevel("anchor");
    event.setByPassEventLevel(c.level);
    EXPECT_EQ(event.byPassEventLevel, c.stored ? std::string(c.level) : std::string("anchor"));
    // For the "anchor" row the level cannot tell acceptance from refusal, because it equals the
    // one set beforehand; this count of error lines decides it.
    EXPECT_EQ(log.count("bypass_event level error"), c.stored ? 0u : 1u);
  }
}

TEST(RoomEvents, CopyKeepsTypeUserAndLevel) {
  auto user = std::make_shared<RtcRoomUserInfo>(5, "bob");
  RtcRoomEvents event(RtcRoomEventTypeBypassFailed, user);
  event.setByPassEventLevel("room");
  RtcRoomEvents copy = event.copy();
  EXPECT_EQ(copy.rtcRoomEventType, RtcRoomEventTypeBypassFailed);
  // Compares shared pointers, so the copy has to refer to the same user object; a clone with equal
  // fields would fail.
  EXPECT_EQ(copy.rtcRoomUserInfo, user);
  EXPECT_EQ(copy.byPassEventLevel, "room");

  // The capture starts after the first copy and covers only the event that never got a level.
  // Copying that one leaves the level empty and logs the same error line, once, that setting an
  // empty level does.
  LogCapture log{LogCapture::KeepThreshold{}};
  RtcRoomEvents unset(RtcRoomEventTypeUserJoined, nullptr);
  RtcRoomEvents unsetCopy = unset.copy();
  EXPECT_TRUE(unsetCopy.byPassEventLevel.empty());
  EXPECT_EQ(log.count("bypass_event level error"), 1u);

  RtcRoomEvents plain;
  EXPECT_EQ(plain.rtcRoomEventType, RtcRoomEventTypeNone);
  EXPECT_EQ(plain.rtcRoomUserInfo, nullptr);
}

// Applications receive these integers; the names must not move them, and each has a text.
TEST(RoomEvents, TypesKeepTheirIntegersAndHaveNames) {
  // The expected numbers are written out by hand, not taken from the enum, so that reordering or
  // inserting an enumerator shows up here.
  const std::pair<RtcRoomEventType, int64_t> types[] = {
      {RtcRoomEventTypeLocalJoined, 100},
      {RtcRoomEventTypeLocalJoinedCopy, 101},
      {RtcRoomEventTypeRemotePublishing, 102},
      {RtcRoomEventTypeRemotePublisherLeft, 103},
      {RtcRoomEventTypeHangUp, 104},
      {RtcRoomEventTypeSessionTimeout, 105},
      {RtcRoomEventTypeFirstRemoteVideoFrame, 106},
      {RtcRoomEventTypeMediaReceiving, 108},
      {RtcRoomEventTypeMediaNotReceiving, 109},
      {RtcRoomEventTypeUserJoined, 111},
      {RtcRoomEventTypeUserLeft, 112},
      {RtcRoomEventTypeRoomDisbanded, 113},
      {RtcRoomEventTypeForwardPartial, 114},
      {RtcRoomEventTypeForwardFull, 115},
      {RtcRoomEventTypeKickedOut, 116},
      {RtcRoomEventTypeBypassSucceeded, 117},
      {RtcRoomEventTypeBypassFailed, 118},
      {RtcRoomEventTypeBypassBroken, 119},
      {RtcRoomEventTypeMediaRelayStarted, 120},
      {RtcRoomEventTypeMediaRelayStopped, 122},
      {RtcRoomEventTypeSubscribeAbnormal, 125},
      {RtcRoomEventTypeUnsubscribeAbnormal, 126},
      {RtcRoomEventTypeLocalUnpublished, 127},
      {RtcRoomEventTypeRemoteUnpublished, 128},
      {RtcRoomEventTypeUserUpdated, 129},
      {RtcRoomEventTypeRenderStepFirst, 19200},
      {RtcRoomEventTypeRenderStepLast, 19207},
      {RtcRoomEventTypeAudioDeviceError, 40000},
      {RtcRoomEventTypeAudioSessionConfigError, 40001},
      {RtcRoomEventTypeNetworkDown, 80000}};
  for (const auto& [type, wire] : types) {
    EXPECT_EQ(type, wire);
    // "unknown" is the fallback text for numbers without a name, so a type added without a text is
    // caught once it has a row here.
    EXPECT_STRNE(rtcRoomEventTypeName(type), "unknown") << wire;
  }
  EXPECT_EQ(RtcRoomEventTypeNone, 0);
  // The step is an offset from the first render type: 19200 + 6 = 19206. With the last type at
  // 19207 the steps run from 0 to 7.
  EXPECT_EQ(rtcRoomEventTypeForRenderStep(6), 19206);
  // Takes numbers from the gaps (107, 110, 121) and the ones just outside the ranges (130, 19199,
  // 19208). 0 is the None type, which has no name either.
  for (int64_t unused : {0, 107, 110, 121, 130, 19199, 19208}) {
    EXPECT_STREQ(rtcRoomEventTypeName(unused), "unknown") << unused;
  }
}

TEST(LiveServerInfo, SignalInfo) {
  struct Case {
    const char* name;
    std::string url;
    bool mix;
    std::string mixTemplate;
    // No value means that getSignalInfo() must return nothing, which the row without a URL expects
    // although mix and template are set.
    std::optional<std::string> expected;  // compact JSON
  };
  // An empty template is replaced by the default name, while a given one passes through unchanged.
  // The expected objects hold three keys only; the enable and recording flags checked below are
  // not part of them, and an extra key would make the comparison fail.
  const Case cases[] = {
      {"default template", "rtmp://a/b", true, "",
       R"({"mix":true,"mixTemplate":"side_by_side_primary_360p_4_3","url":"rtmp://a/b"})"},
      {"own template", "rtmp://a/b", false, "grid_4",
       R"({"mix":false,"mixTemplate":"grid_4","url":"rtmp://a/b"})"},
      {"no url", "", true, "grid_4", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveServerInfo info = LiveServerInfo::initWithUrl(c.url, c.mix, true, c.mixTemplate);
    EXPECT_TRUE(info.isEnable);
    EXPECT_TRUE(info.isReocrding);
    auto signal = info.getSignalInfo();
    // Fatal, because the next block dereferences the expected text whenever a signal came back. A
    // mismatch therefore ends the whole test and the remaining rows do not run.
    ASSERT_EQ(signal.has_value(), c.expected.has_value());
    if (signal) {
      EXPECT_EQ(*signal, parse(*c.expected));
      // The flag has to travel as a JSON boolean; a 0 or 1 would be a different type to the
      // receiver.
      EXPECT_TRUE((*signal)["mix"].isBool());
    }
  }
  EXPECT_FALSE(LiveServerInfo().isEnable);
  EXPECT_FALSE(LiveServerInfo().getSignalInfo().has_value());
}

TEST(VideoParams, CodecTypeThreeSelectsH263AndEveryOtherH264) {
  // Covers both neighbours of 3, zero and a negative number, so H.264 is the fallback and not a
  // value of its own. The two predicates must stay opposites.
  for (int64_t type : {-1, 0, 1, 2, 4, 5, 6}) {
    RtcVideoEncodeParams p;
    p.videoCodecType = type;
    EXPECT_TRUE(p.isH264()) << type;
    EXPECT_FALSE(p.isH263()) << type;
  }
  RtcVideoEncodeParams h263;
  h263.videoCodecType = 3;
  EXPECT_TRUE(h263.isH263());
  EXPECT_FALSE(h263.isH264());

  RtcVideoEncodeParams p;
  p.videoFps = 15;
  p.videoWidth = 640;
  p.videoHeight = 480;
  p.videoBitrate = 800;
  p.videoMinBitrate = 200;
  p.videoCodecType = 3;
  RtcVideoEncodeParams copy = p;
  EXPECT_EQ(copy, p);
  // Assigning to the base type slices the object: rate, width and height survive, while the
  // bitrates and the codec type are dropped. The braces below list them in the order 15 fps, 640,
  // 480.
  RtcVideoBaseParams base = p;
  EXPECT_EQ(base, (RtcVideoBaseParams{15, 640, 480}));
}

TEST(ScreenShareParams, InitDefaultsAndDictionaryZeroes) {
  // There are two sets of defaults. A constructed object captures both kinds of media at volume
  // 100, while one read from a dictionary starts with everything off and at zero, so a missing key
  // does not fall back to the constructor's value.
  QRTCScreenShareParams fresh;
  EXPECT_TRUE(fresh.enableAudioCapture);
  EXPECT_TRUE(fresh.enableVideoCapture);
  EXPECT_EQ(fresh.audioCaptureParams.volume, 100);

  // An array, a string and null are treated like an empty dictionary and must not throw.
  for (const char* text : {"{}", "[]", "\"x\"", "null"}) {
    SCOPED_TRACE(text);
    QRTCScreenShareParams fromDict = QRTCScreenShareParams::initWithDict(parse(text));
    EXPECT_FALSE(fromDict.enableAudioCapture);
    EXPECT_FALSE(fromDict.enableVideoCapture);
    EXPECT_EQ(fromDict.audioCaptureParams.volume, 0);
    EXPECT_EQ(fromDict.videoCaptureParams, QRTCScreenShareVideoParams());
  }
}

TEST(ScreenShareParams, ReadsItsKeysAndIgnoresWrongTypes) {
  // The number 1 is accepted as true for a switch, whereas the string and the array in the second
  // dictionary below are not.
  auto p = QRTCScreenShareParams::initWithDict(parse(R"({
      "enableAudioCapture": true, "enableVideoCapture": 1,
      "audioCaptureParams": {"volume": 80},
      "videoCaptureParams": {"videoFps": 30, "videoWidth": 1280, "videoHeight": 720,
                             "videoBitrate": 2000, "videoMinBitrate": 300, "videoCodecType": 3}})"));
  EXPECT_TRUE(p.enableAudioCapture);
  EXPECT_TRUE(p.enableVideoCapture);
  EXPECT_EQ(p.audioCaptureParams.volume, 80);
  EXPECT_EQ(p.videoCaptureParams.videoFps, 30);
  EXPECT_EQ(p.videoCaptureParams.videoWidth, 1280);
  EXPECT_EQ(p.videoCaptureParams.videoHeight, 720);
  EXPECT_EQ(p.videoCaptureParams.videoBitrate, 2000);
  EXPECT_EQ(p.videoCaptureParams.videoMinBitrate, 300);
  // The dictionary says 3, yet the field stays 0: initWithDict does not take the codec type from
  // this key.
  EXPECT_EQ(p.videoCaptureParams.videoCodecType, 0);

  // Each number is wrong in its own way: a string, two values beyond the 32-bit range, a fraction
  // and a null. Each must leave its field at zero; nothing is converted, truncated or wrapped.
  auto bad = QRTCScreenShareParams::initWithDict(parse(R"({
      "enableAudioCapture": "yes", "enableVideoCapture": [true],
      "audioCaptureParams": {"volume": "loud"},
      "videoCaptureParams": {"videoFps": "30", "videoWidth": 1e12, "videoHeight": -5000000000,
                             "videoBitrate": 2.5, "videoMinBitrate": null}})"));
  EXPECT_FALSE(bad.enableAudioCapture);
  EXPECT_FALSE(bad.enableVideoCapture);
  EXPECT_EQ(bad.audioCaptureParams.volume, 0);
  EXPECT_EQ(bad.videoCaptureParams, QRTCScreenShareVideoParams());

  // Here the container itself has the wrong type, so looking up "volume" inside it must be
  // avoided.
  auto audioWrongType = QRTCScreenShareParams::initWithDict(parse(R"({"audioCaptureParams": 5})"));
  EXPECT_EQ(audioWrongType.audioCaptureParams.volume, 0);
}

TEST(VideoFrame, NeedsABufferAndKeepsItAlive) {
  EXPECT_EQ(RtcVideoFrame::frameWithPixelBuffer(nullptr, RtcMediaTime{1, 1000, 1, 0}), nullptr);
  EXPECT_EQ(RtcVideoFrame::initWithPixelBuffer(nullptr, RtcMediaTime{}), nullptr);

  auto buffer = std::make_shared<RtcPixelBuffer>(RtcPixelBuffer{640, 480});
  // The weak pointer observes the buffer without owning it. Once the test drops its own reference,
  // only the frame can keep the buffer alive.
  std::weak_ptr<RtcPixelBuffer> watch = buffer;
  auto frame = RtcVideoFrame::frameWithPixelBuffer(buffer, RtcMediaTime{33, 1000, 1, 0});
  ASSERT_NE(frame, nullptr);
  buffer.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(frame->time, (RtcMediaTime{33, 1000, 1, 0}));
  EXPECT_EQ(frame->rotation, 0u);

  // Replacing the frame's buffer releases the old one at once; a second reference kept anywhere
  // else would show here as a buffer that has not expired.
  frame->pixelBuffer = std::make_shared<RtcPixelBuffer>(RtcPixelBuffer{320, 240});
  EXPECT_TRUE(watch.expired());
}

TEST(StreamInfor, ResetKeepsFeedIdAndView) {
  StreamInfor record;
  record.isUesed = true;
  // User and feed get the same number, so clearing the wrong one of the two cannot go unnoticed.
  record.userId = 9;
  record.feedId = 9;
  record.streamID = "s";
  record.attribute = "a";
  // The view type is the display layer's; only its identity matters here.
  auto anchor = std::make_shared<int>(0);
  // The aliasing constructor shares ownership with the integer but stores a view-typed address. No
  // view is created or destroyed, and the pointer must only be compared, not dereferenced.
  std::shared_ptr<RTCRemoteVideoView> view(anchor,
                                           reinterpret_cast<RTCRemoteVideoView*>(anchor.get()));
  record.remoteVideoView = view;

  record.reset();
  EXPECT_FALSE(record.isUesed);
  EXPECT_FALSE(record.userId.has_value());
  EXPECT_TRUE(record.streamID.empty());
  EXPECT_TRUE(record.attribute.empty());
  EXPECT_EQ(record.videoTrack, nullptr);
  EXPECT_EQ(record.feedId, 9);
  EXPECT_EQ(record.remoteVideoView, view);
}

TEST(Watermark, DefaultsAndFieldByFieldEquality) {
  QRTCWatermarkParam base;
  EXPECT_EQ(base.textSize, 32.0);
  EXPECT_EQ(base.strokeWidth, 1.0);
  EXPECT_EQ(base.textColor, RtcColor::white());
  EXPECT_EQ(base.strokeColor, RtcColor::black());
  EXPECT_TRUE(base.isEqual(base));
  EXPECT_TRUE(base.isEqual(QRTCWatermarkParam()));

  using Change = void (*)(QRTCWatermarkParam&);
  // Each row changes one field of a default object, so leaving any of these fields out of isEqual
  // makes exactly one row fail. A field added to the comparison needs a row of its own.
  const Change changes[] = {
      [](QRTCWatermarkParam& p) { p.watermarkType = 1; },
      [](QRTCWatermarkParam& p) { p.rect.width = 10; },
      [](QRTCWatermarkParam& p) { p.watermarkResource = "logo.png"; },
      [](QRTCWatermarkParam& p) { p.textSize = 12; },
      [](QRTCWatermarkParam& p) {
        p.textColor = RtcColor{1, 0, 0, 1};
      },
      [](QRTCWatermarkParam& p) { p.strokeWidth = 2; },
      [](QRTCWatermarkParam& p) { p.strokeColor.alpha = 0.5; },
  };
  // The rows have no names, so the message gives the position counted from 0: "change 3" is the
  // text size.
  int index = 0;
  for (auto change : changes) {
    QRTCWatermarkParam other;
    change(other);
    // Asked in both directions, since equality has to be symmetric.
    EXPECT_FALSE(base.isEqual(other)) << "change " << index;
    EXPECT_FALSE(other.isEqual(base)) << "change " << index;
    ++index;
  }
}

TEST(Watermark, ListsCompareInOrder) {
  auto a = std::make_shared<QRTCWatermarkParam>();
  auto b = std::make_shared<QRTCWatermarkParam>();
  b->watermarkResource = "b";
  // A separate object with equal contents, which shows that lists compare what the pointers refer
  // to and not the addresses.
  auto aEqual = std::make_shared<QRTCWatermarkParam>(*a);

  QRTCWatermarkParams ab{{a, b}};
  EXPECT_TRUE(ab.isEqual(QRTCWatermarkParams{{aEqual, b}}));
  EXPECT_FALSE(ab.isEqual(QRTCWatermarkParams{{b, a}}));
  EXPECT_FALSE(ab.isEqual(QRTCWatermarkParams{{a}}));
  // An empty entry differs from a real one and must not be dereferenced, while two empty entries
  // in the same place are equal.
  EXPECT_FALSE(ab.isEqual(QRTCWatermarkParams{{a, nullptr}}));
  EXPECT_TRUE(QRTCWatermarkParams{{nullptr}}.isEqual(QRTCWatermarkParams{{nullptr}}));
}

}  // namespace
