/*
 * Checks how stream descriptions become media targets, how JSON stream entries become MidInfo
 * records, and how lists of those records become the array used in signalling. Records come from
 * parsed JSON or from transceivers and sit in a shared midInfoList, which getSignalInfo() renders.
 * Small fakes of the WebRTC interfaces near the end let the transceiver path run without a real
 * peer connection.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/json.h"
#include "platform/webrtc/rtc_rtp.h"
#include "signal/media_target.h"
#include "signal/mid_info.h"
#include "signal/rtc_subscribing_stream_info_ms.h"

namespace {

// Text that does not parse fails the test without stopping it, and the caller goes on with a null
// value instead of reading an empty optional.
Json::Value parse(const std::string& text) {
  auto v = platform::jsonParse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json::Value());
}

using Opt = std::optional<std::string>;

TEST(MediaTarget, OfADescribedStream) {
  struct Case {
    Opt type, desc, expected;
  };
  // A screen description wins only when it matches the type: "video" with "video_screen" gives
  // "video_screen", but "video" with "audio_screen" falls back to "video". For a type other than
  // exactly "audio" or "video", such as "data", "VIDEO" or none, the description is passed
  // through, and stays absent if there is none.
  const Case cases[] = {
      {"video", "video", "video"},
      {"video", std::nullopt, "video"},
      {"video", "camera", "video"},
      {"video", "video_screen", "video_screen"},
      {"video", "audio_screen", "video"},
      {"audio", "audio", "audio"},
      {"audio", std::nullopt, "audio"},
      {"audio", "audio_screen", "audio_screen"},
      {"audio", "video_screen", "audio"},
      {"data", "chat", "chat"},
      {"data", std::nullopt, std::nullopt},
      {std::nullopt, "video_screen", "video_screen"},
      {"VIDEO", "x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mediaTargetForStream(c.type, c.desc), c.expected)
        << c.type.value_or("(null)") << " / " << c.desc.value_or("(null)");
  }
}

TEST(MediaTarget, OfALocalTrack) {
  EXPECT_EQ(mediaTargetForTrackId("ARDAMSa0"), "audio");
  EXPECT_EQ(mediaTargetForTrackId("ARDAMSv0"), "video");
  EXPECT_EQ(mediaTargetForTrackId("ARDAMSa1"), "audio_screen");
  EXPECT_EQ(mediaTargetForTrackId("ARDAMSv1"), "video_screen");
  // An id with no known ending gives an empty string, not an absent value as the stream lookup
  // does.
  EXPECT_EQ(mediaTargetForTrackId("ARDAMSv2"), "");
  EXPECT_EQ(mediaTargetForTrackId(""), "");
}

TEST(MidInfo, EqualityIsByPresentFeedMidOnly) {
  MidInfo a;
  a.feedMid = "1";
  a.feedId = 10;
  a.mid = "3";
  MidInfo b;
  b.feedMid = "1";
  b.feedId = 11;
  b.type = "audio";
  // The feed ids differ and only one side has a mid or a type, yet the records are equal because
  // both carry feedMid "1".
  EXPECT_TRUE(a.isEqual(b));
  EXPECT_TRUE(a == b);

  MidInfo c;
  c.feedMid = "2";
  EXPECT_FALSE(a.isEqual(c));

  // Without a feedMid there is nothing to match on, so two records with the same feedId 10 are
  // still unequal. Such a record equals only itself, by identity.
  MidInfo noMid1, noMid2;
  noMid1.feedId = noMid2.feedId = 10;
  EXPECT_FALSE(noMid1.isEqual(noMid2));
  EXPECT_TRUE(noMid1.isEqual(noMid1));
  EXPECT_FALSE(a.isEqual(noMid1));
  EXPECT_FALSE(noMid1.isEqual(a));

  // The pointer form follows the same rule: one object equals itself, its copy without a feedMid
  // does not, and null equals only null.
  auto shared = std::make_shared<MidInfo>(noMid1);
  EXPECT_TRUE(midInfoEqual(shared, shared));
  EXPECT_FALSE(midInfoEqual(shared, std::make_shared<MidInfo>(noMid1)));
  EXPECT_FALSE(midInfoEqual(shared, nullptr));
  EXPECT_TRUE(midInfoEqual(nullptr, nullptr));
}

TEST(MidInfo, PublisherStreamEntry) {
  auto info = MidInfo::infoWithStreamDict(parse(
      R"({"mid":"0","type":"video","description":"video_screen","active":true,"feed_id":9,
          "bitrate":300})"));
  // A publisher numbers its own streams, so "mid" in this kind of entry lands in feedMid, and mid
  // stays absent.
  EXPECT_EQ(info->feedMid, "0");
  EXPECT_EQ(info->type, "video");
  EXPECT_EQ(info->desc, "video_screen");
  EXPECT_TRUE(info->isActive);
  // The entry does hold "feed_id" and "bitrate", but this reader takes neither, so feedId is
  // absent and bitrate stays 0.
  EXPECT_FALSE(info->feedId.has_value());
  EXPECT_FALSE(info->mid.has_value());
  EXPECT_FALSE(info->ssrc.has_value());
  EXPECT_EQ(info->bitrate, 0);
  EXPECT_FALSE(info->isSubScribed);

  auto plain = MidInfo::infoWithStreamDict(parse(R"({"mid":"1","type":"audio"})"));
  // With no "description" the type stands in for it, and a missing "active" reads as false.
  EXPECT_EQ(plain->desc, "audio");
  EXPECT_FALSE(plain->isActive);
}

TEST(MidInfo, SubscriberStreamEntry) {
  auto info = MidInfo::infoWithFeedStreamDict(parse(
      R"({"feed_id":1234567890123,"feed_mid":"1","mid":"4","type":"video",
          "feed_stream_description":"camera","active":true})"));
  // This id does not fit in 32 bits, so the check also shows that it is read as a 64-bit number.
  EXPECT_EQ(info->feedId, 1234567890123);
  EXPECT_EQ(info->feedMid, "1");
  EXPECT_EQ(info->mid, "4");
  EXPECT_EQ(info->type, "video");
  // "camera" is not a screen description, so desc holds the media target "video" and not the text
  // from the entry.
  EXPECT_EQ(info->desc, "video");
  EXPECT_TRUE(info->isActive);

  auto data = MidInfo::infoWithFeedStreamDict(
      parse(R"({"mid":"5","type":"data","feed_stream_description":"chat"})"));
  EXPECT_EQ(data->desc, "chat");
}

TEST(MidInfo, WrongTypesReadAsAbsent) {
  // The entries cover fields of the wrong type, roots that are not objects, and numbers that are
  // no valid id: 1.5 has a fraction and 1e300 is far beyond the 64-bit range.
  const char* entries[] = {
      R"({"mid":0,"feed_mid":1,"feed_id":"9","type":["video"],"description":{},
          "feed_stream_description":7,"active":"yes"})",
      R"([1,2])",
      R"("stream")",
      R"(null)",
      R"({"feed_id":1.5})",
      R"({"feed_id":1e300})",
  };
  for (const char* text : entries) {
    SCOPED_TRACE(text);
    for (auto info :
         {MidInfo::infoWithStreamDict(parse(text)), MidInfo::infoWithFeedStreamDict(parse(text))}) {
      // Both readers return a record even for a null or non-object root, so callers get empty
      // fields and not a null pointer. The check is fatal because the lines below dereference
      // info.
      ASSERT_NE(info, nullptr);
      EXPECT_FALSE(info->feedId.has_value());
      EXPECT_FALSE(info->feedMid.has_value());
      EXPECT_FALSE(info->type.has_value());
      EXPECT_FALSE(info->desc.has_value());
      EXPECT_FALSE(info->isActive);
    }
  }
}

TEST(MidInfo, ListKeepsObjectsInOrderAndSkipsTheRest) {
  auto list = MidInfo::infosWithFeedStreamDicts(
      parse(R"([{"mid":"0","type":"audio"}, 5, "x", null, [], {"mid":"1","type":"video"}])"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->mid, "0");
  EXPECT_EQ(list[1]->mid, "1");
  // A single object is not treated as a list of one; anything but an array gives an empty list.
  EXPECT_TRUE(MidInfo::infosWithFeedStreamDicts(parse(R"({"mid":"0"})")).empty());
  EXPECT_TRUE(MidInfo::infosWithFeedStreamDicts(Json::Value()).empty());
}

// Builds a record with just the fields that getSignalInfo() is tested on; the others keep their
// defaults.
std::shared_ptr<MidInfo> stream(Opt feedMid, Opt desc, int64_t bitrate) {
  auto info = std::make_shared<MidInfo>();
  info->feedMid = std::move(feedMid);
  info->desc = std::move(desc);
  info->bitrate = bitrate;
  return info;
}

TEST(SubscribingStreamInfo, SignalInfoSkipsStreamsWithoutMidAndZeroBitrates) {
  RtcSubscribingStreamInfoMS info;
  info.midInfoList->push_back(stream("0", "audio", 0));
  info.midInfoList->push_back(stream("", "video", 40000));
  info.midInfoList->push_back(stream(std::nullopt, "video", 40000));
  info.midInfoList->push_back(nullptr);
  info.midInfoList->push_back(stream("1", "video", 40000));
  info.midInfoList->push_back(stream("2", std::nullopt, -5));
  // Three of the six entries are left out: the empty feedMid, the absent one and the null pointer.
  // A bitrate is written only when positive, so 0 and -5 disappear while 40000 stays, and an
  // absent description is written as "".
  EXPECT_EQ(info.getSignalInfo(), parse(R"([
      {"mid":"0","description":"audio"},
      {"mid":"1","description":"video","bitrate":40000},
      {"mid":"2","description":""}])"));

  // A null list must still give an empty array, so the result can be used as an array without a
  // check.
  info.midInfoList = nullptr;
  EXPECT_EQ(info.getSignalInfo(), Json::Value(Json::arrayValue));
}

TEST(SubscribingStreamInfo, LocalPublishListFromTransceivers) {
  // Each row holds the mid, the sender's track id and whether the track is video. The bitrate
  // follows that flag and not the id: "custom" has no known target but still gets 40000.
  auto info = RtcSubscribingStreamInfoMS::offerStreamWithTransceivers({
      {"0", "ARDAMSa0", false},
      {"1", "ARDAMSv0", true},
      {"2", "ARDAMSa1", false},
      {"3", "ARDAMSv1", true},
      {"4", "custom", true},
      {"", "ARDAMSv0", true},
  });
  // The row with an empty mid stays in the list with feedMid absent and is dropped only when
  // rendered, hence six records here but five entries below.
  ASSERT_EQ(info->midInfoList->size(), 6u);
  EXPECT_FALSE(info->streamId.has_value());
  EXPECT_FALSE((*info->midInfoList)[5]->feedMid.has_value());
  EXPECT_EQ(info->getSignalInfo(), parse(R"([
      {"mid":"0","description":"audio"},
      {"mid":"1","description":"video","bitrate":40000},
      {"mid":"2","description":"audio_screen"},
      {"mid":"3","description":"video_screen","bitrate":40000},
      {"mid":"4","description":"","bitrate":40000}])"));

  EXPECT_TRUE(RtcSubscribingStreamInfoMS::offerStreamWithTransceivers({})->midInfoList->empty());
}

TEST(SubscribingStreamInfo, StreamListIsSharedByReference) {
  auto a = std::make_shared<RtcSubscribingStreamInfoMS>();
  auto b = std::make_shared<RtcSubscribingStreamInfoMS>();
  // Every new object starts with a list of its own, so nothing is shared until the pointer is
  // assigned.
  EXPECT_NE(a->midInfoList, b->midInfoList);
  b->midInfoList = a->midInfoList;
  a->midInfoList->push_back(stream("0", "audio", 0));
  EXPECT_EQ(b->midInfoList->size(), 1u);
}

}  // namespace

namespace {

// Reports the kind and id it was given and is otherwise a fixed live, enabled track.
class FakeTrack : public RTCMediaStreamTrack {
 public:
  FakeTrack(std::string kind, std::string id) : kind_(std::move(kind)), id_(std::move(id)) {}
  std::string kind() const override { return kind_; }
  std::string trackId() const override { return id_; }
  bool isEnabled() const override { return true; }
  void setIsEnabled(bool) override {}
  RTCMediaStreamTrackState readyState() const override { return RTCMediaStreamTrackState::Live; }

 private:
  std::string kind_, id_;
};

class FakeSender : public RTCRtpSender {
 public:
  explicit FakeSender(std::shared_ptr<RTCMediaStreamTrack> track) : track_(std::move(track)) {}
  std::string senderId() const override { return "s"; }
  std::shared_ptr<RTCMediaStreamTrack> track() const override { return track_; }
  void setTrack(std::shared_ptr<RTCMediaStreamTrack> track) override { track_ = track; }
  RTCRtpParameters parameters() const override { return {}; }
  bool setParameters(const RTCRtpParameters&) override { return false; }
  std::vector<std::string> streamIds() const override { return {}; }

 private:
  std::shared_ptr<RTCMediaStreamTrack> track_;
};

// Stands in for an engine transceiver whose mid and sender the test chooses. Its media type is
// Audio for each instance, so a true isVideoTrack in the test below cannot have come from it.
class FakeTransceiver : public RTCRtpTransceiver {
 public:
  FakeTransceiver(std::string mid, std::shared_ptr<RTCRtpSender> sender)
      : mid_(std::move(mid)), sender_(std::move(sender)) {}
  RTCRtpMediaType mediaType() const override { return RTCRtpMediaType::Audio; }
  std::string mid() const override { return mid_; }
  std::shared_ptr<RTCRtpSender> sender() const override { return sender_; }
  std::shared_ptr<RTCRtpReceiver> receiver() const override { return nullptr; }
  bool isStopped() const override { return false; }
  RTCRtpTransceiverDirection direction() const override {
    return RTCRtpTransceiverDirection::SendOnly;
  }
  std::optional<RTCRtpTransceiverDirection> currentDirection() const override {
    return std::nullopt;
  }
  bool setDirection(RTCRtpTransceiverDirection, RTCError*) override { return false; }
  void stopInternal() override {}

 private:
  std::string mid_;
  std::shared_ptr<RTCRtpSender> sender_;
};

// A null kind gives a sender without a track, which differs from a transceiver without a sender.
// The id is read only when kind is set.
std::shared_ptr<RTCRtpTransceiver> transceiver(std::string mid, const char* kind, const char* id) {
  auto track = kind ? std::make_shared<FakeTrack>(kind, id) : nullptr;
  return std::make_shared<FakeTransceiver>(std::move(mid), std::make_shared<FakeSender>(track));
}

TEST(SubscribingStreamInfo, TransceiversReadThroughTheEngineInterfaces) {
  auto infos = RtcSubscribingStreamInfoMS::localTransceiverInfos({
      transceiver("0", "audio", "ARDAMSa0"),
      transceiver("1", "video", "ARDAMSv0"),
      transceiver("2", nullptr, nullptr),
      nullptr,
      std::make_shared<FakeTransceiver>("3", nullptr),
  });
  // Five inputs give four records: the null pointer is skipped, while the transceivers lacking a
  // track or a sender are kept with their mids. The one with mid "3" therefore moves up to index
  // 3.
  ASSERT_EQ(infos.size(), 4u);
  EXPECT_EQ(infos[0].mid, "0");
  EXPECT_EQ(infos[0].senderTrackId, "ARDAMSa0");
  EXPECT_FALSE(infos[0].isVideoTrack);
  EXPECT_EQ(infos[1].senderTrackId, "ARDAMSv0");
  EXPECT_TRUE(infos[1].isVideoTrack);
  EXPECT_EQ(infos[2].mid, "2");
  EXPECT_TRUE(infos[2].senderTrackId.empty());
  EXPECT_FALSE(infos[2].isVideoTrack);
  EXPECT_EQ(infos[3].mid, "3");

  // A null peer connection gives a usable record with an empty list, not a null pointer.
  auto none = RtcSubscribingStreamInfoMS::offerStreamWithPeerConnection(nullptr);
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->midInfoList->empty());
}

}  // namespace
