#include <gtest/gtest.h>

#include "platform/foundation/json.h"
#include "signal/rtc_qrtc_join.h"
#include "tests/support/room_test_client.h"
#include "tools/roomserver/room_server.h"

namespace roomserver {
namespace {

using test::at;
using test::TestClient;

std::string str(const Json::Value& v) { return platform::jsonAsString(v).value_or(""); }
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
  RtcSdpIceResult ice{"Cu1f", "clientpassword0123456789", "AB:CD:EF", "sha-256"};
  streams.publisher.ice = ice;
  streams.publisher.audio = RtcSdpMediaResult{111, "0", "1111"};
  streams.publisher.video = RtcSdpMediaResult{96, "1", "2222"};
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
  void start(MediaMode media) {
    RoomServerOptions options;
    options.keepRecords = true;
    options.media = media;
    auto port = server_.start(options);
    ASSERT_TRUE(port);
    port_ = *port;
  }
  void TearDown() override { server_.stop(); }

  std::unique_ptr<TestClient> connect(const std::string& token, int64_t userId) {
    TestClient::Options o;
    o.port = port_;
    o.target = test::queryTarget(token, userId) + "&enablePruneSignal=true";
    std::string error;
    auto client = TestClient::connect(o, &error);
    EXPECT_TRUE(client) << error;
    return client;
  }

  std::optional<Json::Value> ask(TestClient& client, const Json::Value& message) {
    client.send(message);
    return client.waitForReply(str(message["transaction"]));
  }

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
    EXPECT_NE(joined->publisher->handleId, joined->subscriber->handleId);
    EXPECT_NE(joined->publisher->params.iceUfrag, joined->subscriber->params.iceUfrag);
    EXPECT_EQ(joined->publisher->params.dtlsRole, c.keyExchange == 1 ? "active" : "");
    EXPECT_EQ(joined->subscriber->params.dtlsRole, "actpass");
    EXPECT_EQ(joined->mediaServerIp, "127.0.0.1");
    EXPECT_EQ(c.keyExchange == 3, joined->publisher->params.fingerprint.empty());
    EXPECT_EQ(server_.sessionCount(), 1u);
    EXPECT_EQ(server_.roomUsers("room"), std::vector<int64_t>{7});
    server_.stop();
  }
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
  EXPECT_FALSE(joined->subscriberHandle);
}

TEST_F(DataChannelSideTest, JoinsThatCannotBeServedAreRefusedAndNothingIsCreated) {
  start(MediaMode::FixedSdp);
  auto without = [](const char* key) {
    Json::Value m = joinMessage(7, 1, "join-x");
    m["body"].removeMember(key);
    return m;
  };
  Json::Value noPublisher = joinMessage(7, 1, "join-x");
  noPublisher["body"]["participants"].removeIndex(0, nullptr);
  Json::Value unknownKind = joinMessage(7, 1, "join-x");
  unknownKind["qrtc"] = "qrtc_leave";
  struct Case {
    const char* name;
    std::string token;
    Json::Value message;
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
  auto sameAsPlain = ask(*again, test::publisherSetup("app", "room", 7, "user7"));
  ASSERT_TRUE(sameAsPlain);
  EXPECT_EQ(integer(at(*sameAsPlain, {"error", "code"})), 436);

  auto conn = server_.connectionOfUser("room", 7);
  ASSERT_TRUE(conn);
  for (const auto& m : server_.sentMessages(*conn))
    EXPECT_NE(str(m["janus"]), "sessionevent") << platform::jsonCompact(m).value_or("");
}

}  // namespace
}  // namespace roomserver
