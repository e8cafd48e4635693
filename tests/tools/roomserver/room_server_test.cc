/*
 * Runs a room server inside the test process and drives it through client connections, checking
 * both what the clients receive and what the server reports about itself. The fixture starts a
 * server for each test, and logging a user in yields the session, handle and room ids that later
 * requests must carry. Replies are matched to requests by transaction, while notices caused by
 * other users are awaited with predicates. Tests that need other options change them and start the
 * server again before they log in the users they check, because ids and port belong to one run of
 * the server.
 */
#include "tools/roomserver/room_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

#include "platform/foundation/json.h"
#include "tests/support/log_capture.h"
#include "tests/support/room_test_client.h"
#include "tools/roomserver/room_core.h"

namespace roomserver {
namespace {

using namespace std::chrono_literals;
using test::at;
using test::idAt;
using test::TestClient;

// Where the helper yields no value the result is "", so an absent field shows up as a failed
// comparison. A check against "" itself also accepts an absent field.
std::string str(const Json::Value& v) { return platform::jsonAsString(v).value_or(""); }
// No id or code compared through this function is expected to be -1, so a missing number cannot
// match by accident.
int64_t integer(const Json::Value& v) { return platform::jsonAsInt64(v).value_or(-1); }

bool isKind(const Json::Value& m, const char* kind) {
  return platform::jsonString(m, "janus") == kind;
}

// A session notice whose "data" has the given "videoroom" value.
auto videoroom(const char* kind) {
  // The predicate keeps the pointer and not the text, so the argument has to outlive it. Callers
  // here pass string literals, which do.
  return [kind](const Json::Value& m) {
    return isKind(m, "sessionevent") && str(at(m, {"data", "videoroom"})) == kind;
  };
}
auto userEvent(const char* key) {
  return [key](const Json::Value& m) {
    // A key whose value is null counts as absent here, unlike in topLevel, where the presence of
    // the key is enough.
    return isKind(m, "sessionevent") && !at(m, {"userevent", key}).isNull();
  };
}
auto topLevel(const char* key) {
  // isKind goes first because isMember may be called only on an object or null, and a message that
  // has a "janus" value is an object.
  return [key](const Json::Value& m) { return isKind(m, "sessionevent") && m.isMember(key); };
}

// One user's connection with the ids its requests must name. A null client means the connection
// failed, and session, handle and room stay 0 when no log-in reply came. subscriberHandle is 0
// until subscriberLogin has run.
struct Member {
  std::unique_ptr<TestClient> client;
  int64_t userId = 0;
  uint64_t session = 0;
  uint64_t handle = 0;
  uint64_t room = 0;
  uint64_t subscriberHandle = 0;

  // Sends a plug-in request on the publisher (or given) handle and returns the event.
  Json::Value request(const std::string& name, Json::Value body = Json::Value(Json::objectValue),
                      uint64_t onHandle = 0, Json::Value jsep = Json::Value()) {
    // Zero selects the publisher handle, so a request that really names no handle cannot be made
    // here. The refusal test builds that one with pluginMessage directly.
    Json::Value m = test::pluginMessage(session, onHandle ? onHandle : handle, name, body);
    // Without an SDP the message has no "jsep" key at all, rather than one that holds null.
    if (!jsep.isNull()) m["jsep"] = jsep;
    client->send(m);
    // Asking for the kind "event" passes over an ack that carries the same transaction. If no
    // event comes the result is null, and the lookups then fall back to "" or -1, so the caller's
    // expectations fail instead of the test crashing.
    return client->waitForReply(str(m["transaction"]), "event").value_or(Json::Value());
  }
  Json::Value data(const Json::Value& event) { return at(event, {"plugindata", "data"}); }
};

class RoomServerTest : public ::testing::Test {
 protected:
  void SetUp() override { startServer(); }

  // Also called by tests that have changed options_. Stopping first lets the same RoomServer
  // object be started again, and port_ is refreshed because the new run may listen elsewhere. A
  // failed ASSERT returns from this function alone, so a test body that calls it carries on.
  void startServer() {
    server_.stop();
    auto port = server_.start(options_);
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }

  std::unique_ptr<TestClient> connect(const std::string& target) {
    TestClient::Options o;
    o.port = port_;
    o.target = target;
    o.tls = tls_;
    std::string error;
    auto client = TestClient::connect(o, &error);
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded and a
    // null client is handed back. Callers that go on to use the client check it first.
    EXPECT_TRUE(client) << error;
    return client;
  }

  // Connects with the development token, sends the publisher log-in and copies the ids out of the
  // "setuped" reply. The display name is "user" followed by the id, for example "user2", which
  // other tests look for in notices. On failure the partly filled Member is still returned.
  Member join(int64_t userId, const std::string& room = "room", bool partialSdp = true) {
    Member m;
    m.userId = userId;
    m.client = connect(test::queryTarget(kDevelopmentToken, userId));
    if (!m.client) return m;
    Json::Value setup =
        test::publisherSetup("app", room, userId, "user" + std::to_string(userId), partialSdp);
    m.client->send(setup);
    auto reply = m.client->waitForReply(str(setup["transaction"]), "setuped");
    EXPECT_TRUE(reply) << "no setuped for " << userId;
    if (!reply) return m;
    m.session = idAt(*reply, {"data", "session_id"});
    m.handle = idAt(*reply, {"data", "handle_id"});
    // Callers choose a room by name, but requests such as "disbandroom" and the subscriber log-in
    // name it by this number from the server.
    m.room = idAt(*reply, {"data", "room"});
    return m;
  }

  // Publishes streams of the given types; returns the answer event.
  Json::Value publish(Member& m, const std::vector<std::string>& types) {
    Json::Value body(Json::objectValue);
    body["display"] = "user" + std::to_string(m.userId);
    // The position in the list becomes the mid, so {"audio", "video"} describes mid 0 as audio and
    // mid 1 as video. The same list goes to offerSdp, which keeps the descriptions in step with
    // the sections of the offer.
    for (size_t i = 0; i < types.size(); ++i) {
      Json::Value s(Json::objectValue);
      s["mid"] = std::to_string(i);
      s["description"] = types[i];
      body["streams"].append(s);
    }
    Json::Value jsep(Json::objectValue);
    jsep["type"] = "offer";
    jsep["sdp"] = test::offerSdp(types);
    return m.request("configure", body, 0, jsep);
  }

  Json::Value feed(int64_t id, std::vector<std::string> mids = {}) {
    Json::Value f(Json::objectValue);
    f["id"] = static_cast<Json::Int64>(id);
    // The array is created even when it stays empty. An empty list of mids asks for the
    // publisher's whole set of streams: feed(3) later brings both the audio and the data of user
    // 3.
    f["mids"] = Json::Value(Json::arrayValue);
    for (const auto& mid : mids) f["mids"].append(mid);
    return f;
  }

  static Json::Value feeds(std::initializer_list<Json::Value> list) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    Json::Value array(Json::arrayValue);
    for (const auto& f : list) array.append(f);
    return array;
  }

  Json::Value subscriberLogin(Member& m, Json::Value feeds) {
    Json::Value setup = test::subscriberSetup("app", static_cast<int64_t>(m.room), m.userId,
                                              kDevelopmentToken, feeds);
    // The log-in goes over the connection the member already has, because the server refuses a
    // subscriber log-in for a user who is not that connection's own.
    m.client->send(setup);
    // No kind is asked for, so a refusal is returned just like a success and the caller has to
    // look at the kind.
    auto reply = m.client->waitForReply(str(setup["transaction"]));
    EXPECT_TRUE(reply);
    if (!reply) return Json::Value();
    m.subscriberHandle = idAt(*reply, {"data", "handle_id"});
    return *reply;
  }

  // Many tests read back requests and sent messages from the server, which keeps neither under its
  // default options.
  static RoomServerOptions recording() {
    RoomServerOptions o;
    o.keepRecords = true;
    return o;
  }

  // Changes take effect at the next startServer, since the options are handed over when the server
  // starts.
  RoomServerOptions options_ = recording();
  RoomServer server_;
  uint16_t port_ = 0;
  bool tls_ = false;
};

TEST_F(RoomServerTest, LogInWithTheConfiguredTokenCreatesSessionHandleAndRoom) {
  Member a = join(1);
  ASSERT_TRUE(a.client);
  EXPECT_NE(a.session, 0u);
  EXPECT_NE(a.handle, 0u);
  EXPECT_NE(a.room, 0u);
  EXPECT_EQ(server_.sessionCount(), 1u);
  EXPECT_EQ(server_.roomUsers("room"), std::vector<int64_t>{1});
  // With one client connected, connection 0 is that client, and the first message sent to it is
  // the log-in reply.
  auto setuped = server_.sentMessages(server_.connections().at(0)).at(0);
  EXPECT_EQ(str(at(setuped, {"data", "ptype"})), "publisher");
  EXPECT_TRUE(at(setuped, {"data", "publishers"}).isArray());
}

TEST_F(RoomServerTest, LogInWithAWrongOrMissingTokenIsRefused) {
  // The near misses would catch a comparison that stops at the end of the shorter string, or one
  // that lets an empty or absent token through.
  struct Case {
    const char* name;
    std::string target;
  } cases[] = {
      {"wrong token", test::queryTarget("not-the-token", 1)},
      {"empty token", test::queryTarget("", 1)},
      {"prefix of the token", test::queryTarget(std::string(kDevelopmentToken).substr(0, 5), 1)},
      {"no token", "/janus?appid=app&roomname=room&uid=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bad token does not prevent the upgrade. The connection opens, and the refusal comes as the
    // answer to the log-in message.
    auto client = connect(c.target);
    ASSERT_TRUE(client);
    Json::Value setup = test::publisherSetup("app", "room", 1, "one");
    client->send(setup);
    auto reply = client->waitForReply(str(setup["transaction"]));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(isKind(*reply, "error"));
    EXPECT_EQ(integer(at(*reply, {"error", "code"})), 403);
    EXPECT_EQ(server_.sessionCount(), 0u);
  }
  // The subscriber log-in checks the token in its body.
  Member a = join(2);
  // User 2 and the room are both right here, which leaves the token in the body as the reason for
  // the refusal.
  Json::Value setup = test::subscriberSetup("app", static_cast<int64_t>(a.room), 2, "bad",
                                            Json::Value(Json::arrayValue));
  a.client->send(setup);
  auto reply = a.client->waitForReply(str(setup["transaction"]));
  ASSERT_TRUE(reply);
  EXPECT_EQ(integer(at(*reply, {"error", "code"})), 403);
}

TEST_F(RoomServerTest, UpgradeWithoutTheSubProtocolIsRefused) {
  TestClient::Options o;
  o.port = port_;
  o.protocols = {"chat"};
  std::string error;
  EXPECT_FALSE(TestClient::connect(o, &error));
  EXPECT_NE(error.find("declined"), std::string::npos) << error;
  // The accepted name comes second on purpose: the server has to look through the whole list the
  // client offers, not just its first entry.
  o.protocols = {"chat", "janus-protocol"};
  EXPECT_TRUE(TestClient::connect(o, &error)) << error;
}

TEST_F(RoomServerTest, UsersSeeEachOthersJoinsPublishersAndLeaves) {
  Member a = join(1);
  Member b = join(2);
  ASSERT_TRUE(a.client && b.client);
  EXPECT_EQ(a.room, b.room);
  // A join has two sides: the user already in the room gets "joined", while the newcomer gets
  // "users", a list of those who were there before it and without itself.
  auto joined = a.client->waitFor(userEvent("joined"));
  ASSERT_TRUE(joined);
  EXPECT_EQ(integer(at(*joined, {"userevent", "joined"})), 2);
  EXPECT_EQ(str(at(*joined, {"userevent", "display"})), "user2");
  auto users = b.client->waitFor(userEvent("users"));
  ASSERT_TRUE(users);
  ASSERT_EQ(at(*users, {"userevent", "users"}).size(), 1u);
  EXPECT_EQ(integer(at(*users, {"userevent", "users"})[0]["id"]), 1);

  // A publishes: an ack, the answer with the offer's mids, the media path, and an announcement.
  Json::Value answer = publish(a, {"audio", "video"});
  EXPECT_EQ(str(at(answer, {"plugindata", "data", "configured"})), "ok");
  EXPECT_EQ(str(at(answer, {"jsep", "type"})), "answer");
  std::string sdp = str(at(answer, {"jsep", "sdp"}));
  EXPECT_NE(sdp.find("a=mid:0\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=mid:1\r\n"), std::string::npos);
  EXPECT_EQ(idAt(answer, {"sender"}), a.handle);
  // The ack was sent before the event that publish waited for. The client keeps the messages a
  // wait passes over, so the ack can still be found afterwards.
  EXPECT_TRUE(a.client->waitForKind("ack"));
  auto up = a.client->waitForKind("webrtcup");
  ASSERT_TRUE(up);
  EXPECT_EQ(idAt(*up, {"sender"}), a.handle);

  auto announced = b.client->waitFor(videoroom("publisherevent"));
  ASSERT_TRUE(announced);
  const Json::Value& publishers = at(*announced, {"data", "publishers"});
  ASSERT_EQ(publishers.size(), 1u);
  EXPECT_EQ(integer(publishers[0]["id"]), 1);
  ASSERT_EQ(publishers[0]["streams"].size(), 2u);
  EXPECT_EQ(str(publishers[0]["streams"][0]["type"]), "audio");
  EXPECT_EQ(str(publishers[0]["streams"][1]["mid"]), "1");
  EXPECT_EQ(str(publishers[0]["streams"][1]["description"]), "video");

  // A later user finds A among the publishers of its log-in reply.
  Member c = join(3);
  // join keeps nothing of the log-in reply but the ids, so the full reply is read back from the
  // server's records, where it is the first message to that connection. User 2 has not published
  // and is therefore missing from the list.
  auto cSetup = server_.sentMessages(*server_.connectionOfUser("room", 3)).at(0);
  ASSERT_EQ(at(cSetup, {"data", "publishers"}).size(), 1u);
  EXPECT_EQ(integer(at(cSetup, {"data", "publishers"})[0]["id"]), 1);

  // B, who never published, leaves: only its user departure is announced.
  Json::Value left = b.request("leave");
  EXPECT_EQ(str(at(left, {"plugindata", "data", "leaving"})), "ok");
  auto bLeft = a.client->waitFor(userEvent("leaving"));
  ASSERT_TRUE(bLeft);
  EXPECT_EQ(integer(at(*bLeft, {"userevent", "leaving"})), 2);
  // That nothing arrives can be checked only for a limited time. The publisher notice would come
  // before the user notice, which has already been received, so a short wait is enough.
  EXPECT_TRUE(a.client->noneWithin(videoroom("publisherevent"), 100ms));

  // A's connection goes away: the publisher leaves first, then the user.
  a.client.reset();
  auto pubLeft = c.client->waitFor(videoroom("publisherevent"));
  ASSERT_TRUE(pubLeft);
  EXPECT_EQ(integer(at(*pubLeft, {"data", "leaving", "id"})), 1);
  // User 3 was in the room when user 2 left as well, so a wait for just any "leaving" could pick
  // up that older notice. The predicate therefore names user 1.
  auto userLeft = c.client->waitFor([](const Json::Value& m) {
    return userEvent("leaving")(m) && integer(at(m, {"userevent", "leaving"})) == 1;
  });
  ASSERT_TRUE(userLeft);
  EXPECT_EQ(integer(at(*userLeft, {"userevent", "leaving"})), 1);
  // The list is polled rather than read once, so the check does not depend on whether it changes
  // before or after the notice is sent.
  EXPECT_TRUE(
      server_.waitFor([&] { return server_.roomUsers("room") == std::vector<int64_t>{3}; }));
}

TEST_F(RoomServerTest, UnpublishAndRepublishAreAnnounced) {
  Member a = join(1);
  Member b = join(2);
  publish(a, {"audio", "video"});
  // A wait removes the message it finds. Taking the first announcement here makes the later wait
  // for "publisherevent" see the unpublish and not this one.
  ASSERT_TRUE(b.client->waitFor(videoroom("publisherevent")));

  // Republishing other streams announces the difference.
  publish(a, {"audio", "video", "video"});
  auto changed = b.client->waitFor(videoroom("streamevent"));
  ASSERT_TRUE(changed);
  EXPECT_EQ(integer(at(*changed, {"data", "id"})), 1);
  // Mids 0 and 1 are the same as before, so the difference is mid 2 alone, and "removed" is left
  // out instead of being sent as an empty list.
  ASSERT_EQ(at(*changed, {"data", "added"}).size(), 1u);
  EXPECT_EQ(str(at(*changed, {"data", "added"})[0]["mid"]), "2");
  EXPECT_TRUE(at(*changed, {"data", "removed"}).isNull());

  Json::Value done = a.request("unpublish");
  EXPECT_EQ(str(at(done, {"plugindata", "data", "unpublished"})), "ok");
  auto unpublished = b.client->waitFor(videoroom("publisherevent"));
  ASSERT_TRUE(unpublished);
  EXPECT_EQ(integer(at(*unpublished, {"data", "unpublished", "id"})), 1);
  // With nothing published any more, a second unpublish is an error and not a silent success.
  Json::Value again = a.request("unpublish");
  EXPECT_EQ(integer(at(again, {"plugindata", "data", "error_code"})), 435);

  // Publishing after an unpublish is a new publisher for the others.
  publish(a, {"audio"});
  auto back = b.client->waitFor(videoroom("publisherevent"));
  ASSERT_TRUE(back);
  EXPECT_EQ(at(*back, {"data", "publishers"}).size(), 1u);
}

TEST_F(RoomServerTest, SubscribeGetsWholeThenPartialOffersAndStartIsAnswered) {
  Member a = join(1);
  Member b = join(2);
  Member c = join(3);
  publish(a, {"audio", "video"});
  publish(c, {"audio", "data"});

  // The subscriber log-in gets a whole offer for A's two streams.
  Json::Value setuped = subscriberLogin(b, feeds({feed(1, {"0", "1"})}));
  ASSERT_TRUE(isKind(setuped, "setuped"));
  EXPECT_EQ(str(at(setuped, {"data", "ptype"})), "subscriber");
  EXPECT_NE(b.subscriberHandle, 0u);
  // Publishing and subscribing use two handles within one session, which is why the requests below
  // pair b.session with subscriberHandle.
  EXPECT_NE(b.subscriberHandle, b.handle);
  const Json::Value& streams = at(setuped, {"data", "streams"});
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(integer(streams[0]["feed_id"]), 1);
  // "feed_mid" is the mid at the publisher and "mid" the one in the subscriber's own offer. They
  // agree for the first feed, but the streams of user 3, its mids 0 and 1, become 2 and 3 for this
  // subscriber.
  EXPECT_EQ(str(streams[0]["feed_mid"]), "0");
  EXPECT_EQ(str(streams[0]["mid"]), "0");
  EXPECT_EQ(str(streams[1]["type"]), "video");
  EXPECT_EQ(str(streams[1]["feed_stream_description"]), "video");
  std::string whole = str(at(setuped, {"jsep", "sdp"}));
  EXPECT_EQ(str(at(setuped, {"jsep", "type"})), "offer");
  EXPECT_NE(whole.find("a=group:BUNDLE 0 1\r\n"), std::string::npos);
  EXPECT_NE(whole.find("cname:janusaudio"), std::string::npos);
  EXPECT_NE(whole.find("cname:janusvideo"), std::string::npos);

  // "start" is acknowledged, then answered; the media path comes up once.
  Json::Value answer(Json::objectValue);
  answer["type"] = "answer";
  // The same helper supplies the SDP of the answer. What marks it as an answer is the "type"
  // beside it.
  answer["sdp"] = test::offerSdp({"audio", "video"});
  answer["partial"] = false;
  Json::Value body(Json::objectValue);
  body["room"] = static_cast<Json::UInt64>(b.room);
  // Built by hand because request would skip the ack, and the ack is part of what is checked here.
  Json::Value start = test::pluginMessage(b.session, b.subscriberHandle, "start", body);
  start["jsep"] = answer;
  b.client->send(start);
  auto ack = b.client->waitForReply(str(start["transaction"]));
  ASSERT_TRUE(ack);
  EXPECT_TRUE(isKind(*ack, "ack"));
  auto started = b.client->waitForReply(str(start["transaction"]), "event");
  ASSERT_TRUE(started);
  EXPECT_EQ(str(at(*started, {"plugindata", "data", "started"})), "ok");
  auto up = b.client->waitForKind("webrtcup");
  ASSERT_TRUE(up);
  EXPECT_EQ(idAt(*up, {"sender"}), b.subscriberHandle);

  // A later subscribe gets a partial offer with only the new sections.
  Json::Value more = b.request(
      "subscribe",
      [&] {
        Json::Value body(Json::objectValue);
        body["feeds"].append(feed(3));
        return body;
      }(),
      b.subscriberHandle);
  EXPECT_EQ(str(at(more, {"plugindata", "data", "subscribed"})), "ok");
  EXPECT_EQ(at(more, {"jsep", "partial"}), Json::Value(true));
  std::string partial = str(at(more, {"jsep", "sdp"}));
  // The SDP has sections for the new mids 2 and 3 alone, yet its BUNDLE line names all four, since
  // the earlier sections go on sharing the transport.
  EXPECT_EQ(partial.find("a=mid:0\r\n"), std::string::npos);
  EXPECT_NE(partial.find("a=mid:2\r\n"), std::string::npos);
  EXPECT_NE(partial.find("a=mid:3\r\n"), std::string::npos);
  EXPECT_NE(partial.find("m=application 9"), std::string::npos);
  EXPECT_NE(partial.find("a=group:BUNDLE 0 1 2 3\r\n"), std::string::npos);
  ASSERT_EQ(at(more, {"plugindata", "data", "streams"}).size(), 2u);

  // Nothing new to subscribe, nothing to unsubscribe, no feeds: the plug-in's error codes.
  struct Case {
    const char* request;
    Json::Value body;
    int code;
  } cases[] = {
      {"subscribe", Json::Value(Json::objectValue), 429},
      {"subscribe",
       [&] {
         Json::Value v;
         v["feeds"].append(feed(3));
         return v;
       }(),
       470},
      {"subscribe",
       [&] {
         Json::Value v;
         v["feeds"].append(feed(99));
         return v;
       }(),
       470},
      {"unsubscribe", Json::Value(Json::objectValue), 429},
      {"start", Json::Value(Json::objectValue), 429},
      {"unsubscribe",
       [&] {
         Json::Value v;
         v["feeds"].append(feed(2));
         return v;
       }(),
       471},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.request) + " " + std::to_string(k.code));
    // Feed 3 is already subscribed in full and 99 is not in the room, and both come out as nothing
    // new, 470. Feed 2 is this user itself and was never subscribed, hence 471. The empty bodies
    // lack what their request needs, hence 429.
    Json::Value reply = b.request(k.request, k.body, b.subscriberHandle);
    EXPECT_EQ(integer(at(reply, {"plugindata", "data", "error_code"})), k.code);
    // A refused request brings no offer, so the client has nothing to negotiate.
    EXPECT_TRUE(reply["jsep"].isNull());
  }

  // Unsubscribing A's video turns its section off in a partial offer.
  Json::Value gone = b.request(
      "unsubscribe",
      [&] {
        Json::Value body(Json::objectValue);
        body["feeds"].append(feed(1, {"1"}));
        return body;
      }(),
      b.subscriberHandle);
  EXPECT_EQ(str(at(gone, {"plugindata", "data", "unsubscribed"})), "ok");
  std::string off = str(at(gone, {"jsep", "sdp"}));
  // A section cannot be taken out of a session description once it has been offered, so it stays
  // in place with port 0 and "inactive". Mid 1 leaves the BUNDLE group, which goes from 0 1 2 3 to
  // 0 2 3.
  EXPECT_NE(off.find("m=video 0 "), std::string::npos);
  EXPECT_NE(off.find("a=mid:1\r\na=inactive"), std::string::npos);
  EXPECT_NE(off.find("a=group:BUNDLE 0 2 3\r\n"), std::string::npos);
  ASSERT_EQ(at(gone, {"plugindata", "data", "streams"}).size(), 1u);
  EXPECT_EQ(str(at(gone, {"plugindata", "data", "streams"})[0]["mid"]), "1");

  // The receive switch on the subscriber handle is answered without an offer.
  Json::Value video(Json::objectValue);
  video["type"] = "video";
  video["mid"] = "0";
  video["receive"] = false;
  Json::Value receive(Json::objectValue);
  receive["streams"].append(video);
  Json::Value switched = b.request("configure", receive, b.subscriberHandle);
  EXPECT_EQ(str(at(switched, {"plugindata", "data", "configured"})), "ok");
  EXPECT_FALSE(switched.isMember("jsep"));
}

TEST_F(RoomServerTest, WithoutPartialSdpEveryOfferIsWhole) {
  Member a = join(1);
  Member b = join(2, "room", /*partialSdp=*/false);
  Member c = join(3);
  publish(a, {"audio"});
  publish(c, {"video"});
  subscriberLogin(b, feeds({feed(1)}));
  Json::Value body(Json::objectValue);
  body["feeds"].append(feed(3));
  Json::Value more = b.request("subscribe", body, b.subscriberHandle);
  std::string sdp = str(at(more, {"jsep", "sdp"}));
  // User 1's audio, mid 0, was already offered at the log-in. Its return beside the new mid 1 is
  // what makes this offer whole.
  EXPECT_NE(sdp.find("a=mid:0\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=mid:1\r\n"), std::string::npos);
  EXPECT_TRUE(at(more, {"jsep", "partial"}).isNull());
}

// The server's time, moved by the test alone: a keep-alive that load delays in real time is
// still in time, and a session falls silent only when the test says so.
class ServerTime {
 public:
  // The lock lets the server read the time while the test is moving it from its own thread.
  SteadyTime now() {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }

 private:
  std::mutex mutex_;
  SteadyTime now_ = std::chrono::steady_clock::now();
};

TEST_F(RoomServerTest, KeepAliveHoldsTheSessionAndSilenceTimesItOut) {
  auto time = std::make_shared<ServerTime>();
  options_.sessionTimeout = 300ms;
  // The callback holds a share of the clock. The test's local variable is gone before the
  // fixture's server_ is destroyed, and the server may ask for the time until then.
  options_.now = [time] { return time->now(); };
  // SetUp has already started a server with the default time-out and clock, so it has to be
  // started again to take up these options.
  startServer();
  Member a = join(1);
  Member b = join(2);
  ASSERT_TRUE(a.client && b.client);
  // A sends a keep-alive every 100 ms of the server's time while B says nothing, until A has
  // lived three times the time-out.
  auto keepAlive = [&] {
    Json::Value k = test::keepalive(a.session);
    a.client->send(k);
    auto ack = a.client->waitForReply(str(k["transaction"]));
    return ack && isKind(*ack, "ack");
  };
  // Nine steps of 100 ms make 900 ms, three times the 300 ms time-out. Each step waits for the ack
  // before it moves the clock, so the server has surely seen the keep-alive at the old time, and
  // user 1 is never silent for longer than 100 ms.
  for (int step = 0; step < 9; ++step) {
    ASSERT_TRUE(keepAlive());
    time->advance(100ms);
  }
  // The server's next check of the time-outs finds B silent for longer than the time-out and
  // A not: B is timed out, and A still has its session.
  auto timeout = b.client->waitForKind("timeout");
  ASSERT_TRUE(timeout);
  EXPECT_EQ(idAt(*timeout, {"session_id"}), b.session);
  EXPECT_TRUE(a.client->waitFor(userEvent("leaving")));
  ASSERT_TRUE(keepAlive());
  EXPECT_TRUE(
      a.client->noneWithin([](const Json::Value& m) { return isKind(m, "timeout"); }, 10ms));
  EXPECT_EQ(server_.sessionCount(), 1u);

  // B's old session is gone for good.
  Json::Value k = test::keepalive(b.session);
  b.client->send(k);
  auto refused = b.client->waitForReply(str(k["transaction"]));
  ASSERT_TRUE(refused);
  EXPECT_EQ(integer(at(*refused, {"error", "code"})), 458);

  // Now A falls silent too.
  time->advance(400ms);
  EXPECT_TRUE(a.client->waitForKind("timeout"));
  EXPECT_EQ(server_.sessionCount(), 0u);
}

TEST_F(RoomServerTest, RequestsNamingAnotherConnectionsSessionOrHandleAreRefused) {
  Member a = join(1);
  Member b = join(2);
  Member other = join(3, "elsewhere");
  Json::Value roomBody(Json::objectValue);
  roomBody["room"] = static_cast<Json::UInt64>(other.room);

  // User 2 sends each of these. 458 refuses a session that is not this connection's, 459 a handle
  // that is not in the session, and 456 a message that lacks a required field. The foreign room
  // passes those checks and is refused by the plug-in with 426.
  struct Case {
    const char* name;
    Json::Value message;
    int code;
    // Tells where the code is found: in the plug-in's data when the plug-in refuses, otherwise in
    // the "error" object of the message itself.
    bool plugin;
  } cases[] = {
      {"keepalive with A's session", test::keepalive(a.session), 458, false},
      {"message with A's session and handle", test::pluginMessage(a.session, a.handle, "unpublish"),
       458, false},
      {"own session, A's handle", test::pluginMessage(b.session, a.handle, "unpublish"), 459,
       false},
      {"own session, unknown handle", test::pluginMessage(b.session, 12345, "unpublish"), 459,
       false},
      {"own session, no handle", test::pluginMessage(b.session, 0, "senddata"), 456, false},
      {"another room", test::pluginMessage(b.session, b.handle, "disbandroom", roomBody), 426,
       true},
      {"destroy of A's session",
       [&] {
         // The keep-alive supplies a session id and a transaction, so changing its kind is enough
         // to make a well-formed "destroy".
         Json::Value m = test::keepalive(a.session);
         m["janus"] = "destroy";
         return m;
       }(),
       458, false},
      {"no session",
       [&] {
         Json::Value m = test::keepalive(a.session);
         m.removeMember("session_id");
         return m;
       }(),
       456, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b.client->send(c.message);
    auto reply = b.client->waitForReply(str(c.message["transaction"]));
    ASSERT_TRUE(reply);
    if (c.plugin) {
      EXPECT_EQ(integer(at(*reply, {"plugindata", "data", "error_code"})), c.code);
    } else {
      EXPECT_TRUE(isKind(*reply, "error"));
      EXPECT_EQ(integer(at(*reply, {"error", "code"})), c.code);
    }
  }
  // A and the other room are untouched.
  EXPECT_EQ(server_.sessionCount(), 3u);
  EXPECT_EQ(server_.roomUsers("room"), (std::vector<int64_t>{1, 2}));
  // A subscriber log-in for a user that is not this connection's is refused too.
  Json::Value setup = test::subscriberSetup("app", static_cast<int64_t>(a.room), 1,
                                            kDevelopmentToken, Json::Value(Json::arrayValue));
  b.client->send(setup);
  auto reply = b.client->waitForReply(str(setup["transaction"]));
  ASSERT_TRUE(reply);
  EXPECT_EQ(integer(at(*reply, {"error", "code"})), 458);
}

TEST_F(RoomServerTest, MessagesAndAttributesReachTheOthers) {
  Member a = join(1);
  Member b = join(2);
  Member c = join(3);
  Json::Value body(Json::objectValue);
  body["id"] = 77;  // a claimed sender that is not A: the server uses A's own id
  // Zero addresses the whole room apart from the sender. A user id, as further down, addresses
  // that user alone.
  body["to"] = 0;
  body["data"] = "hello";
  body["internal"] = false;
  a.request("senddata", body);
  for (Member* m : {&b, &c}) {
    auto got = m->client->waitFor(topLevel("recvdata"));
    ASSERT_TRUE(got);
    EXPECT_EQ(integer(at(*got, {"recvdata", "from"})), 1);
    EXPECT_EQ(str(at(*got, {"recvdata", "data"})), "hello");
    EXPECT_EQ(at(*got, {"recvdata", "internal"}), Json::Value(false));
  }
  EXPECT_TRUE(a.client->noneWithin(topLevel("recvdata"), 50ms));

  body["to"] = 3;
  body["data"] = "only you";
  body["internal"] = true;
  a.request("senddata", body);
  auto direct = c.client->waitFor(topLevel("recvdata"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(at(*direct, {"recvdata", "internal"}), Json::Value(true));
  // User 2's copy of the first message was taken in the loop above, so anything found here would
  // be the private message going astray.
  EXPECT_TRUE(b.client->noneWithin(topLevel("recvdata"), 50ms));
  body["to"] = 42;
  EXPECT_EQ(integer(at(a.request("senddata", body), {"plugindata", "data", "error_code"})), 428);

  Json::Value set(Json::objectValue);
  // The attribute is a string that happens to hold JSON. It has to come back character for
  // character, not as a parsed object.
  set["userattribute"] = "{\"seat\":4}";
  EXPECT_EQ(str(at(a.request("setuserattribute", set), {"plugindata", "data", "setuserattribute"})),
            "ok");
  Json::Value get(Json::objectValue);
  get["id"] = 1;
  Json::Value asked = b.request("getuserattribute", get);
  EXPECT_EQ(integer(at(asked, {"plugindata", "data", "id"})), 1);
  EXPECT_EQ(str(at(asked, {"plugindata", "data", "userattribute"})), "{\"seat\":4}");
  EXPECT_FALSE(asked.isMember("jsep"));
  get["id"] = 9;
  EXPECT_EQ(integer(at(b.request("getuserattribute", get), {"plugindata", "data", "error_code"})),
            428);

  // A user who joins later sees the attribute in the user list.
  Member d = join(4);
  auto users = d.client->waitFor(userEvent("users"));
  ASSERT_TRUE(users);
  // Entry 0 is user 1, the first to have joined.
  EXPECT_EQ(str(at(*users, {"userevent", "users"})[0]["attribute"]), "{\"seat\":4}");
}

// A lone surrogate escape decodes to bytes that are not UTF-8; stored, it would make every
// later message that carries it unwritable.
TEST_F(RoomServerTest, TextThatIsNotUnicodeIsRefusedAndLaterJoinersAreAnswered) {
  // The doubled backslash puts the six characters of a JSON escape into the message, not the
  // character they stand for, so the frame itself is valid UTF-8 and reaches the JSON parser.
  const std::string loneSurrogate = "\\udc00";
  // The JSON writer would not put out such an escape on request, so the message is written with a
  // placeholder that is then swapped in the text. The placeholder must occur in the message:
  // otherwise find gives npos and replace throws.
  auto withLoneSurrogate = [&](const Json::Value& message, const char* placeholder) {
    std::string text = platform::jsonCompact(message).value_or("");
    size_t at = text.find(placeholder);
    return text.replace(at, std::strlen(placeholder), loneSurrogate);
  };

  auto a = connect(test::queryTarget(kDevelopmentToken, 1));
  ASSERT_TRUE(a);
  Json::Value setup = test::publisherSetup("app", "room", 1, "@display@");
  a->sendText(withLoneSurrogate(setup, "@display@"));
  auto refused = a->waitForReply(str(setup["transaction"]), "error");
  ASSERT_TRUE(refused);
  EXPECT_EQ(integer(at(*refused, {"error", "code"})), codes::kInvalidText);
  EXPECT_TRUE(server_.roomUsers("room").empty());

  // The same user joins with a proper name, then tries the escape as its attribute.
  Member first;
  // The refused log-in left the connection open, and it is used again here to show that. join
  // would open a new one, so the Member is filled in by hand.
  first.client = std::move(a);
  first.userId = 1;
  Json::Value good = test::publisherSetup("app", "room", 1, "user1");
  first.client->send(good);
  auto joined = first.client->waitForReply(str(good["transaction"]), "setuped");
  ASSERT_TRUE(joined);
  first.session = idAt(*joined, {"data", "session_id"});
  first.handle = idAt(*joined, {"data", "handle_id"});
  Json::Value body(Json::objectValue);
  body["userattribute"] = "@attribute@";
  Json::Value set = test::pluginMessage(first.session, first.handle, "setuserattribute", body);
  first.client->sendText(withLoneSurrogate(set, "@attribute@"));
  auto setRefused = first.client->waitForReply(str(set["transaction"]), "error");
  ASSERT_TRUE(setRefused);
  EXPECT_EQ(integer(at(*setRefused, {"error", "code"})), codes::kInvalidText);

  // A later joiner still gets its log-in reply, and sees the first user as it was.
  Member later = join(2);
  ASSERT_NE(later.session, 0u);
  auto users = later.client->waitFor(userEvent("users"));
  ASSERT_TRUE(users);
  EXPECT_EQ(str(at(*users, {"userevent", "users"})[0]["display"]), "user1");
  EXPECT_EQ(str(at(*users, {"userevent", "users"})[0]["attribute"]), "");
  EXPECT_TRUE(first.client->waitFor(userEvent("joined")));
}

// Raw bytes that are not UTF-8 in a text frame break the WebSocket protocol itself.
TEST_F(RoomServerTest, ATextFrameThatIsNotUtf8EndsOnlyItsConnection) {
  Member a = join(1);
  Member b = join(2);
  a.client->sendText("{\"janus\":\"keepalive\",\"transaction\":\"\xed\xa0\x80\"}");
  ASSERT_TRUE(a.client->waitClosed());
  // 1007 is the WebSocket close code for data that does not fit the type of its message. The
  // escaped form in the test above arrives in a valid frame, which is why it gets an error reply
  // and the connection lives on.
  EXPECT_EQ(a.client->closeCode(), 1007);
  // The other connection still gets its ack, so the server has closed one client and not stopped
  // serving.
  Json::Value k = test::keepalive(b.session);
  b.client->send(k);
  EXPECT_TRUE(b.client->waitForReply(str(k["transaction"]), "ack"));
}

TEST_F(RoomServerTest, AReplyThatCannotBeWrittenIsLoggedAndAnsweredWithAnError) {
  Member a = join(1);
  struct Case {
    const char* name;
    Json::Value value;
  } cases[] = {
      {"text that is not UTF-8", Json::Value("\xed\xb0\x80")},
      {"a number JSON cannot hold", Json::Value(std::numeric_limits<double>::infinity())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the second from passing on the log line of the first.
    platform::test::LogCapture log;
    Json::Value reply(Json::objectValue);
    reply["janus"] = "ack";
    reply["extra"] = c.value;
    // The scripted reply takes the place of the normal ack, which gives the server a message it
    // cannot write as JSON.
    server_.script("keepalive", ScriptedResponse::reply(reply));
    Json::Value k = test::keepalive(a.session);
    a.client->send(k);
    // The scripted reply names no transaction, yet the error has to carry that of the request, or
    // the client would go on waiting for its answer.
    auto error = a.client->waitForReply(str(k["transaction"]), "error");
    ASSERT_TRUE(error);
    EXPECT_EQ(integer(at(*error, {"error", "code"})), codes::kReplyNotWritten);
    EXPECT_TRUE(log.contains("message \"ack\" to connection"));
  }
}

TEST_F(RoomServerTest, AdministrationMutesKicksOutAndDisbands) {
  Member a = join(1);
  Member b = join(2);
  Member c = join(3);
  publish(c, {"audio"});

  Json::Value mute(Json::objectValue);
  mute["target"] = 2;
  mute["audio"] = true;
  mute["video"] = true;
  mute["data"] = true;
  // User 1 asks and user 2 is the target. The target is told with "self" true, while the others,
  // the asking user included, get "self" false and the target's id.
  a.request("forwardconfigure", mute);
  auto self = b.client->waitFor(topLevel("forwardconfigure"));
  ASSERT_TRUE(self);
  EXPECT_EQ(at(*self, {"forwardconfigure", "self"}), Json::Value(true));
  EXPECT_EQ(at(*self, {"forwardconfigure", "audio"}), Json::Value(true));
  auto seen = a.client->waitFor(topLevel("forwardconfigure"));
  ASSERT_TRUE(seen);
  EXPECT_EQ(at(*seen, {"forwardconfigure", "self"}), Json::Value(false));
  EXPECT_EQ(integer(at(*seen, {"forwardconfigure", "id"})), 2);

  Json::Value kick(Json::objectValue);
  kick["target"] = 3;
  a.request("kickoutuser", kick);
  auto kicked = c.client->waitForKind("error");
  ASSERT_TRUE(kicked);
  EXPECT_EQ(str(at(*kicked, {"error", "reason"})), "User is kick out");
  for (Member* m : {&a, &b}) {
    auto notice = m->client->waitFor(topLevel("userkickout"));
    ASSERT_TRUE(notice);
    EXPECT_EQ(integer(at(*notice, {"userkickout", "id"})), 3);
    // User 3 published earlier, and that announcement, also a "publisherevent", may still be
    // waiting in the queue. Asking for "leaving" skips it.
    auto pub = m->client->waitFor([](const Json::Value& x) {
      return videoroom("publisherevent")(x) && !at(x, {"data", "leaving"}).isNull();
    });
    ASSERT_TRUE(pub);
    EXPECT_EQ(integer(at(*pub, {"data", "leaving", "id"})), 3);
    EXPECT_TRUE(m->client->waitFor(userEvent("leaving")));
  }
  // The kicked user loses its session but not its connection, so the keep-alive is answered with
  // an unknown session.
  Json::Value k = test::keepalive(c.session);
  c.client->send(k);
  EXPECT_EQ(integer(at(*c.client->waitForReply(str(k["transaction"])), {"error", "code"})), 458);
  kick["target"] = 3;
  EXPECT_EQ(integer(at(a.request("kickoutuser", kick), {"plugindata", "data", "error_code"})), 428);

  Json::Value disband(Json::objectValue);
  disband["room"] = static_cast<Json::UInt64>(a.room);
  a.request("disbandroom", disband);
  for (Member* m : {&a, &b}) {
    auto notice = m->client->waitForKind("error");
    ASSERT_TRUE(notice);
    EXPECT_EQ(str(at(*notice, {"error", "reason"})), "Room is disbanded");
  }
  // The notices may arrive before the server has dropped the last session, so the count is polled.
  EXPECT_TRUE(server_.waitFor([&] { return server_.sessionCount() == 0; }));
  EXPECT_TRUE(server_.roomUsers("room").empty());
}

TEST_F(RoomServerTest, BypassAndMediaRelayRequests) {
  Member a = join(1);
  Json::Value bypass(Json::objectValue);
  bypass["level"] = "anchor";
  bypass["rtmp"]["url"] = "rtmp://example.test/live/1";
  bypass["rtmp"]["mix"] = true;
  // The outcome comes as a separate "bypass_event" notice, so the event that request returns is
  // ignored here.
  a.request("startbypass", bypass, 0);
  auto ok = a.client->waitFor(topLevel("bypass_event"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(str(at(*ok, {"bypass_event", "bypassStatus"})), "success");
  EXPECT_EQ(str(at(*ok, {"bypass_event", "level"})), "anchor");
  // Without the address the request still gets its notice, now with "failure" as the status.
  bypass["rtmp"].removeMember("url");
  a.request("startbypass", bypass, 0);
  auto failed = a.client->waitFor(topLevel("bypass_event"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(str(at(*failed, {"bypass_event", "bypassStatus"})), "failure");

  Json::Value relay(Json::objectValue);
  relay["dest_room_name"] = "other";
  relay["dest_id"] = 5;
  relay["dest_token"] = "wrong";
  EXPECT_EQ(
      integer(at(a.request("start_media_relay", relay), {"plugindata", "data", "error_code"})),
      433);
  relay["dest_token"] = kDevelopmentToken;
  EXPECT_EQ(
      str(at(a.request("start_media_relay", relay), {"plugindata", "data", "start_media_relay"})),
      "ok");
  // The stop request is copied from this one, so taking the token out first shows that stopping a
  // relay needs none.
  relay.removeMember("dest_token");
  Json::Value stop = relay;
  stop["dest_id"] = 6;  // not running: stopping it still succeeds
  EXPECT_EQ(
      str(at(a.request("stop_media_relay", stop), {"plugindata", "data", "stop_media_relay"})),
      "ok");
  Json::Value all(Json::objectValue);
  // No destination is named: the flag alone is enough.
  all["stopall"] = true;
  EXPECT_EQ(str(at(a.request("stop_media_relay", all), {"plugindata", "data", "stop_media_relay"})),
            "ok");
  relay["dest_room_name"] = "";
  EXPECT_EQ(
      integer(at(a.request("start_media_relay", relay), {"plugindata", "data", "error_code"})),
      429);
}

TEST_F(RoomServerTest, MalformedInputIsAnsweredAndTheConnectionKeepsWorking) {
  Member a = join(1);
  // Text the parser rejects gives 454, which includes a high surrogate without its partner. A lone
  // low surrogate gets through the parser and is then refused as invalid text with 453, wherever
  // it stands: in a value, a key or the transaction.
  struct Case {
    const char* name;
    std::string text;
    int code;
  } cases[] = {
      {"not JSON", "{\"janus\": ", 454},
      {"not an object", "[1, 2, 3]", 455},
      {"no transaction", "{\"janus\":\"keepalive\"}", 456},
      {"unknown kind", "{\"janus\":\"bogus\",\"transaction\":\"x1\"}", 457},
      {"kind of the wrong type", "{\"janus\":7,\"transaction\":\"x2\"}", 456},
      {"session id as text",
       "{\"janus\":\"keepalive\",\"transaction\":\"x3\",\"session_id\":\"1\"}", 458},
      {"message without body",
       "{\"janus\":\"message\",\"transaction\":\"x4\",\"session_id\":" + std::to_string(a.session) +
           "}",
       456},
      {"setup body of the wrong type", "{\"janus\":\"setup\",\"transaction\":\"x5\",\"body\":[]}",
       456},
      {"unknown plug-in request",
       "{\"janus\":\"message\",\"transaction\":\"x6\",\"session_id\":" + std::to_string(a.session) +
           ",\"handle_id\":" + std::to_string(a.handle) + ",\"body\":{\"request\":\"fly\"}}",
       423},
      {"feeds of the wrong shape",
       "{\"janus\":\"setup\",\"transaction\":\"x7\",\"body\":{\"plugin\":\"janus.plugin."
       "videoroom\","
       "\"ptype\":\"subscriber\",\"token\":\"" +
           std::string(kDevelopmentToken) + "\",\"room\":" + std::to_string(a.room) +
           ",\"id\":1,\"feeds\":{\"id\":[]}}}",
       0},
      {"lone surrogate in a string",
       "{\"janus\":\"keepalive\",\"transaction\":\"x8\",\"session_id\":" +
           std::to_string(a.session) + ",\"note\":\"\\udc00\"}",
       453},
      {"lone surrogate in a key", "{\"janus\":\"keepalive\",\"transaction\":\"x9\",\"\\udfff\":1}",
       453},
      {"lone surrogate in the transaction", "{\"janus\":\"keepalive\",\"transaction\":\"\\udc01\"}",
       453},
      {"unpaired high surrogate", "{\"janus\":\"keepalive\",\"transaction\":\"\\ud800x\"}", 454},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.client->sendText(c.text);
    // The replies are matched by kind because some of these texts have no usable transaction. Each
    // text must therefore get one such reply, or the later cases would read the answer to an
    // earlier one.
    auto reply = a.client->waitFor([](const Json::Value& m) {
      return isKind(m, "error") || isKind(m, "event") || isKind(m, "setuped");
    });
    ASSERT_TRUE(reply);
    // The code is in the plug-in's data for an event and in "error" for an error. A "setuped"
    // reply has no code and counts as 0, which is what the feeds case expects: wrongly shaped
    // feeds do not stop the log-in.
    int code = isKind(*reply, "event") ? integer(at(*reply, {"plugindata", "data", "error_code"}))
               : isKind(*reply, "setuped") ? 0
                                           : integer(at(*reply, {"error", "code"}));
    EXPECT_EQ(code, c.code);
  }
  Json::Value k = test::keepalive(a.session);
  a.client->send(k);
  auto ack = a.client->waitForReply(str(k["transaction"]));
  ASSERT_TRUE(ack);
  EXPECT_TRUE(isKind(*ack, "ack"));
  // Every frame was recorded, parsed or not.
  auto records = server_.requests(*server_.connectionOfUser("room", 1));
  // The log-in, fourteen cases and the last keep-alive make 16 frames. The bound is a lower one,
  // and as an ASSERT it also protects the indexing below.
  ASSERT_GE(records.size(), 12u);
  EXPECT_EQ(records[0].kind, "setup");
  // Record 0 is the log-in made by join, so record 1 is the first case. A frame that did not parse
  // has a null message but keeps its raw text.
  EXPECT_TRUE(records[1].message.isNull());
  EXPECT_EQ(records[1].text, "{\"janus\": ");
  EXPECT_EQ(records.back().kind, "keepalive");
}

TEST_F(RoomServerTest, AnOversizedMessageEndsOnlyItsConnection) {
  options_.maxMessageBytes = 64 * 1024;
  startServer();
  Member a = join(1);
  Member b = join(2);
  // 100 KiB of padding goes well over the limit of 64 KiB set above.
  a.client->sendText("{\"janus\":\"keepalive\",\"pad\":\"" + std::string(100 * 1024, 'x') + "\"}");
  ASSERT_TRUE(a.client->waitClosed());
  // 1009 is the WebSocket close code for a message that is too big.
  EXPECT_EQ(a.client->closeCode(), 1009);
  EXPECT_TRUE(b.client->waitFor(userEvent("leaving")));
  Json::Value k = test::keepalive(b.session);
  b.client->send(k);
  EXPECT_TRUE(b.client->waitForReply(str(k["transaction"]), "ack"));
}

TEST_F(RoomServerTest, ScriptedRepliesAndErrorsTakeThePlaceOfTheNormalAnswer) {
  Member a = join(1);
  Member b = join(2);
  publish(a, {"audio", "video"});
  // An empty list of feeds gives the member a subscriber handle without any streams, so the
  // subscribe to feed 1 below still has something new to ask for.
  subscriberLogin(b, Json::Value(Json::arrayValue));

  server_.script("subscribe", ScriptedResponse::pluginError(470, "scripted"));
  Json::Value body(Json::objectValue);
  body["feeds"].append(feed(1));
  Json::Value scripted = b.request("subscribe", body, b.subscriberHandle);
  EXPECT_EQ(integer(at(scripted, {"plugindata", "data", "error_code"})), 470);
  // The script supplies just the code and the text. The server adds the session and the sender of
  // the request it answers.
  EXPECT_EQ(idAt(scripted, {"session_id"}), b.session);
  EXPECT_EQ(idAt(scripted, {"sender"}), b.subscriberHandle);
  // Used up: the next subscribe is handled normally.
  Json::Value normal = b.request("subscribe", body, b.subscriberHandle);
  EXPECT_EQ(str(at(normal, {"plugindata", "data", "subscribed"})), "ok");

  // An envelope error for a log-in creates nothing.
  server_.script("setup", ScriptedResponse::error(500, "scripted failure"));
  auto client = connect(test::queryTarget(kDevelopmentToken, 5));
  Json::Value setup = test::publisherSetup("app", "room", 5, "five");
  client->send(setup);
  auto refused = client->waitForReply(str(setup["transaction"]));
  ASSERT_TRUE(refused);
  EXPECT_EQ(integer(at(*refused, {"error", "code"})), 500);
  // The two sessions are those of users 1 and 2, so the scripted refusal left none for user 5.
  EXPECT_EQ(server_.sessionCount(), 2u);

  // A hook sees every request first; with pass-through the normal answer follows its own.
  std::atomic<int> seen{0};
  server_.setRequestHook([&](const ReceivedRequest& r) -> std::optional<ScriptedResponse> {
    ++seen;
    // Returning nothing leaves the request to its normal handling.
    if (r.kind != "keepalive") return std::nullopt;
    Json::Value hangup(Json::objectValue);
    hangup["janus"] = "hangup";
    hangup["reason"] = "scripted";
    auto response = ScriptedResponse::reply(hangup);
    response.passThrough = true;
    return response;
  });
  Json::Value k = test::keepalive(a.session);
  a.client->send(k);
  auto hangup = a.client->waitForKind("hangup");
  ASSERT_TRUE(hangup);
  EXPECT_EQ(idAt(*hangup, {"session_id"}), a.session);
  EXPECT_TRUE(a.client->waitForReply(str(k["transaction"]), "ack"));
  EXPECT_GE(seen.load(), 1);

  // A dropped request gets nothing at all; a pushed message arrives as given.
  server_.clearScripts();
  server_.script("keepalive", ScriptedResponse::drop(), -1);
  Json::Value k2 = test::keepalive(a.session);
  a.client->send(k2);
  EXPECT_TRUE(a.client->noneWithin(
      [&](const Json::Value& m) { return str(m["transaction"]) == str(k2["transaction"]); },
      100ms));
  Json::Value media(Json::objectValue);
  media["janus"] = "media";
  media["type"] = "audio";
  media["receiving"] = false;
  server_.send(*server_.connectionOfUser("room", 1), media);
  EXPECT_TRUE(a.client->waitForKind("media"));
  // One keep-alive was passed through and one dropped. Both are counted, because a request is
  // recorded even when it gets no answer.
  EXPECT_EQ(server_.requestsOfKind("keepalive").size(), 2u);
}

TEST_F(RoomServerTest, ConnectionsCanBeClosedResetAndRefused) {
  Member a = join(1);
  Member b = join(2);
  Member c = join(3);
  server_.closeConnection(*server_.connectionOfUser("room", 1), 1000, "bye");
  ASSERT_TRUE(a.client->waitClosed());
  EXPECT_TRUE(a.client->closedCleanly());
  EXPECT_EQ(a.client->closeCode(), 1000);
  EXPECT_TRUE(b.client->waitFor(userEvent("leaving")));

  // A reset ends the connection without the closing handshake. That is why this client reports an
  // unclean close, while the other two report a clean one with the code they were sent.
  server_.resetConnection(*server_.connectionOfUser("room", 2));
  ASSERT_TRUE(b.client->waitClosed());
  EXPECT_FALSE(b.client->closedCleanly());

  // Here the close comes as the answer to a request. Codes from 4000 up are left to applications
  // by the WebSocket protocol.
  server_.script("keepalive", ScriptedResponse::close(4000, "scripted"));
  c.client->send(test::keepalive(c.session));
  ASSERT_TRUE(c.client->waitClosed());
  EXPECT_TRUE(c.client->closedCleanly());
  EXPECT_EQ(c.client->closeCode(), 4000);
  EXPECT_TRUE(server_.waitFor([&] { return server_.connections().empty(); }));
  EXPECT_EQ(server_.sessionCount(), 0u);

  server_.stopListening();
  TestClient::Options o;
  o.port = port_;
  std::string error;
  EXPECT_FALSE(TestClient::connect(o, &error));
  // The connection itself fails here, before any upgrade, so the error says "refused" and not
  // "declined" as for a wrong sub-protocol.
  EXPECT_NE(error.find("refused"), std::string::npos) << error;
  ASSERT_TRUE(server_.resumeListening());
  // Resuming has to take the same port again, or port_ and the client options that hold it would
  // be out of date.
  EXPECT_EQ(server_.port(), port_);
  EXPECT_TRUE(TestClient::connect(o, &error)) << error;
}

TEST_F(RoomServerTest, RecordsAreKeptOnlyWhenAskedAndSentOnesEndWithTheirConnection) {
  Member a = join(1);
  // The number is taken while the user is in the room, because it is needed after the connection
  // has ended.
  const uint64_t connection = *server_.connectionOfUser("room", 1);
  EXPECT_FALSE(server_.sentMessages(connection).empty());
  a.client->close();
  ASSERT_TRUE(a.client->waitClosed());
  ASSERT_TRUE(server_.waitFor([&] { return server_.connections().empty(); }));
  EXPECT_TRUE(server_.sentMessages(connection).empty());
  // What the connection sent stays for checks made after it ended.
  EXPECT_EQ(server_.requests(connection).size(), 1u);

  // A server that was not asked to (the program's case) keeps nothing.
  options_ = RoomServerOptions();
  startServer();
  Member b = join(2);
  EXPECT_TRUE(server_.allRequests().empty());
  // This user is still connected, so the empty list comes from recording being off and not from
  // the connection having ended.
  EXPECT_TRUE(server_.sentMessages(*server_.connectionOfUser("room", 2)).empty());
}

TEST_F(RoomServerTest, CompulsiveLogInReplacesTheEarlierSession) {
  Member first = join(1);
  Member other = join(2);
  auto again = connect(test::queryTarget(kDevelopmentToken, 1));
  Json::Value setup = test::publisherSetup("app", "room", 1, "again");
  again->send(setup);
  auto refused = again->waitForReply(str(setup["transaction"]));
  ASSERT_TRUE(refused);
  EXPECT_EQ(integer(at(*refused, {"error", "code"})), 436);

  // The wish to replace the earlier session travels in the request target. The log-in message is
  // built just like the refused one.
  auto compulsive = connect(test::queryTarget(kDevelopmentToken, 1, /*compulsive=*/true));
  Json::Value setup2 = test::publisherSetup("app", "room", 1, "again");
  compulsive->send(setup2);
  ASSERT_TRUE(compulsive->waitForReply(str(setup2["transaction"]), "setuped"));
  auto kicked = first.client->waitForKind("error");
  ASSERT_TRUE(kicked);
  EXPECT_EQ(str(at(*kicked, {"error", "reason"})), "User is kick out");
  EXPECT_TRUE(other.client->waitFor(userEvent("leaving")));
  // User 2 joined after the first log-in of user 1, so this notice can only come from the new one.
  EXPECT_TRUE(other.client->waitFor(userEvent("joined")));
  // User 1 now stands after user 2: the replacement is a leave followed by a join, and the old
  // place in the list is not kept.
  EXPECT_EQ(server_.roomUsers("room"), (std::vector<int64_t>{2, 1}));
}

class RoomServerTlsTest : public RoomServerTest {
 protected:
  // Does not call the base SetUp, so the one server it starts already has its certificate. The
  // process id in the directory name keeps test processes that run at the same time apart.
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("roomserver-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
        (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " >/dev/null 2>&1";
    // Needs the openssl command on the machine. If that fails, the ASSERT ends SetUp before a
    // server is started, and the test body is not run.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a certificate";
    options_.tlsCertFile = (dir_ / "cert.pem").string();
    options_.tlsKeyFile = (dir_ / "key.pem").string();
    // Makes connect, and with it join, use TLS as well.
    tls_ = true;
    startServer();
  }
  void TearDown() override {
    // The server is stopped before its certificate files go away. Without this it would outlive
    // them, since the fixture's members are destroyed after TearDown.
    server_.stop();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(RoomServerTlsTest, ServesTheLogInOverTls) {
  EXPECT_EQ(server_.url().rfind("wss://", 0), 0u);
  Member a = join(1);
  EXPECT_NE(a.session, 0u);
  // A second server is used so that the running one is left alone. With its key file missing,
  // start has to fail rather than serve without TLS.
  RoomServer broken;
  RoomServerOptions bad = options_;
  bad.tlsKeyFile = (dir_ / "missing.pem").string();
  EXPECT_FALSE(broken.start(bad));
}

}  // namespace
}  // namespace roomserver
