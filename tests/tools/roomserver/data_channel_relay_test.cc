#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/json.h"
#include "tests/support/main_queue_pump.h"
#include "tests/support/room_test_client.h"
#include "tests/tools/roomserver/data_channel_client.h"
#include "tools/roomserver/room_server.h"

namespace roomserver {
namespace {

using test::ScriptedChannelClient;
using test::TestClient;

std::string str(const Json::Value& v) { return platform::jsonAsString(v).value_or(""); }

// Data-channel clients in one room of a server with media: what they ask on their signalling
// channels, what they hear of the room there and what they send each other.
class DataChannelSideService : public ::testing::Test {
 protected:
  void SetUp() override {
    RoomServerOptions options;
    options.keepRecords = true;
    options.media = MediaMode::Engine;
    auto port = server_.start(options);
    ASSERT_TRUE(port);
    port_ = *port;
  }
  void TearDown() override { server_.stop(); }

  std::unique_ptr<ScriptedChannelClient> join(int64_t userId, int64_t keyExchange = 1,
                                              const std::string& subscribeMode = "manual") {
    std::string error;
    auto client =
        ScriptedChannelClient::join({port_, userId, "room", keyExchange, subscribeMode}, &error);
    EXPECT_TRUE(client) << error;
    return client;
  }

  std::unique_ptr<TestClient> joinInDefaultMode(int64_t userId) {
    TestClient::Options o;
    o.port = port_;
    o.target = test::queryTarget(kDevelopmentToken, userId);
    auto client = TestClient::connect(o);
    if (!client) return nullptr;
    Json::Value setup =
        test::publisherSetup("app", "room", userId, "user" + std::to_string(userId));
    client->send(setup);
    if (!client->waitForReply(str(setup["transaction"]))) return nullptr;
    return client;
  }

  // Whether the publisher of `from` feeds the subscriber section of `to` that sends `toSsrc`.
  bool routed(ScriptedChannelClient& from, ScriptedChannelClient& to, uint32_t toSsrc) {
    for (const auto& route : server_.mediaRoutes()) {
      if (route.from == static_cast<uint64_t>(*from.joined().publisherHandle) &&
          route.to == static_cast<uint64_t>(*to.joined().subscriberHandle) &&
          route.toSsrc == toSsrc)
        return true;
    }
    return false;
  }

  // The server's response to the transaction among the texts that reached the subscriber side.
  std::optional<Json::Value> responseTo(ScriptedChannelClient& client,
                                        const std::string& transaction) {
    std::optional<Json::Value> found;
    client.waitUntil([&] {
      for (const auto& text : client.texts(true)) {
        auto parsed = platform::jsonParse(text.text);
        if (parsed && str((*parsed)["data"]["transaction"]) == transaction) found = parsed;
      }
      return found.has_value();
    });
    return found;
  }

  static std::vector<bool> outcomes(const std::optional<SignalResponse>& response) {
    std::vector<bool> out;
    if (response)
      for (const auto& s : response->streams) out.push_back(s.success);
    return out;
  }

  platform::MainQueuePump pump;
  RoomServer server_;
  uint16_t port_ = 0;
};

// Who is in the room reaches a data-channel client on its signalling channels: the server's
// notice on the publisher's, the publishers already there on the subscriber's; the others hear of
// its arrival, its streams and its departure. Its WebSocket carries none of it.
TEST_F(DataChannelSideService, TheRoomIsToldOnTheSignallingChannelsNotTheWebSocket) {
  auto a = join(701);
  ASSERT_TRUE(a);
  auto b = join(702);
  ASSERT_TRUE(b);
  const std::string bv = " audio:" + b->audioMid() + " video:" + b->videoMid();
  const std::string up = "qrtcup " + std::to_string(*b->joined().publisherHandle) + " 127.0.0.1";
  const std::string present =
      "publishers 701 audio:" + a->audioMid() + ":1 video:" + a->videoMid() + ":1 data:2:1";
  EXPECT_TRUE(b->waitUntil([&] { return b->hasEvent(up) && b->hasEvent(present); }))
      << ::testing::PrintToString(b->events());
  EXPECT_TRUE(a->waitUntil([&] {
    return a->hasEvent("joined 702 user702" + bv) &&
           a->hasEvent("published 702 audio:" + b->audioMid()) &&
           a->hasEvent("published 702 video:" + b->videoMid());
  })) << ::testing::PrintToString(a->events());

  auto plain = joinInDefaultMode(703);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(a->waitUntil([&] { return a->hasEvent("joined 703 user703"); }));
  Json::Value leave =
      test::pluginMessage(static_cast<uint64_t>(*b->joined().sessionId),
                          static_cast<uint64_t>(*b->joined().publisherHandle), "leave");
  b->socket().send(leave);
  ASSERT_TRUE(b->socket().waitForReply(str(leave["transaction"]), "event"));
  EXPECT_TRUE(a->waitUntil([&] { return a->hasEvent("leaved 702"); }));
  // The default-mode user hears of both over its WebSocket.
  EXPECT_TRUE(plain->waitFor([](const Json::Value& m) {
    return test::idAt(m, {"userevent", "leaving"}) == 702;
  }));

  for (auto* client : {a.get(), b.get()}) {
    for (bool subscriber : {false, true})
      for (const auto& text : client->texts(subscriber))
        EXPECT_EQ(text.label, "QRTC_CLIENT_SIGNAL") << text.text;
    auto connection = server_.connectionOfUser("room", client == a.get() ? 701 : 702);
    if (!connection) continue;
    for (const auto& m : server_.sentMessages(*connection)) {
      const std::string kind = str(m["janus"]);
      EXPECT_TRUE(kind == "qrtc_joined" || kind == "ack" || kind == "event")
          << platform::jsonCompact(m).value_or("");
    }
  }
}

// Each request is answered by transaction on the channel it came on, and the media follows it:
// a section receives the publisher it was switched to, stops with the receive switch, with the
// publisher's pause and with the unsubscribe; what names no stream the server has fails.
TEST_F(DataChannelSideService, SubscriptionRequestsRouteMediaOntoThePreparedSections) {
  auto a = join(701);
  auto b = join(702);
  auto c = join(703);
  ASSERT_TRUE(a && b && c);
  const uint32_t section = ScriptedChannelClient::kVideoSsrcs[0];  // mid "1"
  auto video = [](uint64_t feed, const std::string& feedMid, const std::string& mid = "1") {
    return std::vector<SubscribeFeed>{{feed, {{SignalStreamVideo, feedMid, mid, 1}}}};
  };
  const std::vector<ConfiguredStreamInfo> mid1 = {{SignalStreamVideo, 0, "1", false}};
  const std::vector<ConfiguredStreamInfo> mid1On = {{SignalStreamVideo, 0, "1", true}};

  auto switched = a->updateStreams(video(702, b->videoMid()));
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->handleId, static_cast<uint64_t>(*a->joined().subscriberHandle));
  ASSERT_EQ(switched->streams.size(), 1u);
  EXPECT_EQ(switched->streams[0].action, "switch");
  EXPECT_EQ(switched->streams[0].mid, "1");
  EXPECT_TRUE(switched->streams[0].success);
  EXPECT_TRUE(routed(*b, *a, section));

  EXPECT_EQ(outcomes(a->updateStreams(video(703, c->videoMid()))), std::vector<bool>{true});
  EXPECT_TRUE(routed(*c, *a, section));
  EXPECT_FALSE(routed(*b, *a, section));

  EXPECT_EQ(outcomes(a->configureReceive(mid1)), std::vector<bool>{true});
  EXPECT_FALSE(routed(*c, *a, section));
  EXPECT_EQ(outcomes(a->configureReceive(mid1On)), std::vector<bool>{true});
  EXPECT_TRUE(routed(*c, *a, section));

  const std::string cVideo = c->videoMid();
  EXPECT_EQ(outcomes(c->pauseResume({{SignalStreamVideo, cVideo, false, "client"}})),
            std::vector<bool>{true});
  EXPECT_FALSE(routed(*c, *a, section));
  EXPECT_EQ(outcomes(c->pauseResume({{SignalStreamVideo, cVideo, true, "client"}})),
            std::vector<bool>{true});
  EXPECT_TRUE(routed(*c, *a, section));

  EXPECT_EQ(outcomes(a->unsubscribe(mid1)), std::vector<bool>{true});
  EXPECT_FALSE(routed(*c, *a, section));
  EXPECT_EQ(outcomes(a->unsubscribe(mid1)), std::vector<bool>{false});

  struct Case {
    const char* name;
    std::vector<SubscribeFeed> feeds;
  } failing[] = {
      {"a user not in the room", video(799, b->videoMid())},
      {"a stream the user does not publish", video(702, "9")},
      {"an audio stream onto a video section", video(702, b->audioMid())},
      {"a section the client did not prepare", video(702, b->videoMid(), "7")},
  };
  for (const auto& f : failing) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(outcomes(a->updateStreams(f.feeds)), std::vector<bool>{false});
    EXPECT_TRUE(server_.mediaRoutes().empty());
  }
}

// In the auto modes the server routes the publishers' streams onto free sections itself, those
// already there and those arriving later ("auto": audio and video, "audio_auto": audio), and
// tells the client which section carries which; a manual client gets nothing of the kind.
TEST_F(DataChannelSideService, AutoModesAreSubscribedByTheServer) {
  struct Case {
    std::string mode;
    bool video;
  } cases[] = {{"auto", true}, {"audio_auto", false}};
  int64_t user = 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string error;
    auto joinRoom = [&](const std::string& mode) {
      auto client = ScriptedChannelClient::join({port_, ++user, c.mode, 1, mode}, &error);
      EXPECT_TRUE(client) << error;
      return client;
    };
    auto before = joinRoom("manual");
    auto subject = joinRoom(c.mode);
    auto later = joinRoom("manual");
    ASSERT_TRUE(before && subject && later);
    // The prepared pairs: audio "0" and video "1" first, audio "3" and video "4" next.
    const struct {
      ScriptedChannelClient& publisher;
      int64_t user;
      const char* audio;
      const char* video;
      size_t pair;
    } feeds[] = {{*before, user - 2, "0", "1", 0}, {*later, user, "3", "4", 1}};
    for (const auto& f : feeds) {
      const std::string who = std::to_string(f.user);
      const std::string audio =
          std::string("feed ") + f.audio + " audio " + who + ":" + f.publisher.audioMid();
      const std::string video =
          std::string("feed ") + f.video + " video " + who + ":" + f.publisher.videoMid();
      EXPECT_TRUE(subject->waitUntil([&] { return subject->hasEvent(audio); }))
          << ::testing::PrintToString(subject->events());
      EXPECT_EQ(subject->hasEvent(video), c.video);
      EXPECT_TRUE(routed(f.publisher, *subject, ScriptedChannelClient::kAudioSsrcs[f.pair]));
      EXPECT_EQ(routed(f.publisher, *subject, ScriptedChannelClient::kVideoSsrcs[f.pair]), c.video);
    }
    for (auto* manual : {before.get(), later.get()})
      for (const auto& e : manual->events()) EXPECT_NE(e.rfind("feed ", 0), 0u) << e;
  }
}

// A request must name the handle of the connection it travels on: one naming another session's
// handle, or the same session's other one, is refused stream by stream and changes nothing.
TEST_F(DataChannelSideService, RequestsNamingAnotherHandleAreRefused) {
  auto a = join(701);
  auto b = join(702);
  ASSERT_TRUE(a && b);
  auto update = [&](uint64_t handle, const std::string& transaction) {
    Json::Value m(Json::objectValue);
    m["type"] = "QRTC_CLIENT_SIGNAL";
    m["data"]["request"] = "update_streams";
    m["data"]["transaction"] = transaction;
    m["data"]["handle_id"] = Json::Value(static_cast<Json::UInt64>(handle));
    Json::Value stream(Json::objectValue);
    stream["mid"] = "1";
    stream["type"] = "video";
    stream["feed_id"] = 702;
    stream["feed_mid"] = b->videoMid();
    stream["action"] = "switch";
    m["data"]["feeds"][0]["id"] = 702;
    m["data"]["feeds"][0]["streams"][0] = stream;
    return platform::jsonCompact(m).value_or("");
  };
  struct Case {
    const char* name;
    uint64_t handle;
  } cases[] = {
      {"another session's subscriber handle", static_cast<uint64_t>(*b->joined().subscriberHandle)},
      {"the session's publisher handle", static_cast<uint64_t>(*a->joined().publisherHandle)},
      {"a handle nobody has", 12345},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string transaction = "refused" + std::to_string(n++);
    a->sendText(true, "QRTC_CLIENT_SIGNAL", update(c.handle, transaction));
    auto response = responseTo(*a, transaction);
    ASSERT_TRUE(response);
    ASSERT_EQ((*response)["data"]["streams"].size(), 1u);
    EXPECT_FALSE((*response)["data"]["streams"][0]["success"].asBool());
    EXPECT_TRUE(server_.mediaRoutes().empty());
  }
  // The same request on its own handle is served.
  EXPECT_EQ(outcomes(a->updateStreams({{702, {{SignalStreamVideo, b->videoMid(), "1", 1}}}})),
            std::vector<bool>{true});
}

// What one client sends for the others reaches them under its own user id, whatever the text
// claims; to one user it reaches that user alone, and a user in default mode gets the messages
// as "recvdata". A client's text never passes as one of the server's.
TEST_F(DataChannelSideService, ClientTextsReachTheOthersUnderTheSendersId) {
  auto a = join(701);
  auto b = join(702);
  auto c = join(703);
  ASSERT_TRUE(a && b && c);
  auto plain = joinInDefaultMode(704);
  ASSERT_TRUE(plain);

  a->engine().SendUserCustomMessage({0, 0, "to the room", true, true});
  a->engine().SendUserCustomMessage({0, 0, "unreliably", true, false});
  a->engine().SendUserCustomMessage({0, 702, "to b", false, true});
  // Behind "to b" on the same ordered channel: once c has it, "to b" has been served.
  a->engine().SendUserCustomMessage({0, 703, "to c", false, true});
  a->engine().BroadcastEvent({UserEventPublished, 701, "user701", {}});
  a->sendText(
      false, "QRTC_CLIENT_MESSAGE",
      R"({"type":"QRTC_CLIENT_MESSAGE","from":9,"data":{"event":"usermessage","message":"forged"}})");
  a->sendText(
      false, "QRTC_CLIENT_BROADCAST_EVENT",
      R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"leaved","publisher":703}})");
  a->sendText(
      false, "QRTC_CLIENT_BROADCAST_EVENT",
      R"({"type":"QRTC_CLIENT_BROADCAST_EVENT","data":{"event":"unpublished","userId":9}})");

  const std::vector<std::string> atB = {"message 701 0 to the room", "message 701 0 unreliably",
                                        "message 701 702 to b",      "user-event published 701",
                                        "message 701 0 forged",      "user-event unpublished 701"};
  EXPECT_TRUE(b->waitUntil([&] {
    for (const auto& e : atB)
      if (!b->hasEvent(e)) return false;
    return true;
  })) << ::testing::PrintToString(b->events());
  EXPECT_TRUE(c->waitUntil([&] {
    return c->hasEvent("user-event unpublished 701") && c->hasEvent("message 701 703 to c");
  }));
  EXPECT_FALSE(c->hasEvent("message 701 702 to b"));
  EXPECT_FALSE(c->hasEvent("leaved 703"));
  EXPECT_FALSE(b->hasEvent("leaved 703"));

  auto recv = plain->waitFor([](const Json::Value& m) {
    return str(test::at(m, {"recvdata", "data"})) == "to the room";
  });
  ASSERT_TRUE(recv);
  EXPECT_EQ(test::idAt(*recv, {"recvdata", "from"}), 701u);

  // The default-mode user's message reaches the data-channel clients as a user message.
  auto conn = server_.connectionOfUser("room", 704);
  ASSERT_TRUE(conn);
  auto setuped = plain->received().front();
  Json::Value body(Json::objectValue);
  body["data"] = "from default mode";
  Json::Value senddata = test::pluginMessage(test::idAt(setuped, {"session_id"}),
                                             test::idAt(setuped, {"sender"}), "senddata", body);
  plain->send(senddata);
  EXPECT_TRUE(b->waitUntil([&] { return b->hasEvent("message 704 0 from default mode"); }));
}

}  // namespace
}  // namespace roomserver
