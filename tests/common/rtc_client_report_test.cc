// The session client's room events, errors and reports, seen at the point where a built report
// leaves the client (a sink in place of the HTTP delivery).
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/rtc_client.h"
#include "common/rtc_error_info_code.h"
#include "common/rtc_report_type.h"
#include "platform/foundation/json.h"
#include "sdk/model/rtc_room_events.h"
#include "sdk/model/rtc_room_user_info.h"
#include "signal/rtc_sdk_version.h"
#include "tests/common/recording_signal_channel.h"
#include "tests/support/log_capture.h"
#include "tests/support/main_queue_pump.h"

namespace {

// The ids all differ, so a report that puts one in the place of another fails its comparison.
constexpr int64_t kUserId = 42;
constexpr int64_t kRoomId = 1234;
constexpr int64_t kSessionId = 777;
constexpr int64_t kPublisherHandle = 500;
constexpr int64_t kSubscriberHandle = 600;

// The own user's handle is the publisher's, everyone else's the subscriber's.
class ReportChannel : public RecordingSignalChannel {
 public:
  // An empty user id compares unequal to 42 and therefore gets the subscriber's handle as well.
  std::optional<int64_t> getHandleIDByUserID(std::optional<int64_t> userId) override {
    record("getHandleIDByUserID");
    return userId == kUserId ? kPublisherHandle : kSubscriberHandle;
  }
  // The lookup is not the exact reverse of the one above: handle 600 belongs to user 9, while the
  // publisher's handle and an empty one have no user.
  std::optional<int64_t> getUserIDWithHandleID(std::optional<int64_t> handleId) override {
    record("getUserIDWithHandleID");
    return handleId == kSubscriberHandle ? std::optional<int64_t>(9) : std::nullopt;
  }
};

// What the delegate heard and which reports left the client, in one sequence.
class Timeline : public RTCClientDelegate {
 public:
  // Delegate calls and the report sink both write here, so one list shows which came first. The
  // lock covers reads and writes, and entries() hands out a copy that stays valid after the lock
  // is released.
  void add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

  // Writes "event:type:user", for example "event:127:42". An event without a user record ends in
  // "none", and a record without an id ends in -1.
  void didNotifyRoomEvents(RTCClient&, std::shared_ptr<RtcRoomEvents> event) override {
    add("event:" + std::to_string(event->rtcRoomEventType) + ":" +
        (event->rtcRoomUserInfo ? std::to_string(event->rtcRoomUserInfo->userID.value_or(-1))
                                : std::string("none")));
  }
  void didError(RTCClient&, int64_t code) override { add("didError:" + std::to_string(code)); }
  // Writes "local:publishing:user:result", so "local:0:42:ok" means that user 42 stopped
  // publishing successfully.
  void didLocalStreamingStates(RTCClient&, bool publishing, int64_t userId, bool result) override {
    add(std::string("local:") + (publishing ? "1" : "0") + ":" + std::to_string(userId) + ":" +
        (result ? "ok" : "failed"));
  }
  void didRemoveRemoteVideoAudioTrackWithStreamID(RTCClient&, const std::string& streamId,
                                                  int64_t userId) override {
    add("removed:" + streamId + ":" + std::to_string(userId));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

struct Sent {
  Json::Value report;
  int64_t type;
};

// Runs one client against a recording channel, with the sink catching each report before it would
// be sent. The tests call the client's callbacks directly, in the role of the channel, and then
// compare what the sink and the delegate received.
class ClientReports : public ::testing::Test {
 protected:
  void SetUp() override {
    // With automatic publishing off, joining yields just the login event and the device report,
    // which RoomEventAndDeviceReportBodies counts as exactly two.
    settings->setIsAutoPublish(false);
    client = RTCClient::initWithDelegate(timeline, "app-1", "secret token", false, settings);
    // The factory has to be in place before connectToRoomWithId, which makes the client ask for
    // its channel. Until then the channel member is null.
    client->setSignalChannelFactory([this](bool) {
      channel = std::make_shared<ReportChannel>();
      return channel;
    });
    // The sink keeps the full report for checks of its content and adds a short "report:type"
    // entry to the timeline for checks of order.
    client->setReportSink([this](const Json::Value& report, int64_t type) {
      sent.push_back({report, type});
      timeline->add("report:" + std::to_string(type));
    });
    client->connectToRoomWithId("room", kUserId, "Ann", false);
    // The ids are filled in after connecting, as if the server had answered. A report built before
    // this point has no room id and is dropped.
    channel->roomId = kRoomId;
    channel->sessionId = kSessionId;
  }

  // Another client whose channels know the room at once; not yet connected.
  std::shared_ptr<RTCClient> secondClient() {
    // It shares the settings object with the first client but has no report sink yet, so each test
    // that uses it must install one before anything is reported.
    auto other = RTCClient::initWithDelegate(timeline, "app-1", "t", false, settings);
    other->setSignalChannelFactory([](bool) {
      auto made = std::make_shared<ReportChannel>();
      made->roomId = kRoomId;
      return made;
    });
    return other;
  }

  // Joining sends a login event and a device report of its own. They are cleared here so that a
  // test can count from zero.
  void joinAsPublisher() {
    client->onPublisherJoined(kPublisherHandle);
    clear();
  }
  void clear() {
    sent.clear();
    timeline->clear();
  }

  // Copies the matching reports in the order they left the client, so the result stays usable
  // after clear().
  std::vector<Sent> ofType(int64_t type) const {
    std::vector<Sent> out;
    for (const Sent& s : sent) {
      if (s.type == type) out.push_back(s);
    }
    return out;
  }
  // "code name" of every error report.
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const Sent& s : ofType(RtcReportTypeErrorInfo)) {
      out.push_back(std::to_string(s.report["code"].asInt64()) + " " +
                    s.report["message"].asString());
    }
    return out;
  }
  std::vector<std::string> roomEventTexts() const {
    std::vector<std::string> out;
    for (const Sent& s : ofType(RtcReportTypeRoomEvent)) {
      out.push_back(s.report["message"]["roomEvent"]["eventDescription"].asString());
    }
    return out;
  }

  // Declared first, so the main queue exists before the client is created and is destroyed after
  // it.
  platform::MainQueuePump pump;
  platform::test::LogCapture log{platform::test::LogCapture::KeepThreshold{}};
  std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
  std::shared_ptr<RTCSettingContext> settings = std::make_shared<RTCSettingContext>();
  std::shared_ptr<RTCClient> client;
  std::shared_ptr<ReportChannel> channel;
  std::vector<Sent> sent;
};

// Without a user id the event gets no user record at all. An empty level is not set, which leaves
// the event as it was constructed.
std::shared_ptr<RtcRoomEvents> roomEvent(int64_t type, std::optional<int64_t> userId,
                                         const std::string& level = "") {
  auto event = std::make_shared<RtcRoomEvents>(
      type, userId ? std::make_shared<RtcRoomUserInfo>(*userId, "bob") : nullptr);
  if (!level.empty()) event->setByPassEventLevel(level);
  return event;
}

TEST(ReportTypes, TagsAndIntegers) {
  const std::pair<int64_t, std::string> tags[] = {
      {RtcReportTypeDeviceInfo, "[RTC_QUALITY_CONTROL]"},
      {RtcReportTypeRoomEvent, "[RTC_QUALITY_CONTROL]"},
      {RtcReportTypeCommunicationQuality, "[RTC_QUALITY_CONTROL]"},
      {RtcReportTypeServiceLevel, "[RTC_SLI]"},
      {RtcReportTypeErrorInfo, "[RTC_LOG]"},
      {RtcReportTypeWeakNetwork, "[RTC_ANTI_WEAK]"},
      {6, "[RTC_QUALITY_CONTROL]"},
      {-1, "[RTC_QUALITY_CONTROL]"}};
  // Counts up through the types the enumeration names, which must be 0 to 5 in this order. After
  // the last of them it stands at 6, so the two extra rows, 6 and -1, are checked only for falling
  // back to the default tag.
  int64_t wire = 0;
  for (const auto& [type, tag] : tags) {
    EXPECT_EQ(rtcReportTag(type), tag) << type;
    if (wire <= RtcReportTypeWeakNetwork) {
      EXPECT_EQ(type, wire++);
    }
  }
}

// Each room event reaches the delegate before anything else happens; then the session-level
// events raise their error and the user events their room-event report.
TEST_F(ClientReports, RoomEventRoutingTable) {
  joinAsPublisher();
  // One incoming event with the errors and room events it must cause. Both lists are compared
  // whole, so an empty one means that nothing of that kind may be sent.
  struct Case {
    int64_t type;
    std::optional<int64_t> user;
    std::string level;
    std::vector<std::string> errors;
    std::vector<std::string> roomEvents;
  };
  // The error code is not the event type: event 118 raises code 117 and event 119 raises 118. For
  // these two the level picks the "ROOM_" or "ANCHOR_" name, and without a level no error is sent.
  // A join without a user record still makes a report, with "(null)" in place of the id.
  const Case cases[] = {
      {105, std::nullopt, "", {"402 KEEPALIVE_TIMEOUT"}, {}},
      {104, std::nullopt, "", {"440 HANG_UP"}, {}},
      {118, std::nullopt, "room", {"117 ROOM_LIVE_PUBLISH_FAIL"}, {}},
      {118, std::nullopt, "anchor", {"117 ANCHOR_LIVE_PUBLISH_FAIL"}, {}},
      {118, std::nullopt, "", {}, {}},
      {119, std::nullopt, "room", {"118 ROOM_LIVE_INTRERRUPT"}, {}},
      {119, std::nullopt, "anchor", {"118 ANCHOR_LIVE_INTRERRUPT"}, {}},
      {119, std::nullopt, "", {}, {}},
      {111, 7, "", {}, {"USER_EVENT_JOINED_7"}},
      {103, 7, "", {}, {"USER_EVENT_LEAVING_7"}},
      {111, std::nullopt, "", {}, {"USER_EVENT_JOINED_(null)"}},
      {100, 7, "", {}, {}},
      {102, 7, "", {}, {}},
      {106, 7, "", {}, {}},
      {113, std::nullopt, "", {}, {}},
      {117, std::nullopt, "room", {}, {}},
      {125, 7, "", {}, {}},
      {80000, 7, "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.level);
    clear();
    client->onRoomEvents(roomEvent(c.type, c.user, c.level));
    const auto entries = timeline->entries();
    // front() on an empty vector is undefined, so the test has to stop here if nothing was
    // recorded.
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front(), "event:" + std::to_string(c.type) + ":" +
                                   (c.user ? std::to_string(*c.user) : std::string("none")));
    EXPECT_EQ(errors(), c.errors);
    EXPECT_EQ(roomEventTexts(), c.roomEvents);
    for (const Sent& s : ofType(RtcReportTypeErrorInfo)) {
      // Session-level errors: no feed, the publisher's handle, no value.
      EXPECT_FALSE(s.report.isMember("feedId"));
      EXPECT_FALSE(s.report.isMember("value"));
      EXPECT_EQ(s.report["handleId"].asInt64(), kPublisherHandle);
    }
  }
}

TEST_F(ClientReports, SignalErrorsAndSendingFailures) {
  joinAsPublisher();
  // The three lists hold the error reports, the room-event texts and the delegate's didError
  // calls. A failure can reach the first two without the delegate hearing of an error.
  struct Case {
    std::function<void()> raise;
    std::vector<std::string> errors;
    std::vector<std::string> roomEvents;
    std::vector<std::string> delegateCalls;
  };
  // Error 436 has a name and keeps its number. Error 437 has none, so it is reported as code 700
  // with the number moved into the name, while the room event and the delegate still get 437. For
  // a media failure, 1 stands for audio and 0 for video, and both share code 201.
  const Case cases[] = {
      {[&] { client->onSignalError(436); },
       {"436 USR_ALREADY_EXIST"},
       {"SIGNAL_ERROR_436"},
       {"didError:436"}},
      {[&] { client->onSignalError(437); },
       {"700 OTHER_ERROR_437"},
       {"SIGNAL_ERROR_437"},
       {"didError:437"}},
      {[&] { client->onSendMediaFailed(1); },
       {"201 AUDIO_SENDING_MEDIA_FAILED"},
       {"SEND_AUDIO_FAILED"},
       {}},
      {[&] { client->onSendMediaFailed(0); },
       {"201 VIDEO_SENDING_MEDIA_FAILED"},
       {"SEND_VIDEO_FAILED"},
       {}},
      {[&] { client->onChannelEstablishWithState(RtcSignalChannelStateLost); },
       {"103 SIGNAL_CHANNEL_CONNECTION_LOST"},
       {"CONNECTION_LOST"},
       {}},
  };
  for (const Case& c : cases) {
    clear();
    c.raise();
    EXPECT_EQ(errors(), c.errors) << roomEventTexts().size();
    EXPECT_EQ(roomEventTexts(), c.roomEvents);
    std::vector<std::string> calls;
    for (const auto& entry : timeline->entries()) {
      // The timeline also holds an entry for each report, so the delegate's error calls are picked
      // out before comparing.
      if (entry.rfind("didError:", 0) == 0) calls.push_back(entry);
    }
    EXPECT_EQ(calls, c.delegateCalls);
  }
  // The room-event report goes out before the delegate hears of a signalling error.
  clear();
  client->onSignalError(428);
  const auto entries = timeline->entries();
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[0], "report:1");
  EXPECT_EQ(entries[1], "didError:428");
  EXPECT_EQ(entries[2], "report:4");
}

TEST_F(ClientReports, FailedLogInReportsEnterFailedThenLoginError) {
  joinAsPublisher();
  client->onChannelEstablishWithState(RtcSignalChannelStateFailed);
  // Two errors are expected in this order, and the check on the first report below relies on
  // ENTER_FAILED coming first.
  EXPECT_EQ(errors(), (std::vector<std::string>{"7000 ENTER_FAILED", "102 LOGIN_ERROR"}));
  EXPECT_EQ(roomEventTexts(), std::vector<std::string>{"LOGIN_ERROR"});
  const auto enter = ofType(RtcReportTypeErrorInfo).front().report;
  EXPECT_EQ(enter["feedId"].asInt64(), 0);
  EXPECT_EQ(enter["handleId"].asInt64(), kPublisherHandle);
  // The service-level "ENTER_FAILED" is posted to the main queue and follows.
  EXPECT_TRUE(ofType(RtcReportTypeServiceLevel).empty());
  // Runs the work already posted to the main queue, which is where the service-level report is
  // waiting.
  pump.pumpPending();
  const auto sli = ofType(RtcReportTypeServiceLevel);
  ASSERT_EQ(sli.size(), 1u);
  Json::Value expected(Json::objectValue);
  expected["feedId"] = 0;
  expected["loginEvent"]["type"] = "ENTER_FAILED";
  // The body is compared as a whole object, so an extra key would fail the test as surely as a
  // missing one.
  EXPECT_EQ(sli[0].report["message"]["sli"], expected);
}

TEST_F(ClientReports, EnvelopeAndErrorReportKeys) {
  client->setQualityMonitorEnv("test");
  client->onPublisherJoined(kPublisherHandle);
  // Moves the pump's clock, not real time. The report's timestamp reads that clock, which is why
  // 1700000000123 is expected below.
  pump.clock().advance(std::chrono::milliseconds(123));
  Json::Value jsep(Json::objectValue);
  jsep["sdp"] = "v=0\r\nc=IN IP4 192.0.2.7\r\n";
  // The address is taken from the "c=" line of the session description and kept under the handle.
  // The error report below names the same handle and so finds it, while the later one without a
  // handle has no server address.
  client->recordMediaServerIp(kPublisherHandle, jsep);
  clear();
  client->reportErrorInfoWithFeedId(9, kPublisherHandle, 7002, "VIDEO_STUCK", 900);
  ASSERT_EQ(sent.size(), 1u);
  const Json::Value& r = sent[0].report;
  EXPECT_EQ(sent[0].type, RtcReportTypeErrorInfo);
  // Comparing JSON values also compares number kinds, so the timestamp must be unsigned here and
  // the ids signed.
  const std::pair<const char*, Json::Value> keys[] = {{"env", "test"},
                                                      {"appId", "app-1"},
                                                      {"roomId", Json::Int64(kRoomId)},
                                                      {"timestamp", Json::UInt64(1700000000123)},
                                                      {"userId", Json::Int64(kUserId)},
                                                      {"message", "VIDEO_STUCK"},
                                                      {"version", rtcSdkVersion()},
                                                      {"serverIp", "192.0.2.7"},
                                                      {"feedId", 9},
                                                      {"sessionId", Json::Int64(kSessionId)},
                                                      {"handleId", Json::Int64(kPublisherHandle)},
                                                      {"code", 7002},
                                                      {"value", 900}};
  for (const auto& [key, value] : keys) EXPECT_EQ(r[key], value) << key;
  EXPECT_TRUE(r["device"].isString());
  EXPECT_FALSE(r["device"].asString().empty());
  // No local address is known yet: the key is left out.
  EXPECT_FALSE(r.isMember("clientIp"));
  // The extra one is the device key, whose text depends on the machine and is only checked for
  // being non-empty. The thirteen listed keys and this one make fourteen, so an unexpected key
  // fails here.
  EXPECT_EQ(r.size(), std::size(keys) + 1);

  // Without handle, feed and value their keys (and the server address) are left out.
  clear();
  // The session id comes from the channel and not from an argument, so it has to be cleared there
  // for its key to disappear.
  channel->sessionId.reset();
  client->reportErrorInfoWithFeedId(std::nullopt, std::nullopt, 700, "OTHER_ERROR_1", std::nullopt);
  ASSERT_EQ(sent.size(), 1u);
  for (const char* key : {"feedId", "handleId", "value", "serverIp", "sessionId", "clientIp"}) {
    EXPECT_FALSE(sent[0].report.isMember(key)) << key;
  }
}

TEST_F(ClientReports, RoomEventAndDeviceReportBodies) {
  client->onPublisherJoined(kPublisherHandle);
  // Both reports are there as soon as the join callback returns, without pumping: first the login
  // event, which ends in the publisher's handle, then the device report.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, RtcReportTypeRoomEvent);
  Json::Value login(Json::objectValue);
  login["roomEvent"]["userName"] = "Ann";
  login["roomEvent"]["eventDescription"] = "RTCROOM_LOGIN_OK_500";
  EXPECT_EQ(sent[0].report["message"], login);
  EXPECT_EQ(sent[1].type, RtcReportTypeDeviceInfo);
  const Json::Value& info = sent[1].report["message"]["deviceInfo"];
  EXPECT_EQ(info.size(), 3u);
  EXPECT_EQ(info["sdkVersion"], rtcSdkVersion());
  const std::string network = info["networkType"].asString();
  // The network type depends on the machine running the test, so each of these three names is
  // accepted.
  EXPECT_TRUE(network == "wifi" || network == "unknown" || network == "unreachable") << network;
  EXPECT_FALSE(info["device"].asString().empty());
  // The device report repeats every 300 s.
  clear();
  // The clock is moved on by the pump, so the test doesn't wait five real minutes. Exactly one
  // report in that span shows that the timer doesn't fire more often.
  pump.advance(std::chrono::seconds(300), std::chrono::seconds(1));
  EXPECT_EQ(ofType(RtcReportTypeDeviceInfo).size(), 1u);
}

TEST_F(ClientReports, UnsetDisplayNameIsEmptyText) {
  auto client2 = secondClient();
  // The sink writes into the fixture's list with a fixed type of 1, since this test looks only at
  // the content of the report.
  client2->setReportSink([&](const Json::Value& report, int64_t) { sent.push_back({report, 1}); });
  client2->reportRoomEventInfo("SWITCH_CAMERA");  // no channel: no room id
  EXPECT_TRUE(sent.empty());
  // Setting up the channel is enough to obtain a room id, because this factory fills it in at
  // once. The same report that was dropped before now goes out.
  client2->setupSignalChannelWithRoomName("room", 1, "", false);
  client2->reportRoomEventInfo("SWITCH_CAMERA");
  ASSERT_EQ(sent.size(), 1u);
  // An absent key would read as null, which is not equal to an empty string, so this also shows
  // that the key is present.
  EXPECT_EQ(sent[0].report["message"]["roomEvent"]["userName"], "");
}

// Nothing leaves the client without a room id or with a message that is neither text nor an
// object, and nothing of the switched-off kinds is built.
TEST_F(ClientReports, DroppedReports) {
  joinAsPublisher();
  // Prepare puts the client into the state under test, report then asks for the reports, and
  // expected is how many may reach the sink.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<void()> report;
    size_t expected;
  };
  const Case cases[] = {
      {"no room id yet", [&] { channel->roomId.reset(); },
       [&] { client->reportRoomEventInfo("SWITCH_CAMERA"); }, 0},
      {"no room id, error", [&] { channel->roomId.reset(); }, [&] { client->onSignalError(436); },
       0},
      {"number as message", [] {},
       [&] { client->reportToServer(Json::Value(5), RtcReportTypeRoomEvent, Json::Value()); }, 0},
      {"array as message", [] {},
       [&] { client->reportToServer(Json::Value(Json::arrayValue), 1, Json::Value()); }, 0},
      {"stats reports off", [&] { client->setIsEnableStatsReportServer(false); },
       [&] {
         client->reportRoomEventInfo("MUTE_CAMERA");
         client->reportDeviceInfo();
         client->reportSliWithFeedId(1, std::nullopt, std::nullopt, std::nullopt, 900, std::nullopt,
                                     std::optional<RTCSli>());
       },
       0},
      {"stats off, errors still on", [&] { client->setIsEnableStatsReportServer(false); },
       [&] { client->onRoomEvents(roomEvent(104, std::nullopt)); }, 1},
  };
  for (const Case& c : cases) {
    clear();
    // The room id and the statistics switch are restored before each case, because an earlier one
    // may have cleared or switched off either. Without this a later case could pass for the wrong
    // reason.
    channel->roomId = kRoomId;
    client->setIsEnableStatsReportServer(true);
    c.prepare();
    c.report();
    // Some reports are posted to the main queue and not built at once. Pumping before the count
    // makes sure that one that should have been dropped can't slip in afterwards unseen.
    pump.pumpPending();
    EXPECT_EQ(sent.size(), c.expected) << c.name;
  }
}

TEST_F(ClientReports, ErrorReportsOffWhenTheHostIsNotTheService) {
  auto client2 = secondClient();
  std::vector<int64_t> types;
  client2->setReportSink([&](const Json::Value&, int64_t type) { types.push_back(type); });
  // The address must be set before connecting. With a local host the client leaves error reports
  // off unless setIsEnableErrorInfoReportConfirm asks for them.
  RTCClient::setSignalServerUrlWithSSL("127.0.0.1", "8188", false);
  client2->connectToRoomWithId("room", 1, "n", false);
  ASSERT_FALSE(client2->isEnableErrorInfoReport());
  client2->onSignalError(436);
  // The signalling error still produces its room event. Only the error report that would normally
  // follow is held back.
  EXPECT_EQ(types, std::vector<int64_t>{RtcReportTypeRoomEvent});
}

TEST_F(ClientReports, ServiceLevelBodies) {
  joinAsPublisher();
  // Five below the largest 64-bit value, which is 18446744073709551610. Adding more than 5 to it
  // would wrap around.
  const uint64_t huge = std::numeric_limits<uint64_t>::max() - 5;
  RTCSli timed;
  timed.source = 3;
  timed.ffPlay = 120;
  timed.joinRoomDelay = 800;
  timed.encodeCost = 5;
  timed.etoS1Rtt = 20;
  timed.s1toS2Rtt = 30;
  timed.s2toERtt = 40;
  timed.decodeCost = 6;
  // Copies the ordinary record and changes just the two costs, so the network times in the
  // expected body stay 20, 30 and 40.
  RTCSli overflowing = timed;
  overflowing.encodeCost = huge;
  overflowing.decodeCost = huge;
  // The fields follow the order of the arguments to reportSliWithFeedId after the feed, with the
  // expected body last.
  struct Case {
    const char* name;
    std::optional<std::string> loginEvent;
    std::optional<std::vector<int64_t>> aStuck, vStuck;
    std::optional<int64_t> e2e, ff;
    std::optional<RTCSli> sli;
    const char* body;  // the "sli" object as JSON
  };
  // A zero or negative delay counts as not measured and leaves its key out, whereas an empty stall
  // list is kept as an empty array. A timing record overrides the separate delays: 50 and 70 give
  // way to 101, which is 5 + 20 + 30 + 40 + 6, and 120. Decoding is shown as 6 + 10 = 16. With the
  // huge costs, the total and the decode time stop at the maximum, while the encode time fits and
  // stays as it is.
  const Case cases[] = {
      {"nothing measured", std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt,
       R"({"feedId":9})"},
      {"enter begins", "ENTER_BEGIN", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, R"({"feedId":9,"loginEvent":{"type":"ENTER_BEGIN"}})"},
      {"stalls, delays", std::nullopt, std::vector<int64_t>{}, std::vector<int64_t>{900, 700}, 120,
       3400, std::nullopt,
       R"({"feedId":9,"astuck":{"durations":[]},"vstuck":{"durations":[900,700]},)"
       R"("e2eDelay":{"duration":120},"ffDelay":{"duration":3400}})"},
      {"negative delay is not measured", std::nullopt, std::nullopt, std::nullopt, -5, std::nullopt,
       std::nullopt, R"({"feedId":9})"},
      {"timing record", std::nullopt, std::nullopt, std::nullopt, 50, 70, timed,
       R"({"feedId":9,"e2eDelay":{"duration":101,"encodeDuration":5,"e2s1RttDuration":20,)"
       R"("s12s2Duration":30,"s22eRttDuration":40,"decodeDuration":16},)"
       R"("ffDelay":{"duration":120},"joinRoomDelay":{"duration":800}})"},
      {"timing sums do not wrap", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, overflowing,
       R"({"feedId":9,"e2eDelay":{"duration":18446744073709551615,)"
       R"("encodeDuration":18446744073709551610,"e2s1RttDuration":20,"s12s2Duration":30,)"
       R"("s22eRttDuration":40,"decodeDuration":18446744073709551615},)"
       R"("ffDelay":{"duration":120},"joinRoomDelay":{"duration":800}})"},
  };
  for (const Case& c : cases) {
    clear();
    client->reportSliWithFeedId(9, c.loginEvent, c.aStuck, c.vStuck, c.e2e, c.ff, c.sli);
    const auto reports = ofType(RtcReportTypeServiceLevel);
    ASSERT_EQ(reports.size(), 1u) << c.name;
    // Compared as text: the client writes unsigned values, which read back as signed ones.
    EXPECT_EQ(platform::jsonCompact(reports[0].report["message"]["sli"]),
              platform::jsonCompact(*platform::jsonParse(c.body)))
        << c.name;
  }
  // A timing pair gives two reports, the watch record's, then the phone's.
  clear();
  RTCWatchSli pair;
  pair.source = 1;
  pair.watch.ffPlay = 11;
  pair.phone.ffPlay = 22;
  // The optional is written out with its type because the same method name also accepts a single
  // RTCSli.
  client->reportSliWithFeedId(9, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, std::optional<RTCWatchSli>(pair));
  const auto both = ofType(RtcReportTypeServiceLevel);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].report["message"]["sli"]["ffDelay"]["duration"].asUInt64(), 11u);
  EXPECT_EQ(both[1].report["message"]["sli"]["ffDelay"]["duration"].asUInt64(), 22u);
}

TEST_F(ClientReports, BadEndToEndDelayAbove400Ms) {
  joinAsPublisher();
  // The limit itself is still acceptable: 400 raises nothing and 401 does. Feed 9 is looked up as
  // a remote user and gets handle 600. For the client's own feed the error goes out without a
  // handle key.
  const std::tuple<int64_t, int64_t, std::optional<int64_t>> cases[] = {
      // feed, delay, the error's handle (none: no error)
      {9, 400, std::nullopt},
      {9, 401, kSubscriberHandle},
      {kUserId, 900, std::nullopt},  // the own stream: no remote record, no handle
  };
  for (const auto& [feed, delay, handle] : cases) {
    clear();
    client->reportSliWithFeedId(feed, std::nullopt, std::nullopt, std::nullopt, delay, std::nullopt,
                                std::optional<RTCSli>());
    const auto reported = ofType(RtcReportTypeErrorInfo);
    // The handle in the table has no meaning for a delay within the limit, so the loop moves on
    // before looking at it.
    if (delay <= 400) {
      EXPECT_TRUE(reported.empty()) << delay;
      continue;
    }
    ASSERT_EQ(reported.size(), 1u) << delay;
    const Json::Value& r = reported[0].report;
    EXPECT_EQ(r["code"], 7003);
    EXPECT_EQ(r["message"], "BAD_END_TO_END_DELAY");
    EXPECT_EQ(r["feedId"].asInt64(), feed);
    EXPECT_EQ(r["value"].asInt64(), delay);
    EXPECT_EQ(r.isMember("handleId"), handle.has_value());
    if (handle) {
      EXPECT_EQ(r["handleId"].asInt64(), *handle);
    }
  }
}

TEST_F(ClientReports, UnpublishedEventReportsSuccess) {
  joinAsPublisher();
  auto own = std::make_shared<RtcRoomUserInfo>(kUserId, "Ann");
  own->streaming = false;  // the channel marks the record before raising the event
  client->onRoomEvents(std::make_shared<RtcRoomEvents>(RtcRoomEventTypeLocalUnpublished, own));
  // The whole timeline is compared, so this also shows that the event sends no report and that the
  // delegate gets the raw event before the publishing state.
  EXPECT_EQ(timeline->entries(), (std::vector<std::string>{"event:127:42", "local:0:42:ok"}));
}

TEST_F(ClientReports, SubscribeProblemsBecomeRoomEvents) {
  // User 7 is known to the channel and user 8 is not, so events about 8 arrive without a user
  // record and show as "none".
  channel->users[7] = std::make_shared<RtcRoomUserInfo>(7, "bob");
  client->onSubscribeUserAbnormal({7, 8}, true);
  client->onSubscribeUserAbnormal({7}, false);
  client->onUnSubscribeUserAbnormal({8}, false);
  // A list of two users gives two events. A false flag on the subscribe side also removes the
  // user's stream after the event, while the unsubscribe call with the same flag only raises its
  // event.
  EXPECT_EQ(timeline->entries(),
            (std::vector<std::string>{"event:125:7", "event:125:none", "event:125:7",
                                      "removed:janus:7", "event:126:none"}));
}

TEST_F(ClientReports, TransceiverStatusStoresPlayStates) {
  client->onTranceiverStatusChanged(7, false, true);
  // Both maps are optional and are dereferenced below, so the test stops here if the status call
  // did not create them. The flags arrive as video first, then audio.
  ASSERT_TRUE(client->remoteVideoStatsDict() && client->remoteAudioStatsDict());
  EXPECT_FALSE(client->remoteVideoStatsDict()->at(7));
  EXPECT_TRUE(client->remoteAudioStatsDict()->at(7));
  EXPECT_TRUE(client->implementsOnTranceiverStatusChanged());
}

TEST_F(ClientReports, MediaConnectionFailureNamesTheHandleAndItsUser) {
  joinAsPublisher();
  client->createPeerConnectionFactory();
  auto connection = client->createPeerConnection();
  ASSERT_TRUE(connection);
  // The connection callback passes no handle, so the client has to know the pair beforehand. From
  // handle 600 the channel then finds user 9, which becomes the feed in the report.
  client->addJanusConnection(connection, kSubscriberHandle);
  client->peerConnectionDidChangeIceConnectionState(connection, RTCIceConnectionState::Failed);
  // The failure is handled through the main queue and not inside the callback, so the test pumps
  // until the error appears. Stopping on failure also protects the access to the first report
  // below.
  ASSERT_TRUE(pump.pumpUntil([&] { return !errors().empty(); }));
  EXPECT_EQ(errors(), std::vector<std::string>{"203 MEDIA_CHANNEL_CONNECTION_LOST"});
  const Json::Value r = ofType(RtcReportTypeErrorInfo)[0].report;
  EXPECT_EQ(r["handleId"].asInt64(), kSubscriberHandle);
  EXPECT_EQ(r["feedId"].asInt64(), 9);
}

// Reports may be asked for on any thread; the client builds them on the main queue, the owner
// of the state they read.
TEST_F(ClientReports, ReportsFromOtherThreadsAreBuiltOnTheMainQueue) {
  joinAsPublisher();
  std::vector<std::thread> threads;
  // Four threads with three reports each make the twelve expected at the end. The delay of 10 is
  // far below the limit of 400, so no extra error report adds to the count.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this, i] {
      client->reportRoomEventInfo("T" + std::to_string(i));
      client->reportErrorInfoWithFeedId(i, std::nullopt, 7001, "AUDIO_STUCK", 300);
      client->reportSliWithFeedId(i, std::nullopt, std::nullopt, std::nullopt, 10, std::nullopt,
                                  std::optional<RTCSli>());
    });
  }
  for (auto& thread : threads) thread.join();
  // Reading the list without a lock is fine here: the threads have been joined, and the sink runs
  // on the main queue, which has not been pumped since.
  EXPECT_TRUE(sent.empty());  // nothing built off the main queue
  EXPECT_TRUE(pump.pumpUntil([&] { return sent.size() == 12; }));
}

TEST_F(ClientReports, ReleaseReportsLogoutThenNothing) {
  joinAsPublisher();
  client->releaseClient();
  // The logout report is already there when releaseClient returns, without pumping, so it isn't
  // lost with the client's teardown.
  EXPECT_EQ(roomEventTexts(), std::vector<std::string>{"RTCROOM_LOGOUT"});
  clear();
  // After the release, room events and signalling errors are silently ignored, so late callbacks
  // cause no reports.
  client->reportRoomEventInfo("SWITCH_CAMERA");
  client->onSignalError(436);
  EXPECT_TRUE(sent.empty());
}

TEST_F(ClientReports, PassThroughRequestsAndUserLists) {
  client->startLiveServerStreaming("rtmp://x", true, false, "t", 1);
  client->stopLiveServerStreaming(1);
  // This first relay request comes before multistream mode is on and must not reach the channel.
  // The same request is repeated after the switch, so the count of exactly one below proves that
  // the first was dropped.
  client->startRoomMediaRelay("other", 5, std::nullopt);  // only in multistream mode
  client->setIsEnableMultiStream(true);
  client->startRoomMediaRelay("other", 5, std::nullopt);
  client->stopRoomMediaRelay("other", 5);
  client->stopRoomMediaRelayAll();
  for (const char* call : {"startLiveServerStreaming", "stopLiveServerStreaming",
                           "startRoomMediaRelay", "stopRoomMediaRelay", "stopRoomMediaRelayAll"}) {
    EXPECT_EQ(std::count(channel->calls.begin(), channel->calls.end(), call), 1) << call;
  }
  // User id 0 is never subscribable, and neither is the id set as the system's screen sharing
  // user, here 77. An ordinary id such as 5 is allowed.
  const std::pair<int64_t, bool> subscribable[] = {{0, false}, {5, true}, {77, false}};
  client->setSystemScreenSharingUserId(77);
  for (const auto& [user, allowed] : subscribable) {
    EXPECT_EQ(client->enableSubscribeRemoteUserId(user), allowed) << user;
  }
}

}  // namespace
