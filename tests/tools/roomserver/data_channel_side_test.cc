/*
 * Runs a real RoomServer and joins it over WebSocket with "qrtc_join" messages, checking the
 * replies, the refusals and what the room's other users hear. Most tests build the join with
 * joinMessage, alter it where needed, send it through ask and read the reply by its transaction.
 * The last test goes further and lets a scripted client set up both connections and send on their
 * channels. Tests start the server themselves, because they need different media modes, and some
 * start it anew for each case.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/foundation/json.h"
#include "signal/rtc_qrtc_join.h"
#include "tests/support/main_queue_pump.h"
#include "tests/support/room_test_client.h"
#include "tests/tools/roomserver/data_channel_client.h"
#include "tools/roomserver/room_server.h"

namespace roomserver {
namespace {

using test::at;
using test::TestClient;

// A missing or non-text value becomes an empty string, so a check against an expected text fails
// instead of throwing.
std::string str(const Json::Value& v) { return platform::jsonAsString(v).value_or(""); }
// The fallback of -1 equals none of the ids and error codes checked here and fails the checks for
// ports above 0, so a missing number cannot pass.
int64_t integer(const Json::Value& v) { return platform::jsonAsInt64(v).value_or(-1); }

// A join as the client writes it: both connections' facts and two prepared subscriber pairs.
Json::Value joinMessage(int64_t userId, int64_t keyExchange, const std::string& transaction,
                        bool withSubscriber = true) {
  QrtcJoinIdentity identity;
  identity.appId = "app";
  identity.roomName = "room";
  identity.userId = userId;
  identity.display = "user" + std::to_string(userId);
  identity.token = kDevelopmentToken;
  identity.mediaServerIp = "127.0.0.1";
  identity.sdkTag = "test";
  identity.audioCodec = "opus";
  identity.keyExchangeMethod = keyExchange;
  QrtcJoinStreams streams;
  // Both connections reuse the same client credentials; only the server's must differ between its
  // two endpoints.
  RtcSdpIceResult ice{"Cu1f", "clientpassword0123456789", "AB:CD:EF", "sha-256"};
  streams.publisher.ice = ice;
  streams.publisher.audio = RtcSdpMediaResult{111, "0", "1111"};
  streams.publisher.video = RtcSdpMediaResult{96, "1", "2222"};
  // Without this block the join describes the publisher connection alone. With it, the two video
  // and two audio SSRCs make the two pairs of sections prepared for receiving.
  if (withSubscriber) {
    RtcSdpParserResult subscriber;
    subscriber.ice = ice;
    streams.subscriber = subscriber;
    streams.videoSsrcs = {3001, 3002};
    streams.audioSsrcs = {4001, 4002};
  }
  streams.subscribeMode = "manual";
  Json::Value m(Json::objectValue);
  m["qrtc"] = "qrtc_join";
  m["transaction"] = transaction;
  m["version"] = "qrtc_v4";
  m["body"] = buildQrtcJoinBody(identity, streams);
  return m;
}

class DataChannelSideTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this helper, not the test that called it; the test then goes on
  // with the old port_ and fails when it connects.
  void start(MediaMode media, platform::rtc::PacketNetwork network = {}) {
    RoomServerOptions options;
    options.keepRecords = true;
    options.media = media;
    options.mediaNetwork.network = network;
    auto port = server_.start(options);
    ASSERT_TRUE(port);
    port_ = *port;
  }
  // Also runs after tests whose loops have already stopped the server, so stop() has to bear a
  // second call. It covers the rounds that an ASSERT leaves early.
  void TearDown() override { server_.stop(); }

  // The token travels in the query of the WebSocket request. Connecting is expected to succeed
  // even with a wrong one, since the refusal comes only as the reply to the join.
  std::unique_ptr<TestClient> connect(const std::string& token, int64_t userId) {
    TestClient::Options o;
    o.port = port_;
    o.target = test::queryTarget(token, userId) + "&enablePruneSignal=true";
    std::string error;
    auto client = TestClient::connect(o, &error);
    EXPECT_TRUE(client) << error;
    return client;
  }

  // Picks the reply by the message's own transaction, so events that arrive in between are not
  // taken for it. It is empty if no reply comes.
  std::optional<Json::Value> ask(TestClient& client, const Json::Value& message) {
    client.send(message);
    return client.waitForReply(str(message["transaction"]));
  }

  // The scripted client's engine belongs to the main queue, which this thread runs.
  platform::MainQueuePump pump_;
  RoomServer server_;
  uint16_t port_ = 0;
};

// The reply is read with the client's own check of it, so whatever the server announces is
// something the client can write descriptions from.
TEST_F(DataChannelSideTest, JoinIsAnsweredWithBothSidesFactsInEachKeyExchangeAndMediaMode) {
  struct Case {
    const char* name;
    MediaMode media;
    int64_t keyExchange;
  } cases[] = {
      {"fixed dtls", MediaMode::FixedSdp, 1}, {"fixed sdes", MediaMode::FixedSdp, 2},
      {"fixed none", MediaMode::FixedSdp, 3}, {"engine dtls", MediaMode::Engine, 1},
      {"engine sdes", MediaMode::Engine, 2},  {"engine none", MediaMode::Engine, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round has a server of its own, stopped at the end of the loop, because user 7 joins the
    // same room every time and the counts below expect it to be the only session.
    start(c.media);
    auto client = connect(kDevelopmentToken, 7);
    ASSERT_TRUE(client);
    auto reply = ask(*client, joinMessage(7, c.keyExchange, "join-1"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(str((*reply)["janus"]), "qrtc_joined");
    std::string error;
    auto joined = readQrtcJoined(*reply, c.keyExchange, &error);
    ASSERT_TRUE(joined) << error;
    ASSERT_TRUE(joined->publisher && joined->subscriber);
    // The two sides are separate endpoints, so neither handle nor ICE user fragment may be shared.
    EXPECT_NE(joined->publisher->handleId, joined->subscriber->handleId);
    EXPECT_NE(joined->publisher->params.iceUfrag, joined->subscriber->params.iceUfrag);
    // The publisher side has a DTLS role only when keys are exchanged by DTLS, that is for method
    // 1; the subscriber side says "actpass" for all three methods.
    EXPECT_EQ(joined->publisher->params.dtlsRole, c.keyExchange == 1 ? "active" : "");
    EXPECT_EQ(joined->subscriber->params.dtlsRole, "actpass");
    EXPECT_EQ(joined->mediaServerIp, "127.0.0.1");
    // Holds in both directions: the fingerprint is missing for method 3 and present for methods 1
    // and 2.
    EXPECT_EQ(c.keyExchange == 3, joined->publisher->params.fingerprint.empty());
    EXPECT_EQ(server_.sessionCount(), 1u);
    EXPECT_EQ(server_.roomUsers("room"), std::vector<int64_t>{7});
    server_.stop();
  }
}

// Each of the user's two endpoints listens on a UDP port of its own, which its participant in the
// reply names; the reply's own address is the publisher's.
TEST_F(DataChannelSideTest, EachParticipantNamesItsOwnEndpointsUdpPort) {
  // Real UDP sockets are asked for here, as the test is about the port numbers they are given.
  start(MediaMode::Engine, platform::rtc::PacketNetwork::Udp);
  auto client = connect(kDevelopmentToken, 7);
  ASSERT_TRUE(client);
  auto reply = ask(*client, joinMessage(7, 1, "join-1"));
  ASSERT_TRUE(reply);
  const Json::Value& participants = at(*reply, {"data", "participants"});
  ASSERT_EQ(participants.size(), 2u);
  // The order of the participants matters: the publisher comes first, the subscriber second.
  const int64_t publisherPort = integer(at(participants[0], {"mediaserver", "port"}));
  const int64_t subscriberPort = integer(at(participants[1], {"mediaserver", "port"}));
  EXPECT_GT(publisherPort, 0);
  EXPECT_GT(subscriberPort, 0);
  EXPECT_NE(publisherPort, subscriberPort);
  EXPECT_EQ(str(at(participants[1], {"mediaserver", "ip"})), "127.0.0.1");
  EXPECT_EQ(integer(at(*reply, {"data", "mediaserver", "port"})), publisherPort);
}

TEST_F(DataChannelSideTest, AJoinWithoutSubscriberFactsGetsThePublisherSideAlone) {
  start(MediaMode::FixedSdp);
  auto client = connect(kDevelopmentToken, 7);
  ASSERT_TRUE(client);
  auto reply = ask(*client, joinMessage(7, 1, "join-1", false));
  ASSERT_TRUE(reply);
  std::string error;
  auto joined = readQrtcJoined(*reply, 1, &error);
  ASSERT_TRUE(joined) << error;
  EXPECT_TRUE(joined->publisher);
  // The missing handle is how the client can tell that the server prepared no subscriber side.
  EXPECT_FALSE(joined->subscriberHandle);
}

TEST_F(DataChannelSideTest, JoinsThatCannotBeServedAreRefusedAndNothingIsCreated) {
  start(MediaMode::FixedSdp);
  // Removes one member from an otherwise valid join, so the refusal can only be due to that
  // member.
  auto without = [](const char* key) {
    Json::Value m = joinMessage(7, 1, "join-x");
    m["body"].removeMember(key);
    return m;
  };
  // Index 0 is the publisher, so what remains is a join with a subscriber alone. The null pointer
  // says that the removed value is not wanted.
  Json::Value noPublisher = joinMessage(7, 1, "join-x");
  noPublisher["body"]["participants"].removeIndex(0, nullptr);
  Json::Value unknownKind = joinMessage(7, 1, "join-x");
  unknownKind["qrtc"] = "qrtc_leave";
  struct Case {
    const char* name;
    std::string token;
    Json::Value message;
    // 403 is for the token, 456 for a join that lacks something required and 457 for a "qrtc"
    // value the server does not know.
    int code;
  } cases[] = {
      {"wrong token", "not-the-token", joinMessage(7, 1, "join-x"), 403},
      {"no app id", kDevelopmentToken, without("appId"), 456},
      {"no room name", kDevelopmentToken, without("roomName"), 456},
      {"no user id", kDevelopmentToken, without("userId"), 456},
      {"no participants", kDevelopmentToken, without("participants"), 456},
      {"no publisher participant", kDevelopmentToken, noPublisher, 456},
      {"unknown qrtc kind", kDevelopmentToken, unknownKind, 457},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect(c.token, 7);
    ASSERT_TRUE(client);
    auto reply = ask(*client, c.message);
    ASSERT_TRUE(reply);
    EXPECT_EQ(str((*reply)["janus"]), "error");
    EXPECT_EQ(integer(at(*reply, {"error", "code"})), c.code);
    // All cases share one server, so a session left by any refused join would show here and in
    // every later round. An open WebSocket alone does not count as a session.
    EXPECT_EQ(server_.sessionCount(), 0u);
  }
}

// With media the server writes the client's descriptions from the join's facts; facts that do
// not make one are refused and leave no session behind.
TEST_F(DataChannelSideTest, ClientFactsThatMakeNoDescriptionAreRefusedWithMedia) {
  start(MediaMode::Engine);
  // Edits the facts of one participant, 0 for the publisher and 1 for the subscriber, in a fresh
  // copy of a valid join.
  auto edited = [](const std::function<void(Json::Value&)>& edit, int participant = 0) {
    Json::Value m = joinMessage(7, 1, "join-x");
    edit(m["body"]["participants"][participant]["sdpInfo"]);
    return m;
  };
  // Session descriptions are made of lines, so a fingerprint with a line break would end its line
  // and begin another, here "a=x". The two subscriber cases show that the second connection's
  // facts are checked as well as the first's.
  struct Case {
    const char* name;
    Json::Value message;
  } cases[] = {
      {"blank in the ICE password",
       edited([](Json::Value& i) { i["clientIcePwd"] = "pass word0123456789abcd"; })},
      {"line break in the fingerprint",
       edited([](Json::Value& i) { i["clientDtlsFingerprint"] = "AB\r\na=x"; })},
      {"no ICE user fragment", edited([](Json::Value& i) { i.removeMember("clientIceUfrag"); })},
      {"audio stream without SSRC",
       edited([](Json::Value& i) { i["streams"][0].removeMember("ssrc"); })},
      {"unknown stream type", edited([](Json::Value& i) { i["streams"][0]["type"] = "screen"; })},
      {"no streams", edited([](Json::Value& i) { i.removeMember("streams"); })},
      {"subscriber without ICE password",
       edited([](Json::Value& i) { i.removeMember("clientIcePwd"); }, 1)},
      {"subscriber video stream without SSRC",
       edited([](Json::Value& i) { i["streams"][1].removeMember("ssrc"); }, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect(kDevelopmentToken, 7);
    ASSERT_TRUE(client);
    auto reply = ask(*client, c.message);
    ASSERT_TRUE(reply);
    EXPECT_EQ(str((*reply)["janus"]), "error");
    EXPECT_EQ(integer(at(*reply, {"error", "code"})), 437);
    EXPECT_EQ(server_.sessionCount(), 0u);
  }
}

// A user already in the room, whichever way it joined, is refused the second time; a user in
// default mode hears of the data-channel user's arrival, which itself hears nothing over the
// WebSocket.
TEST_F(DataChannelSideTest, JoinMeetsTheRoomsUsersAsTheDefaultLogInDoes) {
  start(MediaMode::FixedSdp);
  auto plain = connect(kDevelopmentToken, 1);
  ASSERT_TRUE(plain);
  Json::Value setup = test::publisherSetup("app", "room", 1, "user1");
  // User 1 has to be in the room before user 7 joins, or there would be nobody to hear of the
  // arrival.
  ASSERT_TRUE(ask(*plain, setup));

  auto channel = connect(kDevelopmentToken, 7);
  ASSERT_TRUE(channel);
  ASSERT_TRUE(ask(*channel, joinMessage(7, 1, "join-1")));
  auto joined = plain->waitFor([](const Json::Value& m) {
    return str(m["janus"]) == "sessionevent" && integer(at(m, {"userevent", "joined"})) == 7;
  });
  EXPECT_TRUE(joined);

  auto again = connect(kDevelopmentToken, 7);
  ASSERT_TRUE(again);
  auto refused = ask(*again, joinMessage(7, 1, "join-2"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(integer(at(*refused, {"error", "code"})), 436);
  // Asks on the connection that was just refused, which shows that it stays usable and that the
  // default log-in meets the same rule: both ways give 436.
  auto sameAsPlain = ask(*again, test::publisherSetup("app", "room", 7, "user7"));
  ASSERT_TRUE(sameAsPlain);
  EXPECT_EQ(integer(at(*sameAsPlain, {"error", "code"})), 436);

  // This is the first connection of user 7, as the second never got into the room.
  auto conn = server_.connectionOfUser("room", 7);
  ASSERT_TRUE(conn);
  for (const auto& m : server_.sentMessages(*conn))
    EXPECT_NE(str(m["janus"]), "sessionevent") << platform::jsonCompact(m).value_or("");
}

// The join announces the user's streams, so that users in default mode can subscribe to them:
// one already there hears of a new publisher, one arriving later finds it among the publishers.
TEST_F(DataChannelSideTest, JoinedUsersStreamsAreOfferedToTheOthersAsAPublishersAre) {
  // Reduces a publisher to entries such as "audio:0", in the order the server lists them, so that
  // a changed order fails the comparison too.
  auto midsOf = [](const Json::Value& publisher) {
    std::vector<std::string> mids;
    for (const auto& stream : publisher["streams"])
      mids.push_back(str(stream["type"]) + ":" + str(stream["mid"]));
    return mids;
  };
  // joinMessage sets only audio "0" and video "1"; the data stream is announced as well, under the
  // next mid, "2".
  const std::vector<std::string> announced = {"audio:0", "video:1", "data:2"};
  start(MediaMode::FixedSdp);
  auto before = connect(kDevelopmentToken, 1);
  ASSERT_TRUE(before);
  ASSERT_TRUE(ask(*before, test::publisherSetup("app", "room", 1, "user1")));

  auto channel = connect(kDevelopmentToken, 7);
  ASSERT_TRUE(channel);
  ASSERT_TRUE(ask(*channel, joinMessage(7, 1, "join-1")));
  // The user already present gets the streams as an event of their own, not as a reply, so it is
  // found by its content and not by a transaction.
  auto event = before->waitFor([](const Json::Value& m) {
    return str(at(m, {"data", "videoroom"})) == "publisherevent";
  });
  ASSERT_TRUE(event);
  const Json::Value& publishers = at(*event, {"data", "publishers"});
  ASSERT_EQ(publishers.size(), 1u);
  EXPECT_EQ(integer(publishers[0]["id"]), 7);
  EXPECT_EQ(midsOf(publishers[0]), announced);

  auto after = connect(kDevelopmentToken, 2);
  ASSERT_TRUE(after);
  auto setuped = ask(*after, test::publisherSetup("app", "room", 2, "user2"));
  ASSERT_TRUE(setuped);
  // The late user finds the publishers in the reply to its own setup. User 1 is in the room too,
  // yet the list holds user 7 alone.
  const Json::Value& present = at(*setuped, {"data", "publishers"});
  ASSERT_EQ(present.size(), 1u);
  EXPECT_EQ(integer(present[0]["id"]), 7);
  EXPECT_EQ(midsOf(present[0]), announced);
}

// A client's connections on the facts alone: each offers, the join announces both sides, the
// client writes the server's descriptions from the reply as the data-channel session does, and
// both connections reach the server's endpoints, which receive what the client's signalling
// channels send.
TEST_F(DataChannelSideTest, ConnectionsWithTheAnnouncedFactsConnectToTheServer) {
  struct Case {
    const char* name;
    int64_t keyExchange;
  } cases[] = {{"dtls", 1}, {"sdes", 2}, {"none", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(MediaMode::Engine);
    std::string error;
    auto client = test::ScriptedChannelClient::join({port_, 7, "room", c.keyExchange}, &error);
    ASSERT_TRUE(client) << error;
    // False stands for the publisher connection and true for the subscriber one, here and in the
    // counts below. An empty object is no request the server would serve, but it is enough to show
    // that a text arrived.
    for (bool subscriber : {false, true})
      client->sendText(subscriber, "QRTC_CLIENT_SIGNAL", "{}\n");
    // Arrival is asynchronous, so the count is waited for, and each connection is counted
    // separately: one that never connected cannot hide behind the other.
    EXPECT_TRUE(
        server_.waitFor([&] { return server_.dataMessagesReceived("room", 7, false) >= 1; }));
    EXPECT_TRUE(
        server_.waitFor([&] { return server_.dataMessagesReceived("room", 7, true) >= 1; }));
    // The client leaves before its server is stopped, and the next round joins as user 7 on a
    // newly started one.
    client->close();
    server_.stop();
  }
}

}  // namespace
}  // namespace roomserver
