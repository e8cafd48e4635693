// Publish and subscribe requests, rounds, queues, codes, auto-subscribe and offer reading.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "platform/webrtc/rtc_session_description.h"
#include "signal/rtc_subscribing_stream_info_ms.h"
#include "tests/signal/signal_channel_fixture.h"

namespace signal_test {
namespace {

// Has three media sections, one for each way of reading an SSRC line. 4000000001 does not fit a
// signed 32-bit number and 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit one, so a
// lookup that went through such types would lose them. The last section has a tab where the others
// have a blank.
constexpr const char* kOfferSdp =
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "a=mid:0\r\n"
    "a=ssrc:4000000001 cname:janusaudio\r\n"
    "a=ssrc:4000000002 cname:janusaudio\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "a=mid:1\r\n"
    "a=ssrc:18446744073709551615 CNAME:JANUSVIDEO\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "a=mid:2\r\n"
    "a=ssrc:77\tcname:janusaudio\r\n";

// feed_mid is the stream's name at the publisher and mid its place in the subscriber's own
// connection. The two differ, and lookups by mid have to use the second.
Json::Value subscriberStream(int64_t feed, const std::string& feedMid, const std::string& mid,
                             const std::string& type) {
  Json::Value s;
  s["feed_id"] = Json::Int64(feed);
  s["feed_mid"] = feedMid;
  s["mid"] = mid;
  s["type"] = type;
  return s;
}

std::vector<int64_t> feedIds(const Json::Value& frame) {
  std::vector<int64_t> ids;
  for (const auto& f : frame["body"]["feeds"]) ids.push_back(f["id"].asInt64());
  return ids;
}

// Plays the server's side of a subscriber connection. A subscribe or unsubscribe starts a round;
// the channel answers the resulting offer with "start", and the server's "started" ends the round
// and releases what was queued meanwhile. joinWith() has to come first, since the other helpers
// need a session, and the requests need the subscriber handle it provides.
class SubscribeTest : public ChannelTest {
 protected:
  // Logged in, with the given publishers listed and (auto-subscribe on) their subscriber
  // log-in answered, so that a subscriber handle exists.
  void joinWith(std::initializer_list<int64_t> ids) {
    open();
    loginPublisher(publishers(ids));
    Json::Value streams(Json::arrayValue);
    // The mids count on across the users: joinWith({1}) gives user 1 audio "0" and video "1", and
    // a second user would get "2" and "3".
    int mid = 0;
    for (int64_t id : ids) {
      streams.append(
          subscriberStream(id, "a" + std::to_string(id), std::to_string(mid++), "audio"));
      streams.append(
          subscriberStream(id, "v" + std::to_string(id), std::to_string(mid++), "video"));
    }
    // With an empty list and auto-subscribe off the result is a subscriber handle that receives
    // nothing, so the first manual subscribe goes out as "subscribe" and not as a log-in.
    loginSubscriber(streams);
    socket->clearSent();
    delegate->clear();
  }

  // The server's confirmation of "start": an "ack", then the plug-in's "started".
  void completeRound() {
    // The answer has to be given first: it is what sends the "start" whose transaction both
    // replies below must carry.
    channel->subscriberCreateAnswer(kSubscriberHandle, "v=0\r\n", true);
    std::string tid = lastTransaction("start");
    Json::Value ack;
    ack["janus"] = "ack";
    ack["transaction"] = tid;
    deliver(ack);
    Json::Value ev;
    ev["janus"] = "event";
    ev["transaction"] = tid;
    ev["plugindata"]["data"]["videoroom"] = "event";
    ev["plugindata"]["data"]["started"] = "ok";
    deliver(ev);
  }

  // The refusal is an "event" with the code inside the plug-in's data, not an "error" message. It
  // answers the newest request of that name, so a queued request that has not been sent cannot be
  // hit by mistake.
  void failRequest(const std::string& request, int64_t code) {
    Json::Value ev;
    ev["janus"] = "event";
    ev["transaction"] = lastTransaction(request);
    ev["plugindata"]["data"]["videoroom"] = "event";
    ev["plugindata"]["data"]["error_code"] = Json::Int64(code);
    ev["plugindata"]["data"]["error"] = "refused";
    deliver(ev);
  }

  // Makes the user count as received, which an unsubscribe and the receive switch both require
  // before they send anything.
  void markStreaming(int64_t id) { channel->setUserStreamState(true, id); }

  // Publishers announced by a publisher event.
  void announce(const Json::Value& list) {
    Json::Value ev;
    ev["janus"] = "sessionevent";
    ev["data"]["videoroom"] = "publisherevent";
    ev["data"]["publishers"] = list;
    deliver(ev);
  }
};

TEST_F(SubscribeTest, AutoSubscribeLogsInAsSubscriberWithTheListedFeeds) {
  open();
  loginPublisher(publishers({42, 43}));
  auto logins = socket->sentOf("setup");
  ASSERT_EQ(logins.size(), 2u);
  // The first log-in is the publisher's. The subscriber's is a separate one and carries no session
  // id, although the channel already has a session; the feeds to receive are part of it.
  const Json::Value& m = logins[1];
  EXPECT_FALSE(m.isMember("session_id"));
  EXPECT_EQ(m["version"].asString(), "qrtc_v2");
  const Json::Value& b = m["body"];
  EXPECT_EQ(b["ptype"].asString(), "subscriber");
  EXPECT_EQ(b["room"].asInt64(), kRoom);
  EXPECT_EQ(b["token"].asString(), "secret-token");
  EXPECT_EQ(b["display"].asString(), "alice");
  EXPECT_EQ(b["app_id"].asString(), "app-1");
  EXPECT_EQ(b["room_config"]["audiocodec"].asString(), "opus");
  ASSERT_EQ(b["feeds"].size(), 2u);
  EXPECT_EQ(b["feeds"][0]["id"].asInt64(), 42);
  EXPECT_EQ(b["feeds"][0]["mids"][0].asString(), "a42");
  EXPECT_EQ(b["feeds"][0]["mids"][1].asString(), "v42");
  auto starts = delegate->callsNamed("subscribeStart");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].thread, "main");
  EXPECT_EQ(channel->getUserIDSubscribed(), (std::vector<int64_t>{42, 43}));
}

// With remote video off the feed is still requested, but with its audio mid alone.
TEST_F(SubscribeTest, RemoteMediaSettingsChooseTheMids) {
  settings->remoteVideo = false;
  open();
  loginPublisher(publishers({42}));
  auto b = socket->sentOf("setup")[1]["body"];
  ASSERT_EQ(b["feeds"][0]["mids"].size(), 1u);
  EXPECT_EQ(b["feeds"][0]["mids"][0].asString(), "a42");
}

TEST_F(SubscribeTest, SubscriberOfferMapsMidsSsrcsAndAudioOnlyFeeds) {
  open();
  Json::Value list = publishers({42, 43});
  // The audio stream comes first in the list, so cutting it to one entry leaves a publisher
  // without video.
  list[1]["streams"].resize(1);  // 43 publishes audio only
  loginPublisher(list);
  Json::Value streams(Json::arrayValue);
  streams.append(subscriberStream(42, "a42", "0", "audio"));
  streams.append(subscriberStream(42, "v42", "1", "video"));
  streams.append(subscriberStream(43, "a43", "2", "audio"));
  streams.append(subscriberStream(44, "a44", "3", "audio"));  // no known streams
  loginSubscriber(streams, kOfferSdp);

  auto jseps = delegate->callsNamed("subscriberJsep");
  ASSERT_EQ(jseps.size(), 1u);
  EXPECT_EQ(jseps[0].thread, "main");
  EXPECT_EQ(jseps[0].args["handle"].asInt64(), kSubscriberHandle);
  // All four streams are passed on, including that of feed 44, about which no publisher list has
  // said anything.
  EXPECT_EQ(jseps[0].args["mids"].size(), 4u);
  EXPECT_EQ(channel->getHandleIDByUserID(42), kSubscriberHandle);

  EXPECT_EQ(channel->getUserIDByMidID("0"), 42);
  EXPECT_EQ(channel->getUserIDByMidID("1"), 42);
  EXPECT_EQ(channel->getUserIDByMidID("2"), 43);
  EXPECT_EQ(channel->getUserIDByMidID("9"), std::nullopt);
  EXPECT_EQ(channel->getStreamDescByMidID("1"), "video");
  // The first janus cname line of a section counts; capitals match; a tab is not a blank.
  EXPECT_EQ(channel->getUserIDBySSRC("4000000001"), 42);
  EXPECT_EQ(channel->getUserIDBySSRC("4000000002"), std::nullopt);
  // The number is looked up as text, digit for digit, so even 2^64 - 1 finds its user.
  EXPECT_EQ(channel->getUserIDBySSRC("18446744073709551615"), 42);
  EXPECT_EQ(channel->getUserIDBySSRC("77"), std::nullopt);
  // The way back from the handle gives nothing: the handle serves several users at once, so it
  // names none of them.
  EXPECT_EQ(channel->getUserIDWithHandleID(kSubscriberHandle), std::nullopt);

  // User 43 is reported because its known streams hold no video. User 42 has video, and for 44
  // there are no known streams to judge by.
  auto audioOnly = delegate->callsNamed("audioOnly");
  ASSERT_EQ(audioOnly.size(), 1u);
  EXPECT_EQ(audioOnly[0].args.asInt64(), 43);
  EXPECT_EQ(audioOnly[0].thread, "main");
}

// Users 2 and 3 were asked for in separate calls but leave in one request once the round of user 1
// is over. The "ack" alone must not release them, as it only says that the server has received the
// answer.
TEST_F(SubscribeTest, StartIsAcknowledgedThenCompletesTheRoundOnce) {
  settings->autoSubscribe = false;
  joinWith({});
  announce(publishers({1, 2, 3}));
  channel->setSubscribeState(true, true, true, {1});  // handle idle: sent, subscribing set
  channel->setSubscribeState(true, true, true, {2});  // queued
  channel->setSubscribeState(true, true, true, {3});  // queued
  ASSERT_EQ(socket->sentOf("subscribe").size(), 1u);

  channel->subscriberCreateAnswer(kSubscriberHandle, "v=0\r\nanswer", true);
  auto starts = socket->sentOf("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["body"]["room"].asInt64(), kRoom);
  EXPECT_EQ(starts[0]["handle_id"].asInt64(), kSubscriberHandle);
  EXPECT_EQ(starts[0]["jsep"]["type"].asString(), "answer");
  EXPECT_TRUE(starts[0]["jsep"]["partial"].asBool());
  std::string tid = starts[0]["transaction"].asString();

  deliver(parse(R"({"janus":"ack","transaction":")" + tid + R"("})"));
  EXPECT_EQ(socket->sentOf("subscribe").size(), 1u);
  std::string started = R"({"janus":"event","transaction":")" + tid +
                        R"(","plugindata":{"data":{"videoroom":"event","started":"ok"}}})";
  deliver(started);
  ASSERT_EQ(socket->sentOf("subscribe").size(), 2u);
  EXPECT_EQ(feedIds(socket->sentOf("subscribe")[1]), (std::vector<int64_t>{2, 3}));
  deliver(started);  // the transaction is gone: nothing more
  EXPECT_EQ(socket->sentOf("subscribe").size(), 2u);
}

// Thirteen users are asked for one by one. The first goes out at once, alone, and the other twelve
// wait; at five per round they leave as 5, 5 and 2.
TEST_F(SubscribeTest, TwelveQueuedSubscribesGoOutInRoundsOfAtMostFive) {
  settings->autoSubscribe = false;
  joinWith({});
  std::vector<int64_t> ids;
  Json::Value list(Json::arrayValue);
  for (int64_t id = 100; id < 113; ++id) {
    ids.push_back(id);
    list.append(publisher(id));
  }
  announce(list);
  for (int64_t id : ids) channel->setSubscribeState(true, true, true, {id});
  ASSERT_EQ(socket->sentOf("subscribe").size(), 1u);

  std::vector<size_t> rounds;
  // Notes the size of the newest request, then completes its round. The fourth completion finds
  // nothing queued and sends no request, which ends the loop; the limit of five stops it if the
  // channel kept sending.
  for (int i = 0; i < 5; ++i) {
    rounds.push_back(socket->sentOf("subscribe").back()["body"]["feeds"].size());
    size_t before = socket->sentOf("subscribe").size();
    completeRound();
    if (socket->sentOf("subscribe").size() == before) break;
  }
  EXPECT_EQ(rounds, (std::vector<size_t>{1, 5, 5, 2}));
  // The last completion found the queue empty: the next manual subscribe goes out at once.
  announce(publishers({200}));
  channel->setSubscribeState(true, true, true, {200});
  EXPECT_EQ(feedIds(socket->sentOf("subscribe").back()), (std::vector<int64_t>{200}));
}

TEST_F(SubscribeTest, ErrorCodesEndTheRoundAndDropTheOldestReferences) {
  struct Case {
    bool subscribe;
    int64_t code;
    bool dropped;
  };
  // The same code can mean different things for the two requests: 470 drops the reference after a
  // subscribe but not after an unsubscribe, and 471 the other way round. 429 drops it for both and
  // 500 is tried as a code that does not.
  for (Case c : {Case{true, 429, true}, Case{true, 470, true}, Case{true, 471, false},
                 Case{true, 500, false}, Case{false, 429, true}, Case{false, 471, true},
                 Case{false, 470, false}}) {
    SCOPED_TRACE(std::to_string(c.code) + (c.subscribe ? " subscribe" : " unsubscribe"));
    settings->autoSubscribe = false;
    joinWith({});
    announce(publishers({1, 2}));
    channel->getUserIDSubscribed();
    channel->getUserIDSubscribed();
    if (c.subscribe) {
      channel->setSubscribeState(true, true, true, {1});
      channel->setSubscribeState(true, true, true, {2});  // queued behind the round
      failRequest("subscribe", c.code);
      // The round ended: the queued feed went out.
      ASSERT_EQ(socket->sentOf("subscribe").size(), 2u);
      // The list holds the users of one request, the oldest still referenced. User 2 has been sent
      // as well, yet the answer is {1} as long as the first request is kept, and {2} once it has
      // been dropped.
      EXPECT_EQ(channel->getUserIDSubscribed(),
                c.dropped ? std::vector<int64_t>{2} : std::vector<int64_t>{1});
    } else {
      // Only a stream that is being received can be unsubscribed, so the user has to be marked
      // before the request.
      markStreaming(1);
      channel->setSubscribeState(false, true, true, {1});
      ASSERT_EQ(socket->sentOf("unsubscribe").size(), 1u);
      failRequest("unsubscribe", c.code);
      EXPECT_EQ(channel->getUserIDUnSubscribed(),
                c.dropped ? std::vector<int64_t>{} : std::vector<int64_t>{1});
    }
  }
}

TEST_F(SubscribeTest, ManualSubscribeReportsUsersThatCannotBeSubscribed) {
  settings->autoSubscribe = false;
  joinWith({});
  Json::Value list = publishers({1, 2, 3});
  list[2]["streams"].resize(1);  // 3 has audio only
  announce(list);
  markStreaming(1);
  delegate->allowSubscribe = [](int64_t id) { return id != 9; };

  struct Case {
    std::vector<int64_t> users;
    bool audio, video;
    std::optional<bool> abnormal;  // absent: no report
    size_t sent;
  };
  // A report of true means the user is received already, false that nobody could be subscribed.
  // User 3 has no video, so the pass ends there and user 2 is not tried. In the last case user 1
  // is passed over as received and user 2 is sent, which is enough for no report. That case stands
  // last because it opens a round, behind which a later subscribe would merely be queued.
  const Case cases[] = {
      {{1}, true, true, true, 0},       // already received
      {{9}, true, true, false, 0},      // refused
      {{}, true, true, false, 0},       // nothing asked
      {{3, 2}, false, true, false, 0},  // first admitted user has no video: the pass stops
      {{1, 2}, true, true, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    delegate->clear();
    socket->clearSent();
    channel->setSubscribeState(true, c.audio, c.video, c.users);
    settle();
    auto reports = delegate->callsNamed("subscribeAbnormal");
    if (c.abnormal) {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].args["subscribing"].asBool(), *c.abnormal);
      // The report names the users as they were asked for, all of them, not just the one that
      // stopped the request.
      EXPECT_EQ(reports[0].args["users"].size(), c.users.size());
      EXPECT_EQ(reports[0].thread, "main");
    } else {
      EXPECT_TRUE(reports.empty());
    }
    EXPECT_EQ(socket->sentOf("subscribe").size(), c.sent);
  }
  channel->setSubscribeState(true, false, false, {2});  // neither kind: nothing at all
  settle();
}

// Queued while the subscriber handle logs in, each user once; sent once the log-in is complete:
// at once when its reply brings no offer, else when the answer to that offer is confirmed.
TEST_F(SubscribeTest, ManualSubscribeWhileTheSubscriberLogInIsOutstandingIsSentOnce) {
  for (bool withOffer : {false, true}) {
    SCOPED_TRACE(withOffer ? "log-in with an offer" : "log-in without an offer");
    settings->autoSubscribe = false;
    open();
    loginPublisher(publishers({1, 2}));
    channel->setSubscribeState(true, true, true, {1});
    // The publisher's log-in and the subscriber's. User 1 travels inside the second, so user 2 is
    // the one left for a later subscribe.
    ASSERT_EQ(socket->sentOf("setup").size(), 2u);
    channel->setSubscribeState(true, true, true, {2});
    channel->setSubscribeState(true, true, true, {2});
    EXPECT_TRUE(socket->sentOf("subscribe").empty());
    loginSubscriber(Json::Value(Json::arrayValue), withOffer ? "v=0\r\n" : "");
    if (withOffer) {
      EXPECT_TRUE(socket->sentOf("subscribe").empty());
      completeRound();
    }
    auto subs = socket->sentOf("subscribe");
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(feedIds(subs[0]), (std::vector<int64_t>{2}));
    EXPECT_TRUE(delegate->callsNamed("roundFailed").empty());
    // The second pass counts frames and reports from zero again.
    socket->clearSent();
    delegate->clear();
  }
}

// Rounds that never complete by themselves: each ends, and the subscribe queued behind it goes
// out; streams that never reached the session client, or whose answer was not confirmed, are
// reported as not subscribed.
class SubscribeRoundTest : public SubscribeTest {
 protected:
  // Subscribes user 1 (the round) with user 2 queued behind it.
  void subscribeOneWithTwoQueued() {
    settings->autoSubscribe = false;
    joinWith({});
    // User 3 is announced but not subscribed, so that a test can queue a further user behind the
    // second round.
    announce(publishers({1, 2, 3}));
    channel->setSubscribeState(true, true, true, {1});
    channel->setSubscribeState(true, true, true, {2});
    ASSERT_EQ(socket->sentOf("subscribe").size(), 1u);
  }
  // With an empty transaction the member is left out, as in an offer the server sends by itself.
  // The stream list is empty, since these tests follow the rounds and not the mapping of mids.
  void deliverOffer(const std::string& tid, const std::string& key = "subscribed") {
    Json::Value ev;
    ev["janus"] = "event";
    if (!tid.empty()) ev["transaction"] = tid;
    ev["plugindata"]["data"]["videoroom"] = "updated";
    ev["plugindata"]["data"][key] = "ok";
    ev["plugindata"]["data"]["streams"] = Json::Value(Json::arrayValue);
    ev["jsep"]["type"] = "offer";
    ev["jsep"]["sdp"] = "v=0\r\n";
    deliver(ev);
  }
  void deliverReply(const std::string& kind, const std::string& tid) {
    Json::Value m;
    m["janus"] = kind;
    m["transaction"] = tid;
    deliver(m);
  }
  // Refuses the answer, not the subscribe: the code arrives under the transaction of "start".
  void refuseStart(const std::string& tid) {
    Json::Value ev;
    ev["janus"] = "event";
    ev["transaction"] = tid;
    ev["plugindata"]["data"]["videoroom"] = "event";
    ev["plugindata"]["data"]["error_code"] = 437;
    ev["plugindata"]["data"]["error"] = "answer refused";
    deliver(ev);
  }
  // Unlike completeRound() this neither answers an offer nor picks the transaction, so a test can
  // confirm the answer of an older round while a newer one is outstanding.
  void confirmStart(const std::string& tid) {
    Json::Value ev;
    ev["janus"] = "event";
    ev["transaction"] = tid;
    ev["plugindata"]["data"]["videoroom"] = "event";
    ev["plugindata"]["data"]["started"] = "ok";
    deliver(ev);
  }
  void answer() { channel->subscriberCreateAnswer(kSubscriberHandle, "v=0\r\n", true); }
  // The offer of the round, answered, and the answer acknowledged.
  void answerOffer(const std::string& tid) {
    // The order matters: the offer has to arrive before it is answered, and the transaction to
    // acknowledge exists only after the answer has been sent.
    deliverOffer(tid);
    answer();
    deliverReply("ack", lastTransaction("start"));
  }
  // The users of the failed-round reports, in order.
  std::vector<int64_t> failedFeeds(bool subscribe = true) {
    // Adds one entry per stream, not per user: user 1 with audio and video appears as {1, 1}.
    // Reports add up until the delegate is cleared, so a later call returns the earlier ones too.
    // On the way it checks the direction and the thread of each report.
    std::vector<int64_t> feeds;
    for (const auto& call : delegate->callsNamed("roundFailed")) {
      EXPECT_EQ(call.args["subscribe"].asBool(), subscribe);
      EXPECT_EQ(call.thread, "main");
      for (const auto& stream : call.args["streams"]) feeds.push_back(stream["feed"].asInt64());
    }
    return feeds;
  }
  // Just past ten seconds, counted on the pump's clock; 9,900 ms are not enough to end a round, as
  // the next test shows.
  void pastTheDeadline() { pump.advance(std::chrono::milliseconds(10100)); }
};

TEST_F(SubscribeRoundTest, ARoundThatNeverCompletesEndsAndTheQueueGoesOn) {
  struct Case {
    const char* name;
    std::function<void(const std::string& subscribeTid)> script;
    bool needsTimeOut;
    std::vector<int64_t> reported;
  };
  // In each case user 2 must go out afterwards, whatever stopped user 1. User 1 is reported when
  // nothing came back at all, or when its answer was left unconfirmed or was refused. A refused
  // subscribe and an offer that was not answered end the round without such a report.
  const Case cases[] = {
      {"no reply at all", [](const std::string&) {}, true, {1, 1}},
      {"subscribe acknowledged, then refused",
       [this](const std::string& tid) {
         deliverReply("ack", tid);
         failRequest("subscribe", 500);
       },
       false,
       {}},
      {"offer never answered (the local answer failed)",
       [this](const std::string& tid) { deliverOffer(tid); },
       true,
       {}},
      {"the session client gives the offer up",
       [this](const std::string& tid) {
         deliverOffer(tid);
         // Giving up ends the round at once; without this call the same situation lasts until the
         // time-out, as in the case above.
         channel->subscriberAnswerFailed(kSubscriberHandle);
       },
       false,
       {}},
      {"answer never confirmed",
       [this](const std::string& tid) { answerOffer(tid); },
       true,
       {1, 1}},
      {"answer acknowledged, then refused",
       [this](const std::string& tid) {
         answerOffer(tid);
         refuseStart(lastTransaction("start"));
       },
       false,
       {1, 1}},
      {"answer refused with an error message",
       [this](const std::string& tid) {
         answerOffer(tid);
         deliverReply("error", lastTransaction("start"));
       },
       false,
       {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Joins anew for every case and thereby empties the records, so the counts of 1 and 2 below
    // hold for each case by itself.
    subscribeOneWithTwoQueued();
    c.script(lastTransaction("subscribe"));
    if (c.needsTimeOut) {
      // Steps to both sides of the time-out: at 9,900 ms the queue is still held, 200 ms later the
      // round has ended.
      pump.advance(std::chrono::milliseconds(9900));
      EXPECT_EQ(socket->sentOf("subscribe").size(), 1u);
      pump.advance(std::chrono::milliseconds(200));
    }
    auto subs = socket->sentOf("subscribe");
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(feedIds(subs[1]), (std::vector<int64_t>{2}));
    settle();
    EXPECT_EQ(failedFeeds(), c.reported);  // one entry per stream: audio and video
    if (!c.reported.empty()) {
      auto streams = delegate->callsNamed("roundFailed")[0].args["streams"];
      EXPECT_EQ(streams[0]["feedMid"].asString(), "a1");
      EXPECT_EQ(streams[0]["type"].asString(), "audio");
      EXPECT_EQ(streams[1]["type"].asString(), "video");
    }
  }
}

TEST_F(SubscribeRoundTest, LateRepliesOfATimedOutRoundEndNothingElse) {
  subscribeOneWithTwoQueued();
  // Saved now, because after the time-out the newest subscribe is that of user 2 and the helper
  // would return its transaction.
  const std::string first = lastTransaction("subscribe");
  pastTheDeadline();
  ASSERT_EQ(socket->sentOf("subscribe").size(), 2u);  // user 2's round is outstanding now
  channel->setSubscribeState(true, true, true, {3});  // queued behind it
  delegate->clear();

  // The first round's refusal, then its offer and a confirmed answer to that offer.
  Json::Value lateRefusal;
  // Built by hand: failRequest() would address the newest request and so refuse the round of user
  // 2.
  lateRefusal["janus"] = "event";
  lateRefusal["transaction"] = first;
  lateRefusal["plugindata"]["data"]["videoroom"] = "event";
  lateRefusal["plugindata"]["data"]["error_code"] = 500;
  deliver(lateRefusal);
  EXPECT_EQ(socket->sentOf("subscribe").size(), 2u);
  deliverOffer(first);
  // A late offer still reaches the session client, so that its connection keeps in step.
  EXPECT_EQ(delegate->count("subscriberJsep"), 1u);
  answer();
  // This confirms the answer to the late offer. If any "started" were taken as the end of the
  // current round, user 3 would go out here, before user 2 has been served.
  confirmStart(lastTransaction("start"));
  EXPECT_EQ(socket->sentOf("subscribe").size(), 2u);  // user 2's round still holds the queue

  // User 2's round completes: the queued subscribe goes out.
  deliverOffer(lastTransaction("subscribe"));
  answer();
  confirmStart(lastTransaction("start"));
  ASSERT_EQ(socket->sentOf("subscribe").size(), 3u);
  EXPECT_EQ(feedIds(socket->sentOf("subscribe")[2]), (std::vector<int64_t>{3}));
  EXPECT_TRUE(delegate->callsNamed("roundFailed").empty());
}

TEST_F(SubscribeRoundTest, AnUnsubscribeThatNeverCompletesReportsTheStreamsStillReceived) {
  settings->autoSubscribe = false;
  joinWith({});
  announce(publishers({1, 2}));
  // Both users must count as received, or the unsubscribes would be reported as abnormal and not
  // sent.
  markStreaming(1);
  markStreaming(2);
  channel->setSubscribeState(false, true, true, {1});
  channel->setSubscribeState(false, true, true, {2});  // queued
  ASSERT_EQ(socket->sentOf("unsubscribe").size(), 1u);
  pastTheDeadline();
  settle();
  // User 1 is reported with both streams because they are still being received; the queued
  // unsubscribe of user 2 follows all the same.
  EXPECT_EQ(failedFeeds(false), (std::vector<int64_t>{1, 1}));
  auto unsubs = socket->sentOf("unsubscribe");
  ASSERT_EQ(unsubs.size(), 2u);
  EXPECT_EQ(unsubs[1]["body"]["feeds"][0]["id"].asInt64(), 2);
}

// A subscriber log-in that fails reports its feeds and those queued behind it as not
// subscribed, and the next subscribe logs in again.
TEST_F(SubscribeRoundTest, AFailedSubscriberLogInFailsWhatWaitsForIt) {
  struct Case {
    const char* name;
    std::function<void()> script;
  };
  // Three ways to fail: an error message, a reply whose handle is the text "5001" and not a
  // number, and silence past the deadline. The channel must treat them alike.
  const Case cases[] = {
      {"refused", [this] { deliverReply("error", lastTransaction("setup")); }},
      {"a reply without a handle",
       [this] {
         Json::Value m;
         m["janus"] = "setuped";
         m["transaction"] = lastTransaction("setup");
         m["data"]["ptype"] = "subscriber";
         m["data"]["handle_id"] = "5001";
         deliver(m);
       }},
      {"no reply", [this] { pastTheDeadline(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings->autoSubscribe = false;
    open();
    loginPublisher(publishers({1, 2}));
    channel->setSubscribeState(true, true, true, {1});
    channel->setSubscribeState(true, true, true, {2});
    ASSERT_EQ(socket->sentOf("setup").size(), 2u);
    c.script();
    settle();
    // User 1 was part of the log-in and user 2 waited behind it; with audio and video each that
    // makes four entries.
    EXPECT_EQ(failedFeeds(), (std::vector<int64_t>{1, 1, 2, 2}));
    channel->setSubscribeState(true, true, true, {2});
    auto logins = socket->sentOf("setup");
    ASSERT_EQ(logins.size(), 3u);
    // The failed log-in left nothing behind: the new one asks for user 2 alone and does not bring
    // user 1 back.
    EXPECT_EQ(feedIds(logins[2]), (std::vector<int64_t>{2}));
    pastTheDeadline();  // the new log-in's own time-out: only its feed is reported
    settle();
    // The first four entries are those of the earlier failure, since the delegate has not been
    // cleared; the new time-out adds two for user 2.
    EXPECT_EQ(failedFeeds(), (std::vector<int64_t>{1, 1, 2, 2, 2, 2}));
    socket->clearSent();
    delegate->clear();
  }
}

// Closing the channel does not drop the waiting users silently. They are reported together in one
// call, and the log-in's time-out, which would report them again, must be gone.
TEST_F(SubscribeRoundTest, DestroyingTheChannelFailsWhatWaits) {
  settings->autoSubscribe = false;
  open();
  loginPublisher(publishers({1, 2}));
  channel->setSubscribeState(true, true, true, {1});
  channel->setSubscribeState(true, true, true, {2});
  channel->destroySignalingChannel();
  settle();
  EXPECT_EQ(failedFeeds(), (std::vector<int64_t>{1, 1, 2, 2}));
  pastTheDeadline();  // no time-out is left to fire
  settle();
  EXPECT_EQ(delegate->count("roundFailed"), 1u);
}

TEST_F(SubscribeTest, ManualSubscribeRunsOnTheChannelQueue) {
  settings->autoSubscribe = false;
  joinWith({});
  announce(publishers({1}));
  // Called from a thread of its own, to show that the delegate is reached on the channel's queue
  // and not on the thread of the caller. The start is read right after join() with no settle(), so
  // the work has to be done by the time the call returns.
  std::thread caller([&] { channel->setSubscribeState(true, true, true, {1}); });
  caller.join();
  auto starts = delegate->callsNamed("subscribeStart");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].thread, "queue");

  // The offer after the subscribe is handled on the queue while the dispatcher waits.
  deliver(parse(std::string(R"({"janus":"event","plugindata":{"data":{"videoroom":"updated",
      "subscribed":"ok","streams":[{"feed_id":1,"feed_mid":"a1","mid":"4","type":"audio"}]}},
      "jsep":{"type":"offer","sdp":"v=0\r\na=mid:4\r\na=ssrc:99 cname:janusaudio\r\n"}})")));
  auto jseps = delegate->callsNamed("subscriberJsep");
  ASSERT_EQ(jseps.size(), 1u);
  EXPECT_EQ(jseps[0].thread, "queue");
  EXPECT_EQ(channel->getUserIDBySSRC("99"), 1);
  // An offer whose "subscribed" is not "ok" is not passed on; the count stays at the one accepted
  // before.
  deliver(R"({"janus":"event","plugindata":{"data":{"subscribed":"no"}},
              "jsep":{"type":"offer","sdp":"v=0"}})");
  EXPECT_EQ(delegate->count("subscriberJsep"), 1u);
}

// The session client may answer a direct call by asking the channel from another thread and
// waiting for that thread (its engine threads do); the channel must not hold its lock then.
class AskingDelegate : public RecordingDelegate {
 public:
  // The base class records the call first, so the test can still count it; the question to the
  // channel comes on top.
  void onSubscribeStart(int64_t userId) override {
    RecordingDelegate::onSubscribeStart(userId);
    ask();
  }
  void onLeaving(std::optional<int64_t> handleId, int64_t feedId) override {
    RecordingDelegate::onLeaving(handleId, feedId);
    ask();
  }
  // Asks here as well, since this call is made while the channel is choosing what to subscribe,
  // and then admits the user.
  std::optional<bool> enableSubscribeRemoteUserId(int64_t) override {
    ask();
    return true;
  }
  // The question is put from a second thread because a lock that may be re-entered would let the
  // same thread through and hide the problem. "answered &&" keeps an earlier failure: once a
  // question has run out of time, later good ones cannot set the result back to true.
  void ask() {
    auto ch = channel.lock();
    if (!ch) return;
    auto answer = std::async(std::launch::async, [ch] { return ch->getUserIDByMidID("0"); });
    answered = answered && answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }
  // Held weakly, so that the delegate does not keep the channel alive.
  std::weak_ptr<RtcSignalChannel> channel;
  // Atomic because the calls come from the channel's threads while the test reads the result on
  // its own.
  std::atomic<bool> answered{true};
};

TEST_F(SubscribeTest, DelegateIsNotCalledUnderTheChannelLock) {
  settings->autoSubscribe = false;
  joinWith({});
  announce(publishers({1, 2}));
  auto asking = std::make_shared<AskingDelegate>();
  // Must be set before the delegate is installed. Without a channel ask() returns at once, and the
  // test would pass without having asked anything.
  asking->channel = channel;
  channel->setDelegate(asking);
  channel->setSubscribeState(true, true, true, {1, 2});
  markStreaming(1);
  channel->setSubscribeState(false, true, true, {1});
  EXPECT_EQ(asking->count("subscribeStart"), 2u);
  EXPECT_EQ(asking->count("leaving"), 1u);
  EXPECT_TRUE(asking->answered);
}

// Goes through an unsubscribe of users not received, one of a single kind, and one that has to
// wait for the round before it.
TEST_F(SubscribeTest, ManualUnsubscribe) {
  settings->autoSubscribe = false;
  joinWith({});
  announce(publishers({1, 2}));
  // Neither user is received yet, so the call ends in a report and no request.
  channel->setSubscribeState(false, true, true, {1, 2});
  settle();
  auto reports = delegate->callsNamed("unsubscribeAbnormal");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].args["subscribing"].asBool());
  EXPECT_TRUE(socket->sentOf("unsubscribe").empty());

  delegate->clear();
  markStreaming(1);
  channel->setSubscribeState(false, false, true, {1});
  auto unsubs = socket->sentOf("unsubscribe");
  ASSERT_EQ(unsubs.size(), 1u);
  EXPECT_EQ(unsubs[0]["handle_id"].asInt64(), kSubscriberHandle);
  // With video alone selected the request names "v1" and leaves the audio of the user running.
  EXPECT_EQ(unsubs[0]["body"]["feeds"][0]["mids"][0].asString(), "v1");
  EXPECT_EQ(unsubs[0]["body"]["feeds"][0]["mids"].size(), 1u);
  auto leaving = delegate->callsNamed("leaving");
  ASSERT_EQ(leaving.size(), 1u);
  EXPECT_EQ(leaving[0].thread, "queue");
  EXPECT_EQ(leaving[0].args["feed"].asInt64(), 1);

  // While the unsubscribe is outstanding another one is queued, and goes out at completion
  // with every mid of the user.
  markStreaming(2);
  channel->setSubscribeState(false, true, true, {2});
  EXPECT_EQ(socket->sentOf("unsubscribe").size(), 1u);
  deliver(parse(R"({"janus":"event","plugindata":{"data":{"videoroom":"updated",
      "unsubscribed":"ok","streams":[]}},"jsep":{"type":"offer","sdp":"v=0"}})"));
  // An offer that follows an unsubscribe reaches the session client through a call of its own, not
  // through the one for subscribes.
  EXPECT_EQ(delegate->callsNamed("unsubscriberJsep").at(0).thread, "queue");
  completeRound();
  unsubs = socket->sentOf("unsubscribe");
  ASSERT_EQ(unsubs.size(), 2u);
  EXPECT_EQ(unsubs[1]["body"]["feeds"][0]["id"].asInt64(), 2);
  EXPECT_EQ(unsubs[1]["body"]["feeds"][0]["mids"].size(), 2u);
}

TEST_F(SubscribeTest, PublisherListWithAHandleSubscribesAtOnce) {
  joinWith({1});
  // A subscribe without users sends nothing and starts no round, so it does not hold up the lists
  // that follow.
  channel->setSubscribeState(true, true, true, {});
  Json::Value ev;
  ev["janus"] = "sessionevent";
  ev["data"]["videoroom"] = "publisherevent";
  ev["data"]["publishers"] = publishers({5});
  deliver(ev);
  ev["data"]["publishers"] = publishers({6});
  deliver(ev);
  auto subs = socket->sentOf("subscribe");
  // Both lists go out at once, although no round was completed in between; manual subscribes would
  // have been queued behind the first.
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(feedIds(subs[0]), (std::vector<int64_t>{5}));
  EXPECT_EQ(feedIds(subs[1]), (std::vector<int64_t>{6}));
  EXPECT_EQ(subs[0]["session_id"].asInt64(), kSession);
  EXPECT_EQ(delegate->eventsOfType(RtcRoomEventTypeRemotePublishing).size(), 2u);
}

TEST_F(SubscribeTest, StreamEvents) {
  joinWith({1});
  // Adds a plain string behind the valid entry: the channel has to skip it and still handle the
  // stream before it.
  auto streamEvent = [](const std::string& key, const std::string& mid) {
    Json::Value ev;
    ev["janus"] = "sessionevent";
    ev["data"]["videoroom"] = "streamevent";
    ev["data"]["id"] = 1;
    Json::Value s;
    s["mid"] = mid;
    s["type"] = "video";
    s["description"] = "video_screen";
    ev["data"][key].append(s);
    ev["data"][key].append("not an object");
    return ev;
  };
  deliver(streamEvent("added", "s1"));
  ASSERT_EQ(socket->sentOf("subscribe").size(), 1u);
  EXPECT_EQ(socket->sentOf("subscribe")[0]["body"]["feeds"][0]["mids"][0].asString(), "s1");
  deliver(streamEvent("updated", "s1"));
  // An update changes nothing that is sent: the single frame is still the subscribe for the added
  // stream.
  EXPECT_EQ(socket->sent().size(), 1u);
  deliver(streamEvent("removed", "s1"));
  ASSERT_EQ(socket->sentOf("unsubscribe").size(), 1u);
  auto info = channel->remoteUserInfoList().at(0);
  ASSERT_TRUE(info->midInfoList);
  EXPECT_EQ(info->midInfoList->size(), 2u);  // the added stream is gone again

  settings->autoSubscribe = false;
  socket->clearSent();
  // With auto-subscribe off, added and removed streams cause no requests of their own.
  deliver(streamEvent("removed", "a1"));
  deliver(streamEvent("added", "s2"));
  EXPECT_TRUE(socket->sent().empty());
}

TEST_F(SubscribeTest, ReceiveSwitch) {
  joinWith({1});
  channel->setRemoteStreamPlayState(false, true, 1);  // not received yet: nothing
  EXPECT_TRUE(socket->sent().empty());
  markStreaming(1);
  // The arguments are video, then audio: this turns video off and keeps audio.
  channel->setRemoteStreamPlayState(false, true, 1);
  auto frames = socket->sentOf("configure");
  ASSERT_EQ(frames.size(), 1u);
  const Json::Value& streams = frames[0]["body"]["streams"];
  EXPECT_EQ(streams[0]["type"].asString(), "video");
  // The mids are those of the subscriber's connection, handed out by joinWith() as audio "0" and
  // video "1", not the publisher's "a1" and "v1".
  EXPECT_EQ(streams[0]["mid"].asString(), "1");
  EXPECT_FALSE(streams[0]["receive"].asBool());
  EXPECT_EQ(streams[1]["type"].asString(), "audio");
  EXPECT_EQ(streams[1]["mid"].asString(), "0");
  EXPECT_TRUE(streams[1]["receive"].asBool());
  deliver(parse(R"({"janus":"success","transaction":")" + lastTransaction("configure") + "\"}"));
  auto calls = delegate->callsNamed("transceiver");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].args["video"].asBool());
  EXPECT_TRUE(calls[0].args["audio"].asBool());
  // The record changes with the server's success. The user still counts as streaming, because
  // audio goes on.
  auto user = channel->getUserWithID(1);
  EXPECT_FALSE(user->video);
  EXPECT_TRUE(user->audio);
  EXPECT_TRUE(user->streaming);
}

TEST_F(SubscribeTest, PublishConfigureAndUnpublish) {
  open();
  auto offer = std::make_shared<RTCSessionDescription>(RTCSdpType::Offer, "v=0\r\nlocal");
  auto streams = std::make_shared<RtcSubscribingStreamInfoMS>();
  channel->publisherCreateOffer(kPublisherHandle, streams, offer);  // no session yet
  loginPublisher();
  socket->clearSent();
  // A publish needs a handle and at least one stream; each of these two calls lacks one of them.
  channel->publisherCreateOffer(kPublisherHandle, streams, offer);  // empty list
  channel->publisherCreateOffer(std::nullopt, streams, offer);
  EXPECT_TRUE(socket->sent().empty());

  auto mid = std::make_shared<MidInfo>();
  mid->feedMid = "0";
  mid->desc = "audio";
  // The same object is passed again, now with one stream, so the list is the only difference from
  // the call that sent nothing.
  streams->midInfoList->push_back(mid);
  channel->publisherCreateOffer(kPublisherHandle, streams, offer);
  auto frames = socket->sentOf("configure");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["body"]["display"].asString(), "alice");
  EXPECT_EQ(frames[0]["body"]["streams"][0]["mid"].asString(), "0");
  EXPECT_EQ(frames[0]["jsep"]["type"].asString(), "offer");
  EXPECT_EQ(frames[0]["jsep"]["sdp"].asString(), "v=0\r\nlocal");
  EXPECT_EQ(frames[0]["handle_id"].asInt64(), kPublisherHandle);

  // A refused unpublish raises nothing; an accepted one raises 127 for the local user.
  channel->unpublishWithHandleId(kPublisherHandle);
  failRequest("unpublish", 432);
  EXPECT_TRUE(delegate->eventsOfType(RtcRoomEventTypeLocalUnpublished).empty());
  // Marks the local user as streaming, so that the last check proves that the accepted unpublish
  // has cleared it.
  channel->setUserStreamState(true, kLocalUser);
  channel->unpublishWithHandleId(kPublisherHandle);
  deliver(parse(R"({"janus":"success","transaction":")" + lastTransaction("unpublish") + "\"}"));
  auto events = delegate->eventsOfType(RtcRoomEventTypeLocalUnpublished);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->rtcRoomUserInfo->userID, kLocalUser);
  EXPECT_FALSE(channel->getUserWithID(kLocalUser)->streaming);
}

// A type switches its own flag alone and no type switches both. Streaming holds while audio or
// video is on, so turning off audio as the only one ends it, and "data" touches neither. An
// unknown user gives null.
TEST_F(SubscribeTest, UserStreamStateByType) {
  joinWith({1});
  auto user = channel->setUserStreamState(true, 1, std::string("audio"));
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->audio);
  EXPECT_FALSE(user->video);
  EXPECT_TRUE(user->streaming);
  channel->setUserStreamState(false, 1, std::string("audio"));
  EXPECT_FALSE(user->streaming);
  channel->setUserStreamState(true, 1, std::string("data"));
  EXPECT_FALSE(user->streaming);
  channel->setUserStreamState(true, 1);
  EXPECT_TRUE(user->video && user->audio && user->streaming);
  EXPECT_EQ(channel->setUserStreamState(true, 99), nullptr);
}

}  // namespace
}  // namespace signal_test
