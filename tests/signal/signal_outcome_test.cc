// Requests succeed on their final answer: acknowledgements, refusals, missing answers and
// malformed log-in replies.
#include <gtest/gtest.h>

#include <functional>

#include "platform/webrtc/rtc_session_description.h"
#include "signal/rtc_subscribing_stream_info_ms.h"
#include "tests/signal/signal_channel_fixture.h"
#include "tests/support/log_capture.h"

namespace signal_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Also the "id" in the scripted attribute answer below; the two must agree for the answer to
// concern this user.
constexpr int64_t kRemote = 1;

class OutcomeTest : public ChannelTest {
 public:
  // The case tables below drive the fixture from outside its members.
  using ChannelTest::channel;
  using ChannelTest::delegate;
  using ChannelTest::deliver;
  using ChannelTest::pump;
  using ChannelTest::socket;

  // Logged in with one remote publisher whose streams are received on a subscriber handle.
  void joinReceiving() {
    // The order is that of a real session: socket, publisher log-in that announces the remote
    // user, subscriber log-in with its two streams. The user is then marked as received, and the
    // records are cleared so that a test sees only what it causes itself.
    open();
    loginPublisher(publishers({kRemote}));
    Json::Value streams(Json::arrayValue);
    for (auto [feedMid, mid, type] :
         {std::tuple{"a1", "0", "audio"}, std::tuple{"v1", "1", "video"}}) {
      Json::Value s;
      s["feed_id"] = Json::Int64(kRemote);
      s["feed_mid"] = feedMid;
      s["mid"] = mid;
      s["type"] = type;
      streams.append(s);
    }
    loginSubscriber(streams);
    channel->setUserStreamState(true, kRemote);
    socket->clearSent();
    delegate->clear();
  }

  // Answers the latest request of that name by copying its transaction id, so the request must
  // have been sent before. The message is taken by value because the id is written into it.
  void replyTo(const std::string& request, Json::Value message) {
    message["transaction"] = lastTransaction(request);
    deliver(message);
  }
  void ack(const std::string& request) { replyTo(request, parse(R"({"janus":"ack"})")); }
  // Wraps the data as a plug-in event, the form in which final answers arrive, successful or not.
  void pluginEvent(const std::string& request, const Json::Value& data) {
    Json::Value m = parse(R"({"janus":"event"})");
    m["plugindata"]["data"] = data;
    replyTo(request, m);
  }
  // A refusal inside a normal event: only the error_code in the data sets it apart from success.
  void pluginError(const std::string& request) {
    pluginEvent(request, parse(R"({"videoroom":"event","error_code":433,"error":"refused"})"));
  }
  // A refusal at the top level, with no plug-in data. Code that looks only at plugindata would
  // miss it.
  void janusError(const std::string& request) {
    replyTo(request, parse(R"({"janus":"error","error":{"code":458,"reason":"No session"}})"));
  }

  // Sends a minimal offer on the publisher handle and does not wait, so each test can choose the
  // answer.
  void publish() {
    auto streams = std::make_shared<RtcSubscribingStreamInfoMS>();
    auto mid = std::make_shared<MidInfo>();
    mid->feedMid = "0";
    mid->desc = "audio";
    streams->midInfoList->push_back(mid);
    channel->publisherCreateOffer(
        kPublisherHandle, streams,
        std::make_shared<RTCSessionDescription>(RTCSdpType::Offer, "v=0\r\n"));
  }

  std::vector<int64_t> states() {
    std::vector<int64_t> out;
    for (const auto& c : delegate->callsNamed("state")) out.push_back(c.args.asInt64());
    return out;
  }

  platform::test::LogCapture log;
};

// For every request whose outcome comes after an "ack", the side effects come only from a
// successful outcome; a refusal in either form reaches the request's failure handler.
TEST_F(OutcomeTest, AckIsNotSuccessAndARefusalAfterItIsAFailure) {
  // One request with the call that issues it, its successful answer, and a check for its side
  // effects. The checks join several effects with "or", so that even one of them coming too early
  // is noticed.
  struct Case {
    const char* request;
    std::function<void(OutcomeTest&)> issue;
    const char* okData;
    std::function<bool(OutcomeTest&)> tookEffect;
  };
  const Case cases[] = {
      {"unpublish", [](OutcomeTest& t) { t.channel->unpublishWithHandleId(kPublisherHandle); },
       R"({"videoroom":"event","unpublished":"ok"})",
       [](OutcomeTest& t) {
         return !t.delegate->eventsOfType(RtcRoomEventTypeLocalUnpublished).empty() ||
                !t.channel->getUserWithID(kLocalUser)->streaming;
       }},
      {"start_media_relay",
       [](OutcomeTest& t) { t.channel->startRoomMediaRelay("room-2", 4, std::nullopt); },
       R"({"videoroom":"event","start_media_relay":"ok"})",
       [](OutcomeTest& t) {
         return !t.delegate->eventsOfType(RtcRoomEventTypeMediaRelayStarted).empty();
       }},
      {"stop_media_relay", [](OutcomeTest& t) { t.channel->stopRoomMediaRelay("room-2", 4); },
       R"({"videoroom":"event","stop_media_relay":"ok"})",
       [](OutcomeTest& t) {
         return !t.delegate->eventsOfType(RtcRoomEventTypeMediaRelayStopped).empty();
       }},
      {"stop_media_relay", [](OutcomeTest& t) { t.channel->stopRoomMediaRelayAll(); },
       R"({"videoroom":"event","stop_media_relay":"ok"})",
       [](OutcomeTest& t) {
         return !t.delegate->eventsOfType(RtcRoomEventTypeMediaRelayStopped).empty();
       }},
      {"configure",
       [](OutcomeTest& t) { t.channel->setRemoteStreamPlayState(false, true, kRemote); },
       R"({"videoroom":"event","configured":"ok"})",
       [](OutcomeTest& t) {
         return t.delegate->count("transceiver") > 0 || !t.channel->getUserWithID(kRemote)->video;
       }},
      {"setuserattribute", [](OutcomeTest& t) { t.channel->setAttribute("mood=calm"); },
       R"({"videoroom":"event","setuserattribute":"ok"})",
       [](OutcomeTest& t) { return !t.socket->sentOf("senddata").empty(); }},
      {"getuserattribute", [](OutcomeTest& t) { EXPECT_EQ(t.channel->getAttribute(kRemote), 0); },
       R"({"videoroom":"event","id":1,"userattribute":"mood=calm"})",
       [](OutcomeTest& t) { return t.delegate->count("attribute") > 0; }},
  };
  joinReceiving();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    for (auto refuse : {&OutcomeTest::pluginError, &OutcomeTest::janusError}) {
      // Both flags are restored before each attempt, since a successful unpublish or configure
      // changes the users that later cases rely on.
      channel->setUserStreamState(true, kLocalUser);
      channel->setUserStreamState(true, kRemote);
      delegate->clear();
      socket->clearSent();
      // The log grows over the whole table, so each refusal is measured against the count just
      // before it.
      const size_t refusals = log.count("refused by the server");
      c.issue(*this);
      ack(c.request);
      EXPECT_FALSE(c.tookEffect(*this));
      (this->*refuse)(c.request);
      EXPECT_FALSE(c.tookEffect(*this));
      EXPECT_EQ(log.count("refused by the server"), refusals + 1);
    }
    // Nothing is cleared before this successful attempt, so the check after the ack also confirms
    // that the two refusals left nothing behind.
    c.issue(*this);
    ack(c.request);
    EXPECT_FALSE(c.tookEffect(*this));
    pluginEvent(c.request, parse(c.okData));
    EXPECT_TRUE(c.tookEffect(*this));
  }
}

// A return of -1 is wanted both before the channel is opened and after its socket has failed, with
// nothing written to the socket.
TEST_F(OutcomeTest, MessagesAndAttributeRequestsThatCannotBeSentFail) {
  setUp();  // not opened
  EXPECT_EQ(channel->sendData("x", false), -1);
  open();
  loginPublisher(publishers({kRemote}));
  socket->fail(61);
  settle();
  EXPECT_EQ(channel->sendData("x", false), -1);
  EXPECT_EQ(channel->sendDataWithUserId("x", kRemote, false), -1);
  EXPECT_EQ(channel->getAttribute(kRemote), -1);
  EXPECT_EQ(channel->getAttribute(kLocalUser), 0);  // answered locally
  EXPECT_TRUE(socket->sentOf("senddata").empty());
  EXPECT_TRUE(socket->sentOf("getuserattribute").empty());
}

// A second reply must not add users, report the join again or start another subscriber log-in.
TEST_F(OutcomeTest, RepeatedPublisherLogInReplyIsIgnored) {
  open();
  loginPublisher(publishers({kRemote}));
  const size_t logins = socket->sentOf("setup").size();
  delegate->clear();
  loginPublisher(publishers({kRemote}));
  EXPECT_TRUE(log.contains("publisher log-in reply ignored"));
  // Two entries, as after the first reply; a repeated insert would give more.
  EXPECT_EQ(channel->rtcRoomUserList().size(), 2u);  // the local user once, the publisher
  EXPECT_EQ(delegate->count("publisherJoined"), 0u);
  EXPECT_TRUE(delegate->eventTypes().empty());
  EXPECT_EQ(socket->sentOf("setup").size(), logins);  // no second subscriber log-in
}

TEST_F(OutcomeTest, RepeatedSubscriberLogInReplyIsIgnored) {
  joinReceiving();
  // The repeat carries an sdp, so an offer would reach the delegate if the reply were processed.
  loginSubscriber(Json::Value(Json::arrayValue), "v=0\r\n");
  EXPECT_TRUE(log.contains("repeated subscriber log-in reply ignored"));
  EXPECT_EQ(delegate->count("subscriberJsep"), 0u);
}

// A log-in reply the session cannot live with ends the log-in as a failed connection.
TEST_F(OutcomeTest, UnusableLogInRepliesFailTheConnection) {
  // The first three each lack one id. The others hold a value that is not a 64-bit signed integer:
  // a string, 2001.5, 1001.0 (a real number in JSON despite its whole value), a boolean, an array,
  // and 18446744073709551615, which is above the largest int64_t, 9223372036854775807.
  const char* replies[] = {
      R"({"room":3001,"handle_id":2001})",
      R"({"room":3001,"session_id":1001})",
      R"({"session_id":1001,"handle_id":2001})",
      R"({"room":3001,"session_id":"1001","handle_id":2001})",
      R"({"room":3001,"session_id":1001,"handle_id":2001.5})",
      R"({"room":3001,"session_id":1001.0,"handle_id":2001})",
      R"({"room":true,"session_id":1001,"handle_id":2001})",
      R"({"room":3001,"session_id":1001,"handle_id":[2001]})",
      R"({"room":3001,"session_id":18446744073709551615,"handle_id":2001})",
  };
  for (const char* data : replies) {
    SCOPED_TRACE(data);
    // Cleared before opening, so that each pass records its own Connecting, Open and Failed. The
    // same channel is opened again each time, which also shows that a failed log-in does not
    // prevent a new one.
    delegate->clear();
    open();
    Json::Value m = parse(R"({"janus":"setuped"})");
    m["data"] = parse(data);
    // Written after the data is assigned, because that assignment replaces the whole object.
    m["data"]["ptype"] = "publisher";
    deliver(m);
    EXPECT_EQ(states(),
              (std::vector<int64_t>{RtcSignalChannelStateConnecting, RtcSignalChannelStateOpen,
                                    RtcSignalChannelStateFailed}));
    EXPECT_EQ(channel->signalChannelStates(), RtcSignalChannelStateFailed);
    EXPECT_FALSE(channel->getSessionID().has_value());
    EXPECT_EQ(delegate->count("publisherJoined"), 0u);
    EXPECT_TRUE(delegate->eventTypes().empty());
    // The time-out that would have come finds the log-in over.
    pump.advance(seconds(11));
    EXPECT_EQ(delegate->count("state"), 3u);
  }
}

TEST_F(OutcomeTest, LogInWithoutReplyTimesOutAfterTenSeconds) {
  open();
  // The two steps sit on either side of the limit: 9.9 seconds leaves the channel open, and 10.1
  // seconds in total has failed it.
  pump.advance(milliseconds(9900));
  EXPECT_EQ(channel->signalChannelStates(), RtcSignalChannelStateOpen);
  pump.advance(milliseconds(200));
  EXPECT_EQ(states(),
            (std::vector<int64_t>{RtcSignalChannelStateConnecting, RtcSignalChannelStateOpen,
                                  RtcSignalChannelStateFailed}));
  EXPECT_TRUE(log.contains("no log-in reply in time"));
  // A reply after the time-out must not bring the session to life.
  loginPublisher();  // too late
  EXPECT_FALSE(channel->getSessionID().has_value());
  EXPECT_EQ(delegate->count("publisherJoined"), 0u);
}

TEST_F(OutcomeTest, RefusedLogInReportsTheCodeThenTheFailure) {
  open();
  replyTo("setup", parse(R"({"janus":"error","error":{"code":436,"reason":"User exists"}})"));
  ASSERT_EQ(delegate->count("signalError"), 1u);
  EXPECT_EQ(delegate->callsNamed("signalError")[0].args.asInt64(), 436);
  EXPECT_EQ(states(),
            (std::vector<int64_t>{RtcSignalChannelStateConnecting, RtcSignalChannelStateOpen,
                                  RtcSignalChannelStateFailed}));
  // Goes past the ten-second limit to show that the refusal also ended the timer; a timer still
  // running would add a fourth state.
  pump.advance(seconds(11));
  EXPECT_EQ(delegate->count("state"), 3u);
}

// The socket's failure must cancel the log-in timer. If it did not, Failed would follow Lost after
// ten seconds.
TEST_F(OutcomeTest, LostSocketEndsTheLogInWithoutASecondReport) {
  open();
  socket->fail(57);
  settle();
  pump.advance(seconds(11));
  EXPECT_EQ(states(), (std::vector<int64_t>{RtcSignalChannelStateConnecting,
                                            RtcSignalChannelStateOpen, RtcSignalChannelStateLost}));
}

TEST_F(OutcomeTest, PublishFailsOnRefusalOrWithoutAnswer) {
  struct Case {
    const char* name;
    std::function<void(OutcomeTest&)> answer;
    // What the delegate should be given: the plug-in's error code where there is one, otherwise
    // null. The code 458 of the janus error is not passed on.
    Json::Value code;
  };
  const Case cases[] = {
      {"plug-in error after ack",
       [](OutcomeTest& t) {
         t.ack("configure");
         t.pluginError("configure");
       },
       Json::Int64(433)},
      {"janus error", [](OutcomeTest& t) { t.janusError("configure"); }, Json::Value()},
      {"answer not configured",
       [](OutcomeTest& t) {
         // Delivered without a transaction id: the answer is recognised by its content, and
         // "configured" must be "ok" for it to count as success.
         t.deliver(R"({"janus":"event","plugindata":{"data":{"videoroom":"event",
                      "configured":"no"}},"jsep":{"type":"answer","sdp":"v=0"}})");
       },
       Json::Value()},
      {"no answer", [](OutcomeTest& t) { t.pump.advance(seconds(10)); }, Json::Value()},
  };
  open();
  loginPublisher();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delegate->clear();
    publish();
    // Still within the time allowed, so no failure may be reported yet.
    pump.advance(seconds(9));
    EXPECT_EQ(delegate->count("publishFailed"), 0u);
    c.answer(*this);
    auto failures = delegate->callsNamed("publishFailed");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].args, c.code);
    EXPECT_EQ(failures[0].thread, "main");
    EXPECT_EQ(delegate->count("publisherRemoteJsep"), 0u);
    // A failure already reported must not be reported again by the timer. The next case then
    // publishes on the same channel, so a failed publish has to leave it usable.
    pump.advance(seconds(11));
    EXPECT_EQ(delegate->count("publishFailed"), 1u);
  }
}

TEST_F(OutcomeTest, AnsweredPublishDoesNotTimeOut) {
  open();
  loginPublisher();
  publish();
  // The ack comes first on purpose; it must neither complete the publish nor disturb the answer
  // that follows.
  ack("configure");
  deliver(R"({"janus":"event","plugindata":{"data":{"videoroom":"event","configured":"ok"}},
              "jsep":{"type":"answer","sdp":"v=0"}})");
  EXPECT_EQ(delegate->count("publisherRemoteJsep"), 1u);
  // Three times the ten seconds, so a timer that outlived the answer would show.
  pump.advance(seconds(30));
  EXPECT_EQ(delegate->count("publishFailed"), 0u);
}

TEST_F(OutcomeTest, PublishOnAClosedChannelFailsAtOnce) {
  open();
  loginPublisher();
  socket->fail(61);
  settle();
  publish();
  // The failure has to arrive without the clock being advanced to the publish time-out.
  settle();
  EXPECT_EQ(delegate->count("publishFailed"), 1u);
}

}  // namespace
}  // namespace signal_test
