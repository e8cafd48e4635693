// Media through the room server in engine mode: three participants, each with a publisher and a
// subscriber connection of the loopback engine, driven over the WebSocket protocol.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>

#include "common/rtc_quality_broadcast.h"
#include "platform/foundation/json.h"
#include "platform/webrtc/ice_candidate.h"
#include "platform/webrtc/sdp.h"
#include "tests/platform/webrtc/fixture.h"
#include "tests/support/room_test_client.h"
#include "tools/roomserver/room_core.h"
#include "tools/roomserver/room_server.h"

namespace roomserver {
namespace {

using namespace std::chrono_literals;
using test::at;
using test::idAt;
using test::TestClient;
using webrtc_test::createAnswer;
using webrtc_test::createOffer;
using webrtc_test::getStats;
using webrtc_test::makeRecorder;
using webrtc_test::Recorder;
using webrtc_test::setDescription;

std::string str(const Json::Value& v) { return platform::jsonAsString(v).value_or(""); }

class CountingRenderer : public RTCVideoRenderer {
 public:
  void setSize(int, int) override {}
  void renderFrame(const RTCVideoFrame&) override { frames++; }
  std::atomic<int> frames{0};
};

// Received packets per receiving stream of a connection, by report id.
std::map<std::string, int64_t> receivedPackets(RTCPeerConnection& pc) {
  std::map<std::string, int64_t> out;
  for (const auto& r : getStats(pc)) {
    const std::string& id = r.reportId();
    if (id.size() < 5 || id.compare(id.size() - 5, 5, "_recv") != 0) continue;
    auto it = r.values().find("packetsReceived");
    if (it != r.values().end()) out[id] = std::atoll(it->second.c_str());
  }
  return out;
}

// The sections of `partial` take the place of those of `whole` with the same mids (new ones
// are appended), as a client merges a partial offer.
std::string mergeByMid(const std::string& whole, const std::string& partial) {
  auto base = platform::rtc::parseSdp(whole, nullptr);
  auto update = platform::rtc::parseSdp(partial, nullptr);
  EXPECT_TRUE(base && update);
  if (!base || !update) return whole;
  platform::rtc::mergeByMid(*base, *update);
  return platform::rtc::writeSdp(*base);
}

// Only the sections of `answer` whose mids are in `mids`, as a client answers a partial offer.
std::string onlyMids(const std::string& answer, const std::set<std::string>& mids) {
  auto s = platform::rtc::parseSdp(answer, nullptr);
  EXPECT_TRUE(s);
  if (!s) return answer;
  std::vector<platform::rtc::SdpMedia> kept;
  for (auto& m : s->media)
    if (mids.count(m.mid)) kept.push_back(m);
  s->media = kept;
  return platform::rtc::writeSdp(*s);
}

std::set<std::string> midsOf(const std::string& sdp) {
  std::set<std::string> mids;
  if (auto s = platform::rtc::parseSdp(sdp, nullptr))
    for (const auto& m : s->media) mids.insert(m.mid);
  return mids;
}

Json::Value feed(int64_t id) {
  Json::Value f(Json::objectValue);
  f["id"] = static_cast<Json::Int64>(id);
  return f;
}

struct Participant {
  int64_t userId = 0;
  std::unique_ptr<TestClient> client;
  uint64_t session = 0, handle = 0, room = 0, subscriberHandle = 0;
  std::unique_ptr<RTCPeerConnectionFactory> factory;
  std::shared_ptr<Recorder> pubRecorder, subRecorder;
  std::shared_ptr<RTCPeerConnection> publisher, subscriber;
  std::shared_ptr<RTCDataChannel> channel;
  std::string wholeOffer;  // the subscriber's remote offer, merged
  std::map<std::string, std::shared_ptr<CountingRenderer>> renderers;  // by subscriber mid

  Json::Value request(const std::string& name, Json::Value body, uint64_t onHandle,
                      Json::Value jsep = Json::Value()) {
    Json::Value m = test::pluginMessage(session, onHandle, name, std::move(body));
    if (!jsep.isNull()) m["jsep"] = std::move(jsep);
    client->send(m);
    return client->waitForReply(str(m["transaction"]), "event").value_or(Json::Value());
  }

  // Applies a subscriber offer (whole or partial) and answers it with "start".
  void answerOffer(const Json::Value& jsep) {
    bool partial = platform::jsonBool(jsep, "partial").value_or(false);
    std::string sdp = str(jsep["sdp"]);
    ASSERT_FALSE(sdp.empty());
    wholeOffer = partial ? mergeByMid(wholeOffer, sdp) : sdp;
    auto offer = std::make_shared<RTCSessionDescription>(RTCSdpType::Offer, wholeOffer);
    ASSERT_EQ("", setDescription(*subscriber, offer, false));
    auto answer = createAnswer(*subscriber);
    ASSERT_TRUE(answer);
    ASSERT_EQ("", setDescription(*subscriber, answer, true));
    Json::Value reply(Json::objectValue);
    reply["type"] = "answer";
    reply["sdp"] = partial ? onlyMids(answer->sdp(), midsOf(sdp)) : answer->sdp();
    reply["partial"] = partial;
    Json::Value body(Json::objectValue);
    body["room"] = static_cast<Json::UInt64>(room);
    auto started = request("start", body, subscriberHandle, reply);
    ASSERT_EQ("ok", str(at(started, {"plugindata", "data", "started"})));
    for (const auto& t : subscriber->transceivers()) {
      if (t->mediaType() != RTCRtpMediaType::Video || renderers.count(t->mid())) continue;
      auto track = std::dynamic_pointer_cast<RTCVideoTrack>(t->receiver()->track());
      if (!track) continue;
      auto renderer = std::make_shared<CountingRenderer>();
      track->addRenderer(renderer);
      renderers[t->mid()] = renderer;
    }
  }
};

class RoomServerMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RoomServerOptions options;
    options.media = MediaMode::Engine;
    auto port = server_.start(options);
    ASSERT_TRUE(port);
    port_ = *port;
  }
  void TearDown() override {
    for (auto& p : people_) {
      if (p.publisher) p.publisher->close();
      if (p.subscriber) p.subscriber->close();
      if (p.client) p.client->close();
    }
    server_.stop();
  }

  void joinAndPublish(Participant& p, int64_t userId, bool partialSdp, bool withData = true) {
    join(p, userId, partialSdp);
    if (!HasFatalFailure()) publish(p, withData);
  }

  void join(Participant& p, int64_t userId, bool partialSdp) {
    p.userId = userId;
    TestClient::Options o;
    o.port = port_;
    o.target = test::queryTarget(kDevelopmentToken, userId);
    p.client = TestClient::connect(o);
    ASSERT_TRUE(p.client);
    Json::Value setup = test::publisherSetup("app", "media", userId, "u", partialSdp);
    p.client->send(setup);
    auto reply = p.client->waitForReply(str(setup["transaction"]), "setuped");
    ASSERT_TRUE(reply);
    p.session = idAt(*reply, {"data", "session_id"});
    p.handle = idAt(*reply, {"data", "handle_id"});
    p.room = idAt(*reply, {"data", "room"});

    p.factory = std::make_unique<RTCPeerConnectionFactory>();
    p.subRecorder = makeRecorder();
    p.subscriber =
        p.factory->peerConnectionWithConfiguration(RTCConfiguration(), {}, p.subRecorder);
    ASSERT_TRUE(p.subscriber);
  }

  // Publishes synthetic audio and video and opens a data channel (unless told not to), on a
  // new publisher connection each time.
  void publish(Participant& p, bool withData = true) {
    if (p.publisher) p.publisher->close();
    p.pubRecorder = makeRecorder();
    p.publisher = p.factory->peerConnectionWithConfiguration(RTCConfiguration(), {}, p.pubRecorder);
    ASSERT_TRUE(p.publisher);
    auto audio = p.factory->audioTrackWithSource(p.factory->audioSourceWithConstraints({}), "a");
    auto video = p.factory->videoTrackWithSource(p.factory->videoSource(), "v");
    p.publisher->addTrack(audio, {"local"});
    p.publisher->addTrack(video, {"local"});
    if (withData) {
      p.channel = p.publisher->dataChannelForLabel("chat", RTCDataChannelConfiguration());
      ASSERT_TRUE(p.channel);
    }
    auto offer = createOffer(*p.publisher);
    ASSERT_TRUE(offer);
    ASSERT_EQ("", setDescription(*p.publisher, offer, true));
    Json::Value body(Json::objectValue);
    body["display"] = "u";
    Json::Value jsep(Json::objectValue);
    jsep["type"] = "offer";
    jsep["sdp"] = offer->sdp();
    auto event = p.request("configure", body, p.handle, jsep);
    ASSERT_EQ("ok", str(at(event, {"plugindata", "data", "configured"})));
    ASSERT_EQ("answer", str(at(event, {"jsep", "type"})));
    auto answer = std::make_shared<RTCSessionDescription>(RTCSdpType::Answer,
                                                          str(at(event, {"jsep", "sdp"})));
    ASSERT_EQ("", setDescription(*p.publisher, answer, false));
  }

  // `beforeAnswer` runs once the server has made the subscription, before the client answers.
  void subscriberLogin(Participant& p, const std::vector<int64_t>& feeds,
                       const std::function<void()>& beforeAnswer = {}) {
    Json::Value list(Json::arrayValue);
    for (auto id : feeds) list.append(feed(id));
    Json::Value setup = test::subscriberSetup("app", static_cast<int64_t>(p.room), p.userId,
                                              kDevelopmentToken, list);
    p.client->send(setup);
    auto reply = p.client->waitForReply(str(setup["transaction"]), "setuped");
    ASSERT_TRUE(reply);
    p.subscriberHandle = idAt(*reply, {"data", "handle_id"});
    ASSERT_TRUE((*reply).isMember("jsep"));
    if (beforeAnswer) beforeAnswer();
    p.answerOffer((*reply)["jsep"]);
  }

  void subscribe(Participant& p, int64_t feedId) {
    Json::Value body(Json::objectValue);
    body["feeds"].append(feed(feedId));
    auto event = p.request("subscribe", body, p.subscriberHandle);
    ASSERT_EQ("ok", str(at(event, {"plugindata", "data", "subscribed"})));
    p.answerOffer(event["jsep"]);
  }

  // Every renderer of the participant has drawn more than `frames` frames.
  static bool allRendered(Participant& p, size_t streams, int frames) {
    if (p.renderers.size() < streams) return false;
    for (auto& [mid, r] : p.renderers)
      if (r->frames <= frames) return false;
    return true;
  }

  // How many of the participant's receiving streams get packets, counted once `expected` of
  // them have each received 25 more (half a second of audio): a stream that should be silent
  // has had as long to show as those that flow. A packet or two still on the way when counting
  // starts does not make a stream count.
  static size_t growingStreams(Participant& p, size_t expected) {
    auto before = receivedPackets(*p.subscriber);
    auto grownBy = [&](const std::map<std::string, int64_t>& now, int64_t by) {
      size_t n = 0;
      for (const auto& [id, packets] : now) {
        auto it = before.find(id);
        if (packets >= (it == before.end() ? 0 : it->second) + by) ++n;
      }
      return n;
    };
    std::map<std::string, int64_t> now;
    webrtc_test::waitUntil(
        [&] {
          now = receivedPackets(*p.subscriber);
          return grownBy(now, 25) >= expected;
        },
        std::chrono::milliseconds(10000));
    return grownBy(now, 5);
  }

  RoomServer server_;
  uint16_t port_ = 0;
  Participant people_[3];
};

// Each participant receives the audio and video of the other two through the server endpoints;
// the third subscribes to its second feed with a partial offer and answers partially. The
// forwardings follow unsubscribe and departure, and the others' media keeps flowing.
TEST_F(RoomServerMediaTest, ThreeParticipantsReceiveEachOther) {
  joinAndPublish(people_[0], 101, false);
  joinAndPublish(people_[1], 102, false);
  joinAndPublish(people_[2], 103, true);
  subscriberLogin(people_[0], {102, 103});
  subscriberLogin(people_[1], {101, 103});
  subscriberLogin(people_[2], {101});
  subscribe(people_[2], 102);
  if (HasFatalFailure()) return;

  EXPECT_EQ(12u, server_.mediaRoutes().size());
  for (auto& p : people_) {
    EXPECT_TRUE(webrtc_test::waitUntil([&] { return allRendered(p, 2, 3); },
                                       std::chrono::milliseconds(15000)))
        << "user " << p.userId << " renders " << p.renderers.size() << " streams";
    {
      std::lock_guard<std::mutex> lock(p.subRecorder->mutex);
      size_t video = 0, audio = 0;
      for (auto& t : p.subRecorder->receivingTransceivers)
        (t->mediaType() == RTCRtpMediaType::Video ? video : audio)++;
      EXPECT_EQ(2u, video) << "user " << p.userId;
      EXPECT_EQ(2u, audio) << "user " << p.userId;
    }
    EXPECT_EQ(4u, growingStreams(p, 4)) << "user " << p.userId;
    EXPECT_EQ(RTCDataChannelState::Open, p.channel->readyState()) << "user " << p.userId;
    EXPECT_GT(server_.forwardedPackets("media", p.userId), 0u);
  }

  // User 101 stops receiving 102; the other forwardings of 102's streams go on.
  Json::Value body(Json::objectValue);
  body["feeds"].append(feed(102));
  auto event = people_[0].request("unsubscribe", body, people_[0].subscriberHandle);
  ASSERT_EQ("ok", str(at(event, {"plugindata", "data", "unsubscribed"})));
  people_[0].answerOffer(event["jsep"]);
  EXPECT_EQ(10u, server_.mediaRoutes().size());
  EXPECT_EQ(2u, growingStreams(people_[0], 2));
  EXPECT_EQ(4u, growingStreams(people_[2], 4));

  // User 103 leaves: only 101's streams to 102 remain, and they still arrive.
  Json::Value destroy(Json::objectValue);
  destroy["janus"] = "destroy";
  destroy["transaction"] = test::newTransaction();
  destroy["session_id"] = static_cast<Json::UInt64>(people_[2].session);
  people_[2].client->send(destroy);
  ASSERT_TRUE(people_[2].client->waitForReply(str(destroy["transaction"]), "success"));
  auto routes = server_.mediaRoutes();
  ASSERT_EQ(2u, routes.size());
  for (const auto& r : routes) {
    EXPECT_EQ(people_[0].handle, r.from);
    EXPECT_EQ(people_[1].subscriberHandle, r.to);
  }
  EXPECT_EQ(2u, growingStreams(people_[1], 2));
}

// The receive switch stops and restarts one forwarding; a republish from a new client
// connection is forwarded under the same announced SSRCs; an offer the engine refuses is
// answered with 437 and leaves the running media alone.
TEST_F(RoomServerMediaTest, ForwardingFollowsReceiveSwitchRepublishAndRefusals) {
  Participant& a = people_[0];
  Participant& b = people_[1];
  joinAndPublish(a, 201, true);
  join(b, 202, true);
  subscriberLogin(b, {201});
  if (HasFatalFailure()) return;
  auto first = server_.mediaRoutes();
  ASSERT_EQ(2u, first.size());
  ASSERT_EQ(1u, b.renderers.size());
  std::string videoMid = b.renderers.begin()->first;

  auto receive = [&](bool on) {
    Json::Value body(Json::objectValue);
    Json::Value stream(Json::objectValue);
    stream["type"] = "video";
    stream["mid"] = videoMid;
    stream["receive"] = on;
    body["streams"].append(stream);
    auto event = b.request("configure", body, b.subscriberHandle);
    EXPECT_EQ("ok", str(at(event, {"plugindata", "data", "configured"})));
  };
  receive(false);
  EXPECT_EQ(1u, server_.mediaRoutes().size());
  receive(true);
  EXPECT_EQ(first, server_.mediaRoutes());

  publish(a);
  if (HasFatalFailure()) return;
  auto second = server_.mediaRoutes();
  ASSERT_EQ(2u, second.size());
  std::set<uint32_t> before, after;
  for (const auto& r : first) before.insert(r.toSsrc);
  for (const auto& r : second) after.insert(r.toSsrc);
  EXPECT_EQ(before, after);
  EXPECT_NE(first, second);  // the new connection sends under other SSRCs
  EXPECT_EQ(2u, growingStreams(b, 2));

  Json::Value jsep(Json::objectValue);
  jsep["type"] = "offer";
  jsep["sdp"] =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=rtpmap:111 opus/48000/2\r\n";
  auto refused = a.request("configure", Json::Value(Json::objectValue), a.handle, jsep);
  EXPECT_EQ(437,
            platform::jsonInt64(at(refused, {"plugindata", "data"}), "error_code").value_or(0));
  EXPECT_EQ(second, server_.mediaRoutes());
  EXPECT_EQ(2u, growingStreams(b, 2));
}

// Data-channel messages go from a publisher to the subscribers that receive it, and only to
// them, on channels of the same label and reliability; what a client sends on its subscriber
// connection stays at the server.
// The signalling channel of the data-channel mode ends at the server: what a publisher sends
// on it is never relayed to its subscribers.
TEST_F(RoomServerMediaTest, SignallingChannelMessagesAreNotRelayed) {
  Participant& a = people_[0];
  Participant& b = people_[1];
  joinAndPublish(a, 311, true);
  join(b, 312, true);
  if (HasFatalFailure()) return;
  subscriberLogin(b, {311});
  if (HasFatalFailure()) return;
  auto signalling = a.publisher->dataChannelForLabel("QRTC_CLIENT_SIGNAL", {});
  ASSERT_TRUE(signalling);
  ASSERT_TRUE(webrtc_test::waitUntil([&] {
    return a.channel->readyState() == RTCDataChannelState::Open &&
           signalling->readyState() == RTCDataChannelState::Open;
  }));
  ASSERT_TRUE(signalling->sendData(RTCDataBuffer("{\"type\":\"request\"}", false)));
  ASSERT_TRUE(server_.waitFor([&] { return server_.dataMessagesReceived("media", 311) >= 1; }));
  // Sent once the server had dealt with the first: a relayed copy would have gone before it.
  ASSERT_TRUE(a.channel->sendData(RTCDataBuffer("chat from a", false)));
  ASSERT_TRUE(webrtc_test::waitUntil([&] { return b.subRecorder->messageCount() >= 1; },
                                     std::chrono::milliseconds(10000)));
  std::lock_guard<std::mutex> lock(b.subRecorder->mutex);
  ASSERT_EQ(1u, b.subRecorder->messages.size());
  EXPECT_EQ("chat", b.subRecorder->messages[0].label);
  for (const auto& channel : b.subRecorder->remoteChannels)
    EXPECT_NE("QRTC_CLIENT_SIGNAL", channel->label());
}

TEST_F(RoomServerMediaTest, DataChannelMessagesGoToThePublishersSubscribersOnly) {
  Participant& a = people_[0];
  Participant& b = people_[1];
  Participant& c = people_[2];
  joinAndPublish(a, 301, true);
  joinAndPublish(b, 302, true);
  join(c, 303, true);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(
      webrtc_test::waitUntil([&] { return a.channel->readyState() == RTCDataChannelState::Open; }));
  // Sent once B receives A but before B has answered: the server's channel towards B waits
  // for B's connection, and what waits for it keeps its order.
  subscriberLogin(b, {301}, [&] {
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(a.channel->sendData(RTCDataBuffer(std::to_string(i), false)));
    // They reach the server before the answer does.
    ASSERT_TRUE(server_.waitFor([&] { return server_.dataMessagesReceived("media", 301) >= 20; }));
  });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(webrtc_test::waitUntil([&] { return b.subRecorder->messageCount() >= 20; },
                                     std::chrono::milliseconds(10000)));
  {
    std::lock_guard<std::mutex> lock(b.subRecorder->mutex);
    std::vector<std::string> texts;
    for (const auto& m : b.subRecorder->messages) texts.push_back(m.text);
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(expected, texts);
    b.subRecorder->messages.clear();
  }
  subscriberLogin(c, {302});
  if (HasFatalFailure()) return;
  RTCDataChannelConfiguration unreliable;
  unreliable.isOrdered = false;
  unreliable.maxRetransmits = 10;
  auto fast = a.publisher->dataChannelForLabel("fast", unreliable);
  ASSERT_TRUE(fast);
  ASSERT_TRUE(webrtc_test::waitUntil([&] {
    return a.channel->readyState() == RTCDataChannelState::Open &&
           fast->readyState() == RTCDataChannelState::Open &&
           b.channel->readyState() == RTCDataChannelState::Open;
  }));

  auto text = [](const std::string& t) { return RTCDataBuffer(t, false); };
  ASSERT_TRUE(a.channel->sendData(text("chat from a")));
  ASSERT_TRUE(fast->sendData(text("fast from a")));
  ASSERT_TRUE(b.channel->sendData(text("chat from b")));
  ASSERT_TRUE(webrtc_test::waitUntil(
      [&] { return b.subRecorder->messageCount() >= 2 && c.subRecorder->messageCount() >= 1; },
      std::chrono::milliseconds(10000)));

  {
    std::lock_guard<std::mutex> lock(b.subRecorder->mutex);
    std::map<std::string, std::string> byLabel;
    for (const auto& m : b.subRecorder->messages) byLabel[m.label] = m.text;
    EXPECT_EQ(
        (std::map<std::string, std::string>{{"chat", "chat from a"}, {"fast", "fast from a"}}),
        byLabel);
    std::map<std::string, std::shared_ptr<RTCDataChannel>> opened;
    for (const auto& ch : b.subRecorder->remoteChannels) opened[ch->label()] = ch;
    ASSERT_EQ(2u, opened.size());
    EXPECT_TRUE(opened["chat"]->isOrdered());
    EXPECT_EQ(-1, opened["chat"]->maxRetransmits());
    EXPECT_FALSE(opened["fast"]->isOrdered());
    EXPECT_EQ(10, opened["fast"]->maxRetransmits());
  }
  {
    std::lock_guard<std::mutex> lock(c.subRecorder->mutex);
    ASSERT_EQ(1u, c.subRecorder->messages.size());
    EXPECT_EQ("chat", c.subRecorder->messages[0].label);
    EXPECT_EQ("chat from b", c.subRecorder->messages[0].text);
  }

  // B answers on the channel the server opened towards it: that ends at the server.
  std::shared_ptr<RTCDataChannel> back;
  {
    std::lock_guard<std::mutex> lock(b.subRecorder->mutex);
    for (const auto& ch : b.subRecorder->remoteChannels)
      if (ch->label() == "chat") back = ch;
  }
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->sendData(text("back from b")));
  ASSERT_TRUE(
      server_.waitFor([&] { return server_.dataMessagesReceived("media", 302, true) >= 1; }));
  // Sent once the server had dealt with B's message, on the channel towards B that an echo of
  // it would take: when it arrives, an echo would be there before it.
  ASSERT_TRUE(a.channel->sendData(text("again from a")));
  ASSERT_TRUE(webrtc_test::waitUntil([&] { return b.subRecorder->messageCount() >= 3; },
                                     std::chrono::milliseconds(10000)));
  EXPECT_EQ(3u, b.subRecorder->messageCount());
  EXPECT_EQ(0u, a.subRecorder->messageCount());
  EXPECT_EQ(0u, a.pubRecorder->messageCount());

  // Once B gives up its subscription, A's messages no longer reach it.
  Json::Value body(Json::objectValue);
  body["feeds"].append(feed(301));
  auto event = b.request("unsubscribe", body, b.subscriberHandle);
  ASSERT_EQ("ok", str(at(event, {"plugindata", "data", "unsubscribed"})));
  b.answerOffer(event["jsep"]);
  uint64_t fromA = server_.dataMessagesReceived("media", 301);
  ASSERT_TRUE(a.channel->sendData(text("unheard")));
  ASSERT_TRUE(b.channel->sendData(text("chat again from b")));
  // C's next message follows B's own, which the server dealt with after the one from B's
  // subscriber connection: an echo of that to C would have come first.
  ASSERT_TRUE(webrtc_test::waitUntil([&] { return c.subRecorder->messageCount() >= 2; },
                                     std::chrono::milliseconds(10000)));
  {
    std::lock_guard<std::mutex> lock(c.subRecorder->mutex);
    std::vector<std::string> texts;
    for (const auto& m : c.subRecorder->messages) texts.push_back(m.text);
    EXPECT_EQ((std::vector<std::string>{"chat from b", "chat again from b"}), texts);
  }
  ASSERT_TRUE(server_.waitFor([&] { return server_.dataMessagesReceived("media", 301) > fromA; }));
  EXPECT_EQ(3u, b.subRecorder->messageCount());
}

// A subscriber whose first subscription has no data stream still receives the messages of a
// publisher with data channels that it subscribes later: its first offer carries the data
// section, which stays open when the data streams go.
TEST_F(RoomServerMediaTest, LaterDataPublisherReachesAnEarlierSubscriber) {
  Participant& a = people_[0];
  Participant& b = people_[1];
  Participant& c = people_[2];
  joinAndPublish(a, 401, true, false);
  join(b, 402, true);
  subscriberLogin(b, {401});
  if (HasFatalFailure()) return;
  auto offered = platform::rtc::parseSdp(b.wholeOffer, nullptr);
  ASSERT_TRUE(offered);
  size_t data = 0;
  for (const auto& m : offered->media)
    if (m.kind == "application" && !m.rejected()) ++data;
  EXPECT_EQ(1u, data) << b.wholeOffer;

  joinAndPublish(c, 403, true);
  subscribe(b, 403);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(
      webrtc_test::waitUntil([&] { return c.channel->readyState() == RTCDataChannelState::Open; }));
  ASSERT_TRUE(c.channel->sendData(RTCDataBuffer(std::string("late hello"), false)));
  ASSERT_TRUE(webrtc_test::waitUntil([&] { return b.subRecorder->messageCount() >= 1; },
                                     std::chrono::milliseconds(10000)));
  {
    std::lock_guard<std::mutex> lock(b.subRecorder->mutex);
    EXPECT_EQ("late hello", b.subRecorder->messages[0].text);
  }

  // Without data streams the section stays open, so a new data publisher is heard again.
  Json::Value body(Json::objectValue);
  body["feeds"].append(feed(403));
  auto event = b.request("unsubscribe", body, b.subscriberHandle);
  ASSERT_EQ("ok", str(at(event, {"plugindata", "data", "unsubscribed"})));
  b.answerOffer(event["jsep"]);
  subscribe(b, 403);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(c.channel->sendData(RTCDataBuffer(std::string("hello again"), false)));
  ASSERT_TRUE(webrtc_test::waitUntil([&] { return b.subRecorder->messageCount() >= 2; },
                                     std::chrono::milliseconds(10000)));
}

// A "recvdata" as its sender, receiver and text ("internal" marked), or empty for any other
// message.
std::string roomMessage(const Json::Value& m) {
  const Json::Value* data = platform::jsonObject(m, "recvdata");
  if (!data) return "";
  return std::to_string(idAt(m, {"recvdata", "from"})) + ">" +
         std::to_string(idAt(m, {"recvdata", "to"})) + " " + str((*data)["data"]) +
         (platform::jsonBool(*data, "internal").value_or(true) ? " internal" : "");
}

// Waits for the room message `last`; every room message that reached the participant until then.
std::vector<std::string> roomMessagesUntil(Participant& p, const std::string& last) {
  if (!p.client->waitFor([&](const Json::Value& m) { return roomMessage(m) == last; })) return {};
  std::vector<std::string> out;
  for (const auto& m : p.client->received()) {
    std::string text = roomMessage(m);
    if (!text.empty()) out.push_back(text);
    if (text == last) break;
  }
  return out;
}

// A publisher's quality broadcast names no sender once relayed on the data channels, so it
// reaches the others, those who receive its streams and those who do not, as a room message
// from it. Grades claimed for someone else or out of range go nowhere, and no broadcast goes
// on raw; other texts are relayed as before.
TEST_F(RoomServerMediaTest, QualityBroadcastsReachTheOthersAsRoomMessagesFromTheSender) {
  Participant& a = people_[0];
  Participant& b = people_[1];
  Participant& c = people_[2];
  joinAndPublish(a, 321, true);
  join(b, 322, true);
  join(c, 323, true);
  if (HasFatalFailure()) return;
  subscriberLogin(b, {321});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(
      webrtc_test::waitUntil([&] { return a.channel->readyState() == RTCDataChannelState::Open; }));

  const char* const sent[] = {
      R"({"type":1,"version":100,"userid":321,"txquality":2,"rxquality":3})",
      // Any version is a broadcast; only the grades travel on.
      R"({"type":1,"version":"x","userid":321,"txquality":4,"rxquality":1,"note":"more"})",
      R"({"type":1,"version":100,"userid":322,"txquality":5,"rxquality":5})",
      R"({"type":1,"version":100,"userid":321,"txquality":6,"rxquality":1})",
      R"({"type":1,"version":100,"userid":321,"txquality":-1,"rxquality":1})",
      R"({"type":1,"version":100,"userid":321,"txquality":"2","rxquality":1})",
      R"({"type":1,"version":100,"txquality":2,"rxquality":1})",
      "chat from a",
      R"({"type":2,"version":100,"userid":321,"txquality":2,"rxquality":1})",
      R"({"type":1,"version":100,"userid":321,"txquality":0,"rxquality":5})",
  };
  for (const char* text : sent) ASSERT_TRUE(a.channel->sendData(RTCDataBuffer(text, true)));
  // Longer than any broadcast is, a text is not read for one: it goes on as other texts do.
  const std::string overLong =
      R"({"type":1,"version":100,"userid":321,"txquality":1,"rxquality":1,"pad":")" +
      std::string(RTCQualityBroadcast::kMaxMessageSize, 'x') + "\"}";
  ASSERT_TRUE(a.channel->sendData(RTCDataBuffer(overLong, true)));
  const std::vector<std::string> heard = {
      R"(321>0 {"rxquality":3,"txquality":2,"type":1,"userid":321,"version":100})",
      R"(321>0 {"rxquality":1,"txquality":4,"type":1,"userid":321,"version":100})",
      R"(321>0 {"rxquality":5,"txquality":0,"type":1,"userid":321,"version":100})",
  };
  for (Participant* p : {&b, &c})
    EXPECT_EQ(roomMessagesUntil(*p, heard.back()), heard) << p->userId;

  // Sent after the grades on the same ordered channel: whatever of them was to be relayed raw
  // has reached B before this does.
  ASSERT_TRUE(a.channel->sendData(RTCDataBuffer(std::string("after the grades"), false)));
  ASSERT_TRUE(webrtc_test::waitUntil([&] { return b.subRecorder->messageCount() >= 4; },
                                     std::chrono::milliseconds(10000)));
  {
    std::lock_guard<std::mutex> lock(b.subRecorder->mutex);
    std::vector<std::string> texts;
    for (const auto& m : b.subRecorder->messages) texts.push_back(m.text);
    EXPECT_EQ(texts,
              (std::vector<std::string>{"chat from a", sent[8], overLong, "after the grades"}));
  }
  // The sender hears nothing of its own: a room message that C sends after the grades is the
  // first that reaches A.
  Json::Value body(Json::objectValue);
  body["data"] = "from c";
  c.client->send(test::pluginMessage(c.session, c.handle, "senddata", body));
  EXPECT_EQ(roomMessagesUntil(a, "323>0 from c"), std::vector<std::string>{"323>0 from c"});
}

// The core alone, with a send function that looks at the forwardings as each message leaves.
class CoreReplies {
 public:
  CoreReplies() {
    RoomCore::Options options;
    options.token = kDevelopmentToken;
    options.media = MediaMode::Engine;
    core_ = std::make_unique<RoomCore>(options, [this](uint64_t, const Json::Value& m) {
      sent_.push_back({m, core_->mediaRoutes().size()});
    });
  }

  // Handles the request and returns the final reply to its transaction (the one after an
  // acknowledgement) with the number of forwardings that ran when it was sent.
  std::pair<Json::Value, size_t> request(uint64_t connection, const Json::Value& message) {
    sent_.clear();
    core_->handleMessage(connection, message, std::chrono::steady_clock::now());
    for (auto it = sent_.rbegin(); it != sent_.rend(); ++it)
      if (it->first["transaction"] == message["transaction"]) return *it;
    ADD_FAILURE() << "no reply to " << str(message["transaction"]);
    return {Json::Value(), 0};
  }

  // Logs the user in on its own connection; its session id.
  uint64_t logIn(uint64_t connection, int64_t userId) {
    core_->connectionOpened(connection, {{"token", kDevelopmentToken}}, "127.0.0.1");
    auto [reply, routes] = request(connection, test::publisherSetup("app", "media", userId, "u"));
    room_ = idAt(reply, {"data", "room"});
    handle_[connection] = idAt(reply, {"data", "handle_id"});
    return idAt(reply, {"data", "session_id"});
  }

  uint64_t room() const { return room_; }
  uint64_t handle(uint64_t connection) { return handle_[connection]; }

 private:
  std::unique_ptr<RoomCore> core_;
  std::vector<std::pair<Json::Value, size_t>> sent_;
  std::map<uint64_t, uint64_t> handle_;
  uint64_t room_ = 0;
};

// A reply that makes a subscription leaves once the forwardings of the subscribed streams run:
// a publisher may send to the subscriber as soon as the subscriber has its reply.
TEST(RoomCoreMedia, SubscriptionRepliesLeaveOnceTheirForwardingsRun) {
  for (bool subscribeLater : {false, true}) {
    SCOPED_TRACE(subscribeLater ? "subscribe request" : "subscriber log-in");
    CoreReplies core;
    uint64_t publisherSession = core.logIn(1, 501);
    RTCPeerConnectionFactory factory;
    auto publisher =
        factory.peerConnectionWithConfiguration(RTCConfiguration(), {}, makeRecorder());
    publisher->addTrack(factory.audioTrackWithSource(factory.audioSourceWithConstraints({}), "a"),
                        {"local"});
    publisher->addTrack(factory.videoTrackWithSource(factory.videoSource(), "v"), {"local"});
    auto offer = createOffer(*publisher);
    ASSERT_TRUE(offer);
    Json::Value configure = test::pluginMessage(publisherSession, core.handle(1), "configure");
    configure["jsep"]["type"] = "offer";
    configure["jsep"]["sdp"] = offer->sdp();
    publisher->close();  // only its offer is needed
    ASSERT_EQ("ok",
              str(at(core.request(1, configure).first, {"plugindata", "data", "configured"})));

    uint64_t subscriberSession = core.logIn(2, 502);
    Json::Value feeds(Json::arrayValue);
    feeds.append(feed(501));
    auto [setuped, routesAtSetup] = core.request(
        2, test::subscriberSetup("app", static_cast<int64_t>(core.room()), 502, kDevelopmentToken,
                                 subscribeLater ? Json::Value(Json::arrayValue) : feeds));
    ASSERT_EQ("setuped", str(setuped["janus"]));
    if (!subscribeLater) {
      EXPECT_EQ(2u, routesAtSetup);
      continue;
    }
    Json::Value body(Json::objectValue);
    body["feeds"] = feeds;
    auto [event, routesAtEvent] =
        core.request(2, test::pluginMessage(subscriberSession, idAt(setuped, {"data", "handle_id"}),
                                            "subscribe", body));
    ASSERT_EQ("ok", str(at(event, {"plugindata", "data", "subscribed"})));
    EXPECT_EQ(2u, routesAtEvent);
  }
}

// On UDP a subscriber endpoint's offers announce the socket it really opened, within the
// configured range, and the certificate it handshakes with; each endpoint has a socket of its own.
TEST(MediaRelayUdp, SubscriberTransportIsTheEndpointsOwn) {
  platform::rtc::PacketNetworkSettings network;
  network.network = platform::rtc::PacketNetwork::Udp;
  network.udpPortMin = 41200;
  network.udpPortMax = 41299;
  MediaRelay relay(network);
  std::set<uint16_t> ports;
  for (auto [handle, sdes] : {std::pair{uint64_t{1}, false}, std::pair{uint64_t{2}, true}}) {
    auto transport = relay.subscriberTransport(handle, sdes);
    ASSERT_TRUE(transport);
    ASSERT_FALSE(transport->candidates.empty());
    for (const auto& line : transport->candidates) {
      auto candidate = platform::rtc::parseUdpCandidate(line);
      ASSERT_TRUE(candidate) << line;
      EXPECT_EQ(candidate->address, "127.0.0.1");
      EXPECT_GE(candidate->port, network.udpPortMin);
      EXPECT_LE(candidate->port, network.udpPortMax);
      ports.insert(candidate->port);
    }
    EXPECT_EQ(transport->fingerprint.rfind("sha-256 ", 0), 0u) << transport->fingerprint;
    EXPECT_FALSE(transport->iceUfrag.empty());
    EXPECT_FALSE(transport->icePwd.empty());
    EXPECT_FALSE(transport->sdesKey.empty());
    // Asked again, the handle's endpoint gives the same transport.
    auto again = relay.subscriberTransport(handle, sdes);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->candidates, transport->candidates);
    EXPECT_EQ(again->iceUfrag, transport->iceUfrag);
  }
  EXPECT_EQ(ports.size(), 2u);
  // One certificate per factory: the endpoints share it.
  EXPECT_EQ(relay.subscriberTransport(1, false)->fingerprint,
            relay.subscriberTransport(2, true)->fingerprint);
}

}  // namespace
}  // namespace roomserver
