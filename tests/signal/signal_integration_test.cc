// The channel against the local room server over a real WebSocket.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/webrtc/rtc_session_description.h"
#include "signal/rtc_subscribing_stream_info_ms.h"
#include "tests/signal/signal_test_support.h"
#include "tests/support/web_socket_test_server.h"
#include "tools/roomserver/room_core.h"
#include "tools/roomserver/room_server.h"

namespace signal_test {
namespace {

using std::chrono::seconds;

// The server is started with this token and connect uses it by default, so a client is refused
// only when a test passes another one.
constexpr const char* kToken = "integration-token";
constexpr const char* kApp = "app-it";
constexpr const char* kRoomName = "room-it";

// Two send-only sections with mids 0 (audio) and 1 (video). The mids must stay in step with the
// MidInfo entries that publish builds, since both describe the same streams to the channel.
constexpr const char* kPublishOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:cli1\r\n"
    "a=ice-pwd:clientpassword0123456789ab\r\n"
    "a=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:"
    "FF\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sendonly\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=ssrc:1001 cname:client\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:1\r\n"
    "a=sendonly\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=ssrc:2002 cname:client\r\n";

// Answers every subscriber offer with "start", as the session client does, and marks the
// users of the offer as received.
class AnsweringDelegate : public RecordingDelegate {
 public:
  // Records the call first, so a test that counts "subscriberJsep" sees the offer even when the
  // channel is already gone. The streaming flags are then set before the answer is sent, which is
  // why tests can wait on a user's streaming flag to learn that the offer was handled.
  void subscriberHandleRemoteJsep(std::optional<int64_t> handleId, const Json::Value& jsep,
                                  const MidInfoList& streams) override {
    RecordingDelegate::subscriberHandleRemoteJsep(handleId, jsep, streams);
    auto ch = channel.lock();
    if (!ch) return;
    for (int64_t id : ch->getUserIDSubscribed()) ch->setUserStreamState(true, id);
    // The offer's partial flag is handed back with the answer; a missing flag reads as false,
    // because asBool on a null value gives false.
    ch->subscriberCreateAnswer(handleId, answerFor(jsep), jsep["partial"].asBool());
  }
  void unsubscriberHandleRemoteJsep(std::optional<int64_t> handleId, const Json::Value& jsep,
                                    const MidInfoList& streams) override {
    RecordingDelegate::unsubscriberHandleRemoteJsep(handleId, jsep, streams);
    auto ch = channel.lock();
    if (!ch) return;
    // The mirror of the subscribe case: users named by the pending unsubscribe lose their
    // streaming flag, and the reduced offer still gets an answer.
    for (int64_t id : ch->getUserIDUnSubscribed()) ch->setUserStreamState(false, id);
    ch->subscriberCreateAnswer(handleId, answerFor(jsep), jsep["partial"].asBool());
  }
  // Weak, so that the delegate does not keep the channel alive by itself. The handlers lock it for
  // the length of a call and do nothing more once it has expired.
  std::weak_ptr<RtcSignalChannel> channel;

 private:
  // Builds the answer by text replacement: a section with "a=sendonly" and "a=setup:actpass" comes
  // back with "a=recvonly" and "a=setup:active". An offer without an sdp member yields just the
  // version line.
  static std::string answerFor(const Json::Value& jsep) {
    // The offer's sections with the direction turned round are answer enough here.
    std::string sdp = jsep.isMember("sdp") ? jsep["sdp"].asString() : "v=0\r\n";
    for (auto [from, to] :
         {std::pair{"a=sendonly", "a=recvonly"}, std::pair{"a=setup:actpass", "a=setup:active"}}) {
      // Searching again from the same position ends because neither replacement contains the text
      // it replaced. Changing the pairs to ones where it does would loop forever.
      for (size_t pos = sdp.find(from); pos != std::string::npos; pos = sdp.find(from, pos)) {
        sdp.replace(pos, std::string(from).size(), to);
      }
    }
    return sdp;
  }
};

// One user of the room with what its channel needs. Clients are held by unique_ptr, so the
// references that connect returns stay valid while the vector grows; they end when TearDown clears
// it.
struct Client {
  int64_t userId = 0;
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  std::shared_ptr<AnsweringDelegate> delegate = std::make_shared<AnsweringDelegate>();
  std::shared_ptr<RtcSignalChannel> channel;
};

class IntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory is static and so shared by all channels. It is cleared here because these tests
    // need real sockets to the server, whatever an earlier test in the same process installed.
    RtcSignalChannelMS::setWebSocketFactory(nullptr);
    roomserver::RoomServerOptions options;
    options.token = kToken;
    options.sessionTimeout = std::chrono::milliseconds(120000);
    options.keepRecords = true;
    auto port = server.start(options);
    ASSERT_TRUE(port);
  }

  // The order matters: channels are told to close first, the pump runs until the server sees no
  // connection, and only then are the clients dropped and the server stopped. The last pump call
  // runs work that was still queued for the main thread.
  void TearDown() override {
    for (auto& c : clients) {
      if (c->channel) c->channel->destroySignalingChannel();
    }
    // An EXPECT and not an ASSERT, so that a connection left open is reported but the clean-up
    // below still runs.
    EXPECT_TRUE(pump.pumpUntil([&] { return server.connections().empty(); }));
    clients.clear();
    server.stop();
    pump.pumpPending();
  }

  // For user 11 the query begins "?appid=app-it&roomname=room-it&uid=11". Values are joined
  // without URL escaping, so a token with characters such as "&" would break the query.
  std::string urlFor(int64_t uid, const std::string& token) {
    return server.url() + "?appid=" + kApp + "&roomname=" + kRoomName +
           "&uid=" + std::to_string(uid) + "&token=" + token + "&enable_multistream=true";
  }

  // A client set up and opened; waits for the publisher log-in reply unless told not to.
  Client& connect(int64_t uid, bool waitForJoin = true, const std::string& token = kToken,
                  std::function<void(Client&)> configure = nullptr) {
    auto c = std::make_unique<Client>();
    c->userId = uid;
    // Runs before the settings are handed to the channel, so a test can switch off autoSubscribe
    // in time for the log-in.
    if (configure) configure(*c);
    c->channel = RtcSignalChannelBuilder::buildSignalChanelInstance(true);
    // Set before the channel is opened: the first subscriber offer may follow the log-in directly,
    // and the delegate can't answer it without the channel.
    c->delegate->channel = c->channel;
    c->channel->setupWithURL(urlFor(uid, token), c->delegate, kApp, token, kRoomName, uid,
                             "user" + std::to_string(uid), c->settings);
    c->channel->setupSignaleChannel();
    // Taken before the move. Moving the unique_ptr into the vector leaves the Client itself where
    // it is, so the reference and the lambda that captures it remain good.
    Client& ref = *c;
    clients.push_back(std::move(c));
    if (waitForJoin) {
      EXPECT_TRUE(pump.pumpUntil([&] { return ref.delegate->count("publisherJoined") == 1; }))
          << "user " << uid << " did not join";
    }
    return ref;
  }

  // Sends the fixed offer and waits for the answer. It expects the count of answers to be exactly
  // one, so it suits one publish per client unless the delegate is cleared in between.
  void publish(Client& c) {
    auto streams = std::make_shared<RtcSubscribingStreamInfoMS>();
    for (auto [mid, desc] : {std::pair{"0", "audio"}, std::pair{"1", "video"}}) {
      auto info = std::make_shared<MidInfo>();
      info->feedMid = mid;
      info->desc = desc;
      // The std::string is needed for the comparison: desc is a const char*, and comparing it with
      // a literal directly would compare addresses.
      info->bitrate = std::string(desc) == "video" ? 40000 : 0;
      streams->midInfoList->push_back(info);
    }
    // The client must have joined before this, as the handle comes from the log-in reply.
    auto handle = c.channel->getHandleIDByUserID(c.userId);
    c.channel->publisherCreateOffer(
        handle, streams, std::make_shared<RTCSessionDescription>(RTCSdpType::Offer, kPublishOffer));
    EXPECT_TRUE(pump.pumpUntil([&] { return c.delegate->count("publisherRemoteJsep") == 1; }));
  }

  // Looks through what the delegate has recorded so far and does not wait. Without a user, one
  // event of the type is enough; with a user, events that carry no user information do not match.
  bool hasEvent(Client& c, int64_t type, std::optional<int64_t> user = std::nullopt) {
    for (const auto& e : c.delegate->eventsOfType(type)) {
      if (!user || (e->rtcRoomUserInfo && e->rtcRoomUserInfo->userID == *user)) return true;
    }
    return false;
  }

  // Returns at once when a matching event was recorded earlier, so it can't be used to wait for a
  // second event of the same type and user.
  bool waitEvent(Client& c, int64_t type, std::optional<int64_t> user = std::nullopt) {
    return pump.pumpUntil([&] { return hasEvent(c, type, user); });
  }

  // Gives the number of feeds in each "subscribe" request, in the order of the server's records.
  // The first subscription of a client travels in its subscriber log-in, a "setup" request, and is
  // not counted.
  std::vector<size_t> subscribeFeedCounts() {
    std::vector<size_t> counts;
    for (const auto& r : server.requestsOfKind("subscribe")) {
      counts.push_back(r.message["body"]["feeds"].size());
    }
    return counts;
  }

  // Waits until the server has sent the client a plug-in error with that code and the client
  // has handled it. The error itself reports nothing the test could wait for, but the client
  // handles its messages in order: a notice the server sends after it marks the point.
  void settleAfterPluginError(Client& client, int64_t code) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    auto connection = server.connectionOfUser(kRoomName, client.userId);
    ASSERT_TRUE(connection);
    // Searches the whole record of the connection, so an older error with the same code would
    // satisfy it too. The test that uses this helper therefore waits for a different code each
    // time: 470, 471 and 429.
    ASSERT_TRUE(server.waitFor([&] {
      for (const auto& m : server.sentMessages(*connection)) {
        const Json::Value* plugindata = platform::jsonObject(m, "plugindata");
        const Json::Value* data = plugindata ? platform::jsonObject(*plugindata, "data") : nullptr;
        if (data && platform::jsonInt64(*data, "error_code") == code) return true;
      }
      return false;
    }));
    // Counted before the notice is sent. Waiting for more than this number, and not for at least
    // one, keeps the helper usable several times with the same client.
    const size_t marks = client.delegate->eventsOfType(RtcRoomEventTypeMediaReceiving).size();
    server.send(*connection, platform::jsonParse(R"({"janus":"media","type":"audio",
                                                   "receiving":true})")
                                 .value_or(Json::Value()));
    ASSERT_TRUE(pump.pumpUntil([&] {
      return client.delegate->eventsOfType(RtcRoomEventTypeMediaReceiving).size() > marks;
    }));
  }

  // Members are destroyed in reverse order, so clients go before the server, and the server before
  // the pump. Keep the pump first if members are added.
  platform::MainQueuePump pump;
  roomserver::RoomServer server;
  std::vector<std::unique_ptr<Client>> clients;
};

// Follows one client from log-in to release: the states seen, the ids gained, and the last
// requests at the server.
TEST_F(IntegrationTest, PublisherLogInStatesAndRelease) {
  Client& a = connect(11);
  std::vector<int64_t> states;
  for (const auto& c : a.delegate->callsNamed("state")) states.push_back(c.args.asInt64());
  EXPECT_EQ(states,
            (std::vector<int64_t>{RtcSignalChannelStateConnecting, RtcSignalChannelStateOpen}));
  ASSERT_TRUE(waitEvent(a, RtcRoomEventTypeLocalJoinedCopy, 11));
  EXPECT_TRUE(hasEvent(a, RtcRoomEventTypeLocalJoined, 11));
  EXPECT_TRUE(a.channel->getSessionID().has_value());
  EXPECT_TRUE(a.channel->getRoomID().has_value());
  EXPECT_EQ(server.roomUsers(kRoomName), std::vector<int64_t>{11});

  a.channel->sendSignalingWithType(RtcSignalingTypeLeave);
  a.channel->destroySignalingChannel();
  ASSERT_TRUE(pump.pumpUntil([&] { return a.delegate->count("state") == 3; }));
  EXPECT_EQ(a.channel->signalChannelStates(), RtcSignalChannelStateClosed);
  auto requests = server.allRequests();
  // Log-in, leave and destroy make at least three requests. The check also guards the index two
  // lines down, which would wrap round on a shorter list.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[requests.size() - 2].kind, "leave");
  EXPECT_EQ(requests.back().kind, "destroy");
  EXPECT_EQ(a.delegate->callsNamed("state").back().args.asInt64(), RtcSignalChannelStateClosed);
  for (const auto& c : a.delegate->calls) EXPECT_EQ(c.thread, "main") << c.name;
}

TEST_F(IntegrationTest, KeepAliveEveryTenSecondsOnceASessionExists) {
  // The first log-in gets no reply, so this client has an open socket but no session. That is the
  // state in which no keep-alive may be sent.
  server.script("setup", roomserver::ScriptedResponse::drop());
  Client& early = connect(21, false);
  ASSERT_TRUE(pump.pumpUntil(
      [&] { return early.channel->signalChannelStates() == RtcSignalChannelStateOpen; }));
  // The dropped reply must be the early client's: its log-in has to reach the server first.
  ASSERT_TRUE(server.waitForRequests("setup", 1));
  const uint64_t earlyConnection = server.connections().at(0);
  // Longer than the log-in time-out and than two keep-alive periods: a timer that ran without a
  // session would have sent at 10 and 20 seconds.
  pump.advance(seconds(25));
  EXPECT_EQ(early.channel->signalChannelStates(),
            RtcSignalChannelStateFailed);  // the log-in timed out
  Client& a = connect(22);
  ASSERT_TRUE(server.waitForRequests("setup", 2));
  size_t before = server.requestsOfKind("keepalive").size();
  EXPECT_EQ(before, 0u);
  // Ten seconds must bring the first keep-alive and twenty more the second and third. Waiting for
  // the server after each step matters, because the pump's clock moves ahead of the real network
  // traffic.
  pump.advance(seconds(10));
  ASSERT_TRUE(server.waitForRequests("keepalive", 1));
  pump.advance(seconds(20));
  ASSERT_TRUE(server.waitForRequests("keepalive", 3));
  // Whatever the early client sent is in once its connection has ended at the server.
  early.channel->destroySignalingChannel();
  ASSERT_TRUE(pump.pumpUntil([&] {
    auto open = server.connections();
    return std::find(open.begin(), open.end(), earlyConnection) == open.end();
  }));
  auto keepalives = server.requestsOfKind("keepalive");
  EXPECT_EQ(keepalives.size(), 3u);  // none from the client without a session
  for (const auto& k : keepalives) {
    EXPECT_EQ(k.message["session_id"].asInt64(), *a.channel->getSessionID());
  }
}

// Tells two endings apart: a connection that breaks after it was open becomes Lost, one that never
// opened becomes Failed.
TEST_F(IntegrationTest, ResetConnectionIsLostAndRefusedConnectionFails) {
  Client& a = connect(31);
  auto connection = server.connectionOfUser(kRoomName, 31);
  ASSERT_TRUE(connection);
  server.resetConnection(*connection);
  // The third state after Connecting and Open.
  ASSERT_TRUE(pump.pumpUntil([&] { return a.delegate->count("state") == 3; }));
  EXPECT_EQ(a.channel->signalChannelStates(), RtcSignalChannelStateLost);

  // Only new connections are affected. The second client thus goes from Connecting to Failed
  // without an Open between, which makes two states.
  server.stopListening();
  Client& b = connect(32, false);
  ASSERT_TRUE(pump.pumpUntil([&] { return b.delegate->count("state") == 2; }));
  EXPECT_EQ(b.channel->signalChannelStates(), RtcSignalChannelStateFailed);
  std::vector<int64_t> states;
  for (const auto& c : b.delegate->callsNamed("state")) states.push_back(c.args.asInt64());
  EXPECT_EQ(states,
            (std::vector<int64_t>{RtcSignalChannelStateConnecting, RtcSignalChannelStateFailed}));
}

// Walks through a room of two and then three users. The "start" counts are totals for the server,
// so the first belongs to B's answer and the second to A's.
TEST_F(IntegrationTest, TwoClientsSeeEachOtherSubscribeAndAnswer) {
  Client& a = connect(41);
  publish(a);
  Client& b = connect(42);
  // B finds A in its log-in reply, subscribes with a subscriber log-in and answers the offer.
  ASSERT_TRUE(pump.pumpUntil([&] { return b.delegate->count("subscriberJsep") >= 1; }));
  EXPECT_EQ(b.delegate->callsNamed("subscriberJsep")[0].thread, "main");
  ASSERT_TRUE(server.waitForRequests("start", 1));
  EXPECT_TRUE(hasEvent(b, RtcRoomEventTypeRemotePublishing, 41));
  ASSERT_TRUE(waitEvent(a, RtcRoomEventTypeUserJoined, 42));
  EXPECT_NE(b.channel->getUserWithID(41), nullptr);
  EXPECT_NE(a.channel->getUserWithID(42), nullptr);

  // B publishes: A is told, subscribes and gets a partial offer on its channel queue.
  publish(b);
  ASSERT_TRUE(waitEvent(a, RtcRoomEventTypeRemotePublishing, 42));
  ASSERT_TRUE(pump.pumpUntil([&] { return a.delegate->count("subscriberJsep") >= 1; }));
  ASSERT_TRUE(server.waitForRequests("start", 2));
  // A's mid "0" now leads to user 42, which shows that the offer's streams were entered in the
  // channel's own tables.
  ASSERT_TRUE(pump.pumpUntil([&] { return a.channel->getUserIDByMidID("0") == 42; }));
  EXPECT_TRUE(a.channel->getUserWithID(42)->streaming);

  // Another client joins and subscribes to both: its offers come partial after the first.
  Client& c = connect(43);
  ASSERT_TRUE(pump.pumpUntil([&] { return c.delegate->count("subscriberJsep") >= 1; }));
  publish(c);
  // C's publish causes a further offer for A and for B, so both counts reach two.
  ASSERT_TRUE(pump.pumpUntil([&] {
    return a.delegate->count("subscriberJsep") >= 2 && b.delegate->count("subscriberJsep") >= 2;
  }));
  auto laterOffers = b.delegate->callsNamed("subscriberJsep");
  EXPECT_TRUE(laterOffers.back().args["jsep"]["partial"].asBool());
  // B's first offer came on "main" with the log-in; later ones arrive on the channel's queue. A
  // delegate has to cope with both threads.
  EXPECT_EQ(laterOffers.back().thread, "queue");

  // B leaves: the others see the publisher and the user go.
  b.channel->sendSignalingWithType(RtcSignalingTypeLeave);
  b.channel->destroySignalingChannel();
  ASSERT_TRUE(waitEvent(a, RtcRoomEventTypeUserLeft, 42));
  // Checked without waiting: the publisher's departure must have been reported by the time the
  // user's is.
  EXPECT_TRUE(hasEvent(a, RtcRoomEventTypeRemotePublisherLeft, 42));
  EXPECT_EQ(a.channel->getUserWithID(42), nullptr);
  ASSERT_TRUE(pump.pumpUntil([&] { return a.delegate->count("leaving") >= 1; }));
  for (const auto& e : a.delegate->callsNamed("roomEvent")) EXPECT_EQ(e.thread, "main");
}

// Fourteen publishers, 100 to 113, are subscribed one call at a time. The first goes into the
// subscriber log-in, the second is sent alone, and the other twelve pile up behind it and leave as
// 5, 5 and 2.
TEST_F(IntegrationTest, TwelveQueuedManualSubscribesGoOutInRoundsOfAtMostFive) {
  std::vector<int64_t> ids;
  // Used for the publishers as well as the viewer. With automatic subscribing on, the publishers
  // would subscribe to each other and spoil the counts.
  auto manual = [](Client& c) { c.settings->autoSubscribe = false; };
  for (int64_t id = 100; id < 114; ++id) {
    publish(connect(id, true, kToken, manual));
    ids.push_back(id);
  }
  Client& viewer = connect(200, true, kToken, manual);
  EXPECT_TRUE(server.requestsOfKind("subscribe").empty());
  viewer.channel->setSubscribeState(true, true, true, {ids[0]});  // subscriber log-in
  // The log-in has to be complete before the next call, so that the second user opens a round of
  // its own as a plain "subscribe".
  ASSERT_TRUE(pump.pumpUntil([&] { return viewer.channel->getUserWithID(ids[0])->streaming; }));
  viewer.channel->setSubscribeState(true, true, true, {ids[1]});  // sent: a round begins
  for (size_t i = 2; i < ids.size(); ++i) {
    viewer.channel->setSubscribeState(true, true, true, {ids[i]});  // twelve queued
  }
  // The delegate sets a user's flag when it handles the offer for it, so all flags set means that
  // the last round has been answered.
  ASSERT_TRUE(pump.pumpUntil([&] {
    for (int64_t id : ids)
      if (!viewer.channel->getUserWithID(id)->streaming) return false;
    return true;
  }));
  EXPECT_EQ(subscribeFeedCounts(), (std::vector<size_t>{1, 5, 5, 2}));
}

// Checks that a refused request clears the pending list. A list left behind would block later
// rounds, as they wait for the current one to end.
TEST_F(IntegrationTest, RefusedSubscribesAndUnsubscribesEndTheirRounds) {
  Client& a = connect(51);
  publish(a);
  Client& v = connect(52, true, kToken, [](Client& c) { c.settings->autoSubscribe = false; });
  v.channel->setSubscribeState(true, true, true, {51});
  ASSERT_TRUE(pump.pumpUntil([&] { return v.channel->getUserWithID(51)->streaming; }));

  // Already subscribed on the server: 470, and the reference of the round is dropped.
  v.channel->setUserStreamState(false, 51);
  v.channel->setSubscribeState(true, true, true, {51});
  ASSERT_TRUE(server.waitForRequests("subscribe", 1));
  settleAfterPluginError(v, 470);
  EXPECT_TRUE(v.channel->getUserIDSubscribed().empty());

  // Nothing to remove on the server: 471, and the unsubscribe reference is dropped as well.
  v.channel->setUserStreamState(true, 51);
  server.script("unsubscribe",
                roomserver::ScriptedResponse::pluginError(471, "Nothing to unsubscribe"));
  v.channel->setSubscribeState(false, true, true, {51});
  ASSERT_TRUE(server.waitForRequests("unsubscribe", 1));
  settleAfterPluginError(v, 471);
  EXPECT_TRUE(v.channel->getUserIDUnSubscribed().empty());
  // A 429 drops it too; the round is over, so the next unsubscribe goes out at once.
  server.script("unsubscribe", roomserver::ScriptedResponse::pluginError(429, "Missing element"));
  v.channel->setUserStreamState(true, 51);
  v.channel->setSubscribeState(false, true, true, {51});
  // A second request at the server proves that the 471 ended the earlier round; otherwise this one
  // would still be queued.
  ASSERT_TRUE(server.waitForRequests("unsubscribe", 2));
  settleAfterPluginError(v, 429);
  EXPECT_TRUE(v.channel->getUserIDUnSubscribed().empty());
}

TEST_F(IntegrationTest, MessagesAttributesAndAdministrationReachTheOther) {
  Client& a = connect(61);
  Client& b = connect(62);
  ASSERT_TRUE(waitEvent(a, RtcRoomEventTypeUserJoined, 62));

  EXPECT_EQ(a.channel->sendData("hello room", false), 0);
  ASSERT_TRUE(pump.pumpUntil([&] { return b.delegate->count("message") == 1; }));
  auto message = b.delegate->callsNamed("message")[0];
  EXPECT_EQ(message.args["from"].asInt64(), 61);
  EXPECT_EQ(message.args["message"].asString(), "hello room");
  EXPECT_EQ(message.thread, "main");

  a.channel->setAttribute("mood=happy");
  // The whole list is searched because an attribute callback with another value may have been
  // recorded first.
  ASSERT_TRUE(pump.pumpUntil([&] {
    for (const auto& c : b.delegate->callsNamed("attribute"))
      if (c.args["attribute"].asString() == "mood=happy") return true;
    return false;
  }));
  EXPECT_EQ(b.channel->getUserWithID(61)->attribute, "mood=happy");
  // Zero says that the request was sent, not that an answer has come.
  EXPECT_EQ(b.channel->getAttribute(61), 0);
  ASSERT_TRUE(server.waitForRequests("getuserattribute", 1));

  a.channel->signalShutupUser(62, false);
  ASSERT_TRUE(waitEvent(b, RtcRoomEventTypeForwardPartial, 62));
  a.channel->signalKickoffUser(62);
  ASSERT_TRUE(waitEvent(b, RtcRoomEventTypeKickedOut, 62));
  ASSERT_TRUE(waitEvent(a, RtcRoomEventTypeKickedOut, 62));

  Client& c = connect(63);
  // The one call must reach the caller as well as the newcomer, each with its own user id in the
  // event.
  a.channel->signalDisbandRoom();
  ASSERT_TRUE(waitEvent(c, RtcRoomEventTypeRoomDisbanded, 63));
  ASSERT_TRUE(waitEvent(a, RtcRoomEventTypeRoomDisbanded, 61));
}

// Covers two refusals: a log-in with a wrong token, and a request that names a session belonging
// to another connection.
TEST_F(IntegrationTest, WrongTokenAndForeignSessionAreRefused) {
  Client& bad = connect(71, false, "not-the-token");
  ASSERT_TRUE(pump.pumpUntil([&] { return bad.delegate->count("signalError") == 1; }));
  EXPECT_EQ(bad.delegate->callsNamed("signalError")[0].args.asInt64(),
            roomserver::codes::kUnauthorized);
  EXPECT_EQ(bad.delegate->callsNamed("signalError")[0].thread, "main");
  EXPECT_FALSE(bad.channel->getSessionID().has_value());

  Client& a = connect(72);
  // A scripted log-in reply that gives B the room, session and handle of A. B takes the ids as its
  // own and uses them in its next request.
  Json::Value forged;
  forged["janus"] = "setuped";
  forged["data"]["ptype"] = "publisher";
  // The cast picks JsonCpp's own 64-bit type. Where int64_t is a different type of the same width,
  // such as long, the assignment would be ambiguous without it.
  forged["data"]["room"] = Json::Int64(*a.channel->getRoomID());
  forged["data"]["session_id"] = Json::Int64(*a.channel->getSessionID());
  forged["data"]["handle_id"] = Json::Int64(*a.channel->getHandleIDByUserID(72));
  server.script("setup", roomserver::ScriptedResponse::reply(forged));
  Client& b = connect(73);
  EXPECT_EQ(b.channel->getSessionID(), a.channel->getSessionID());
  // Sending succeeds locally, hence zero. The refusal comes afterwards from the server as a signal
  // error.
  EXPECT_EQ(b.channel->sendData("sneaky", false), 0);
  ASSERT_TRUE(pump.pumpUntil([&] { return b.delegate->count("signalError") == 1; }));
  EXPECT_EQ(b.delegate->callsNamed("signalError")[0].args.asInt64(),
            roomserver::codes::kSessionNotFound);
  EXPECT_EQ(a.delegate->count("message"), 0u);
}

// A private server's certificate authority is trusted only when the settings name it.
TEST(SignalTls, PrivateServerIsRefusedWithoutItsAuthorityAndJoinedWithIt) {
  auto certificates = platform::test::TestCertificates::generate();
  roomserver::RoomServer server;
  roomserver::RoomServerOptions options;
  options.token = kToken;
  options.tlsCertFile = certificates->serverCertificateFile;
  options.tlsKeyFile = certificates->serverKeyFile;
  ASSERT_TRUE(server.start(options));
  // With a start position of zero, rfind can only match at the front, so this is a prefix test.
  ASSERT_EQ(server.url().rfind("wss://", 0), 0u);
  RtcSignalChannelMS::setWebSocketFactory(nullptr);
  platform::MainQueuePump pump;

  // Both passes use the same server and certificate; the authority file in the settings is the
  // difference that decides the outcome.
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted);
    auto settings = std::make_shared<FakeSettings>();
    if (trusted) settings->caFile = certificates->caFile;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto channel = RtcSignalChannelBuilder::buildSignalChanelInstance(true);
    const int64_t uid = trusted ? 82 : 81;
    channel->setupWithURL(server.url() + "?token=" + kToken, delegate, kApp, kToken, kRoomName, uid,
                          "tls", settings);
    channel->setupSignaleChannel();
    // Stops on either result, so a wrong outcome shows up in the state check below and not as a
    // wait that ran out.
    ASSERT_TRUE(pump.pumpUntil([&] {
      const int64_t state = channel->signalChannelStates();
      return state == RtcSignalChannelStateFailed || delegate->count("publisherJoined") == 1;
    }));
    EXPECT_EQ(channel->signalChannelStates(),
              trusted ? RtcSignalChannelStateOpen : RtcSignalChannelStateFailed);
    channel->destroySignalingChannel();
    EXPECT_TRUE(pump.pumpUntil([&] { return server.connections().empty(); }));
  }
}

}  // namespace
}  // namespace signal_test
