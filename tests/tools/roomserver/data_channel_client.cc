/*
 * Joins a room with two local peer connections and a WebSocket, then turns the server's
 * data-channel texts into lines that a test can compare. Connecting has a fixed order: tracks and
 * channels, facts from the local offers, the join, descriptions built from the reply, and last the
 * engine with its callbacks. Incoming texts wait in two recorders until handOver() gives them to
 * the engine, whose callbacks append to events_. Requests travel the other way, from the engine
 * through its send callback to the matching channel. Nothing is handed over in the background, so
 * progress needs a call that polls, such as events() or waitUntil().
 */
#include "tests/tools/roomserver/data_channel_client.h"

#include <sstream>

#include "native/auric_core.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/json.h"
#include "platform/webrtc/sdp.h"
#include "tools/roomserver/room_server.h"

namespace roomserver::test {
namespace {

// A value that cannot be read as text becomes an empty string, so a missing fact does not stop the
// join here.
std::string str(const Json::Value& v) { return platform::jsonAsString(v).value_or(""); }
// A fact that the SDP core writes as a number or as text.
std::string fact(const Json::Value& v) {
  if (auto n = platform::jsonAsInt64(v)) return std::to_string(*n);
  return str(v);
}

// Messages on such a channel may arrive out of order, and one is given up after 10
// retransmissions.
RTCDataChannelConfiguration unreliable() {
  RTCDataChannelConfiguration configuration;
  configuration.isOrdered = false;
  configuration.maxRetransmits = 10;
  return configuration;
}

// The labels of the publisher's channels by MessageType, and whether each is reliable.
const std::pair<const char*, bool> kPublisherChannels[] = {
    {"QRTC_CLIENT_P2P_MESSAGE", true},
    {"QRTC_CLIENT_MESSAGE", true},
    {"QRTC_CLIENT_UNRELIABLE_MESSAGE", false},
    {"QRTC_CLIENT_BROADCAST_EVENT", false},
    {"QRTC_CLIENT_SIGNAL", true},
    {"QRTC_CLIENT_P2P_EVENT", true},
};

// Each stream starts with a space so that the result can follow a user id directly. A streaming
// video on mid "1" gives " video:1:1" with the state and " video:1" without it.
std::string streamsText(const std::vector<PublisherStream>& streams, bool withState) {
  std::string out;
  for (const auto& s : streams) {
    out += " " + s.type + ":" + s.mid;
    if (withState) out += s.streaming ? ":1" : ":0";
  }
  return out;
}

}  // namespace

// When connecting fails, the half-built client is destroyed on return, and its destructor closes
// the parts that already exist.
std::unique_ptr<ScriptedChannelClient> ScriptedChannelClient::join(const Options& options,
                                                                   std::string* error) {
  std::unique_ptr<ScriptedChannelClient> client(new ScriptedChannelClient());
  if (!client->connect(options, error)) return nullptr;
  return client;
}

ScriptedChannelClient::~ScriptedChannelClient() { close(); }

void ScriptedChannelClient::close() {
  // The WebSocket client is closed once: a second close would wait for an answer to come.
  if (closed_) return;
  closed_ = true;
  // Connecting can stop at any step, so each of these may still be null.
  if (pub_) pub_->close();
  if (sub_) sub_->close();
  if (socket_) socket_->close();
}

bool ScriptedChannelClient::connect(const Options& options, std::string* error) {
  // Returns false in every case, so a step can store its reason and leave in one statement; the
  // caller may pass no place for the reason.
  auto fail = [&](const std::string& what) {
    if (error) *error = what;
    return false;
  };
  const bool sdes = options.keyExchange == 2;
  factory_ = std::make_unique<RTCPeerConnectionFactory>();
  // Factory options apply to connections created afterwards, so they are set before the two below.
  if (options.keyExchange == 3) factory_->setOptions(RTCPeerConnectionFactoryOptions{true});
  // Only key exchange 1 keeps DTLS-SRTP; 2 and 3 both switch it off for the two connections.
  RTCMediaConstraints constraints =
      options.keyExchange != 1 ? RTCMediaConstraints({}, {{"DtlsSrtpKeyAgreement", "false"}})
                               : RTCMediaConstraints();
  pub_ = factory_->peerConnectionWithConfiguration(RTCConfiguration(), constraints, pubEvents_);
  sub_ = factory_->peerConnectionWithConfiguration(RTCConfiguration(), constraints, subEvents_);
  if (!pub_ || !sub_) return fail("no connections");
  // The tracks are added before the offer is made, because the offer's audio and video sections
  // supply the mids and SSRCs sent in the join.
  pub_->addTrack(factory_->audioTrackWithSource(factory_->audioSourceWithConstraints({}), "a"),
                 {"local"});
  pub_->addTrack(factory_->videoTrackWithSource(factory_->videoSource(), "v"), {"local"});
  for (const auto& [label, reliable] : kPublisherChannels) {
    auto channel =
        pub_->dataChannelForLabel(label, reliable ? RTCDataChannelConfiguration() : unreliable());
    if (channel) channel->setDelegate(pubEvents_);
    // A channel that could not be created is stored as null too. Skipping it would shift the later
    // ones, and channel() finds them by their position.
    pubChannels_.push_back(channel);
  }
  subSignal_ = sub_->dataChannelForLabel("QRTC_CLIENT_SIGNAL", RTCDataChannelConfiguration());
  if (subSignal_) subSignal_->setDelegate(subEvents_);
  for (const char* label : {"QRTC_CLIENT_UNRELIABLE_MESSAGE", "QRTC_CLIENT_BROADCAST_EVENT"}) {
    auto channel = sub_->dataChannelForLabel(label, unreliable());
    if (channel) channel->setDelegate(subEvents_);
    subOthers_.push_back(channel);
  }

  // The publisher's offer is applied locally at once, since the server's answer can only be set on
  // top of it.
  auto offer = webrtc_test::createOffer(*pub_);
  if (!offer || !webrtc_test::setDescription(*pub_, offer, true).empty())
    return fail("no publisher offer");
  // The subscriber connection answers with credentials of the client's choosing; its offer
  // only shows its certificate.
  auto subOffer = webrtc_test::createOffer(*sub_);
  auto subParsed = subOffer ? platform::rtc::parseSdp(subOffer->sdp(), nullptr) : std::nullopt;
  if (!subParsed || subParsed->media.empty()) return fail("no subscriber offer");
  const std::string subFingerprint = subParsed->media[0].fingerprint;
  const char* mode = sdes ? "sdes" : options.keyExchange == 3 ? "none" : "dtls";
  // The same core reads the facts from the offer and later writes the descriptions, so both follow
  // one key exchange mode.
  AuricCore core(mode, false);
  // Payload types 96 for H.264 and 111 for Opus are named again in the stream facts below; the two
  // places have to agree.
  auto pubFacts = core.parsePublisherOfferSdp(offer->sdp(), "h264", "opus", 96, 111);
  auto pubJson = pubFacts ? platform::jsonParse(*pubFacts) : std::nullopt;
  if (!pubJson) return fail("no publisher facts");
  auto ice = [](const Json::Value& facts) {
    return RtcSdpIceResult{str(facts["audio_iceUfrag"]), str(facts["audio_icePwd"]),
                           str(facts["audio_hash"]), str(facts["audio_algo"])};
  };
  audioMid_ = str((*pubJson)["audio_mid"]);
  videoMid_ = str((*pubJson)["video_mid"]);
  QrtcJoinStreams streams;
  streams.publisher.ice = ice(*pubJson);
  streams.publisher.audio = RtcSdpMediaResult{111, audioMid_, fact((*pubJson)["audio_ssrc"])};
  streams.publisher.video = RtcSdpMediaResult{96, videoMid_, fact((*pubJson)["video_ssrc"])};
  RtcSdpIceResult subIce;
  // User 7 gets the ufrag "Cs7". These credentials go out in the join and return in the client's
  // own answer further down, so both must use the same `subIce`.
  subIce.ufrag = "Cs" + std::to_string(options.userId);
  subIce.pwd = "clientsecretpassword0123";
  // With sdes there is no certificate to show: the fingerprint field carries a fixed text instead,
  // and the type field names the SRTP suite.
  if (sdes) {
    subIce.fingerprint = "Y2xpZW50c2lkZWtleWNsaWVudHNpZGVrZXljbGll";
    subIce.type = "AES_CM_128_HMAC_SHA1_80";
  } else {
    // Drops the algorithm in front: "sha-256 AB:CD" becomes "AB:CD". Without a space, find() gives
    // npos, adding 1 wraps to 0, and the whole text stays.
    subIce.fingerprint = subFingerprint.substr(subFingerprint.find(' ') + 1);
    subIce.type = "sha-256";
  }
  RtcSdpParserResult subscriber;
  subscriber.ice = subIce;
  streams.subscriber = subscriber;
  // The same SSRCs are written into the server's offer below, so what the join announces and what
  // the subscriber connection expects are equal.
  streams.audioSsrcs.assign(std::begin(kAudioSsrcs), std::end(kAudioSsrcs));
  streams.videoSsrcs.assign(std::begin(kVideoSsrcs), std::end(kVideoSsrcs));
  streams.subscribeMode = options.subscribeMode;
  QrtcJoinIdentity identity;
  identity.appId = "app";
  identity.roomName = options.room;
  identity.userId = options.userId;
  identity.display = "user" + std::to_string(options.userId);
  identity.token = kDevelopmentToken;
  identity.mediaServerIp = "127.0.0.1";
  identity.sdkTag = "test";
  identity.audioCodec = "opus";
  identity.keyExchangeMethod = options.keyExchange;
  Json::Value join(Json::objectValue);
  join["qrtc"] = "qrtc_join";
  // The reply is found by this transaction, which is read back from `join` after sending.
  join["transaction"] = newTransaction();
  join["version"] = "qrtc_v4";
  join["body"] = buildQrtcJoinBody(identity, streams);

  TestClient::Options socket;
  socket.port = options.port;
  socket.target = queryTarget(kDevelopmentToken, options.userId) + "&enablePruneSignal=true";
  socket_ = TestClient::connect(socket, error);
  // TestClient::connect was given `error` itself, so no other reason is stored here.
  if (!socket_) return false;
  socket_->send(join);
  auto reply = socket_->waitForReply(str(join["transaction"]));
  if (!reply) return fail("no reply to the join");
  auto joined = readQrtcJoined(*reply, options.keyExchange, error);
  if (!joined || !joined->publisher || !joined->subscriber)
    return fail("unusable reply " + platform::jsonCompact(*reply).value_or(""));
  joined_ = *joined;

  auto answer = core.mockPublisherAnswerSdp(joined_.publisher->params, true, true, false);
  std::vector<uint32_t> audio(std::begin(kAudioSsrcs), std::end(kAudioSsrcs));
  std::vector<uint32_t> video(std::begin(kVideoSsrcs), std::end(kVideoSsrcs));
  // The names run opposite to the use: the text from mockSubscriberAnswerSdp is applied as the
  // server's offer, and the one from mockSubscriberOfferSdp as the client's answer.
  auto remoteOffer = core.mockSubscriberAnswerSdp(joined_.subscriber->params, audio, video, {},
                                                  true, true, false, 2);
  // The address comes from the reply, but the ufrag, password and fingerprint are those the join
  // announced. "active" makes the client the side that opens the DTLS handshake.
  SyntheSdpParams own(joined_.subscriber->params.ip, joined_.subscriber->params.port, subIce.ufrag,
                      subIce.pwd, "active", subIce.fingerprint);
  auto localAnswer = core.mockSubscriberOfferSdp(own, true, true, false, 2);
  if (!answer || !remoteOffer || !localAnswer) return fail("no descriptions from the reply");
  auto set = [](RTCPeerConnection& pc, RTCSdpType type, const std::string& text, bool local) {
    return webrtc_test::setDescription(pc, std::make_shared<RTCSessionDescription>(type, text),
                                       local);
  };
  // Each step runs only if the one before was accepted, so `refused` keeps the first reason. On
  // the subscriber connection the remote offer has to be in place before the local answer can be
  // set.
  std::string refused = set(*pub_, RTCSdpType::Answer, *answer, false);
  if (refused.empty()) refused = set(*sub_, RTCSdpType::Offer, *remoteOffer, false);
  if (refused.empty()) refused = set(*sub_, RTCSdpType::Answer, *localAnswer, true);
  if (!refused.empty()) return fail("description refused: " + refused);

  engine_ = std::make_unique<RtcDataChannelHandler>(platform::DispatchQueue::main());
  RoomBaseData base;
  // The engine gets the ids from the join before any text is handed to it; a reply without a room
  // id gives room 0.
  base.userId = static_cast<uint64_t>(options.userId);
  base.roomId = static_cast<uint64_t>(joined_.roomId.value_or(0));
  base.publisherHandleId = static_cast<uint64_t>(joined_.publisher->handleId);
  base.subscriberHandleId = static_cast<uint64_t>(joined_.subscriber->handleId);
  engine_->SetRoomBaseData(base);
  // The engine names a direction and a message type, and channel() picks the channel. A message
  // for which there is none is dropped silently.
  engine_->SetSendMessageCallback(
      [this](DataChannelDirection direction, MessageType type, const std::string& text) {
        if (auto c = channel(direction, type)) c->sendData(RTCDataBuffer(text, true));
      });
  engine_->SetOnQRTCUpCallback([this](const QRTCUpInfo& up) {
    record("qrtcup " + std::to_string(up.handleId) + " " + up.clientUdpIp);
  });
  engine_->SetOnFeedInfoCallback([this](const FeedInfo& f) {
    record("feed " + f.mid + " " + f.type + " " + std::to_string(f.feedId) + ":" + f.feedMid);
  });
  // Each publisher gets its own line, so a list of two adds two events and an empty list adds
  // none.
  engine_->SetOnPublisherListCallback([this](std::vector<PublisherInfo> list) {
    for (const auto& p : list)
      record("publishers " + std::to_string(p.userId) + streamsText(p.streams, true));
  });
  engine_->SetOnRemoteUserJoinedCallback([this](const PublisherInfo& p) {
    record("joined " + std::to_string(p.userId) + " " + p.display + streamsText(p.streams, false));
  });
  engine_->SetOnRemoteUserPublishStreamCallback([this](const PublisherInfo& p) {
    record("published " + std::to_string(p.userId) + streamsText(p.streams, false));
  });
  engine_->SetOnRemoteUserLeavedCallback(
      [this](uint64_t user) { record("leaved " + std::to_string(user)); });
  engine_->SetOnUserEventCallback([this](const UserEvent& e) {
    record("user-event " + UserEventTypeToString(e.type) + " " + std::to_string(e.userId));
  });
  engine_->SetOnUserCustomMessageCallback([this](const UserCustomMessage& m) {
    record("message " + std::to_string(m.fromUserId) + " " + std::to_string(m.toUserId) + " " +
           m.message);
  });

  // This is the plain wait, not the member of the same name: texts that arrive meanwhile stay in
  // the recorders until the first hand-over. A channel that is null never counts as open, so it
  // ends in the timeout and a failed join.
  bool open = platform::test::waitUntil([&] {
    for (const auto& c : pubChannels_)
      if (!c || c->readyState() != RTCDataChannelState::Open) return false;
    for (const auto& c : subOthers_)
      if (!c || c->readyState() != RTCDataChannelState::Open) return false;
    return subSignal_ && subSignal_->readyState() == RTCDataChannelState::Open;
  });
  return open || fail("signalling channels did not open");
}

// Direction 1 means the subscriber's signal channel, whatever the type. Any other direction uses
// the type as an index into the publisher's channels: type 4 is QRTC_CLIENT_SIGNAL, while -1 or 6
// gives null.
std::shared_ptr<RTCDataChannel> ScriptedChannelClient::channel(int64_t direction,
                                                               int64_t type) const {
  if (direction == 1) return subSignal_;
  if (type < 0 || static_cast<size_t>(type) >= pubChannels_.size()) return nullptr;
  return pubChannels_[static_cast<size_t>(type)];
}

void ScriptedChannelClient::record(std::string event) { events_.push_back(std::move(event)); }

std::vector<webrtc_test::Recorder::Message> ScriptedChannelClient::texts(bool subscriber) {
  auto& recorder = subscriber ? *subEvents_ : *pubEvents_;
  // The list is copied under the recorder's lock, so callers can go through it while new messages
  // come in.
  std::lock_guard<std::mutex> lock(recorder.mutex);
  return recorder.messages;
}

// Each recorder keeps its full list, and a counter marks how far the engine has got: with 5 texts
// and a counter of 3, the texts at 3 and 4 are handed over. Publisher texts go first, so the order
// between the two connections is not the order of arrival. Texts that come during the loop wait
// for the next call.
void ScriptedChannelClient::handOver() {
  for (bool subscriber : {false, true}) {
    auto all = texts(subscriber);
    size_t& handed = subscriber ? handedSub_ : handedPub_;
    for (; handed < all.size(); ++handed) engine_->ProcessMessage(all[handed].text);
  }
}

// The list holds everything since the join and is never cleared, so an event seen once is found
// again by later checks.
std::vector<std::string> ScriptedChannelClient::events() {
  handOver();
  return events_;
}

// The whole line has to match; "leaved 1" does not find "leaved 12".
bool ScriptedChannelClient::hasEvent(const std::string& event) {
  auto all = events();
  return std::find(all.begin(), all.end(), event) != all.end();
}

bool ScriptedChannelClient::waitUntil(const std::function<bool()>& predicate,
                                      std::chrono::milliseconds timeout) {
  return platform::test::waitUntil(
      [&] {
        // Handing over before each check lets the predicate see events and responses that came
        // since the last one. Without it, a wait for an engine callback would run until the
        // timeout.
        handOver();
        return predicate();
      },
      timeout);
}

std::optional<SignalResponse> ScriptedChannelClient::awaitResponse(
    const std::function<void(SignalResponseCallback)>& request) {
  // The engine keeps the callback until a reply comes, which may be after this wait gave up.
  auto response = std::make_shared<std::optional<SignalResponse>>();
  request([response](const SignalResponse& r) { *response = r; });
  // The default timeout of 5 seconds applies; if no response has come by then, the result is
  // empty.
  waitUntil([&] { return response->has_value(); });
  return *response;
}

std::optional<SignalResponse> ScriptedChannelClient::updateStreams(
    const std::vector<SubscribeFeed>& feeds) {
  return awaitResponse([&](SignalResponseCallback done) { engine_->SubscribeStream(feeds, done); });
}

std::optional<SignalResponse> ScriptedChannelClient::unsubscribe(
    const std::vector<ConfiguredStreamInfo>& streams) {
  return awaitResponse([&](SignalResponseCallback done) { engine_->Unsubscribe(streams, done); });
}

std::optional<SignalResponse> ScriptedChannelClient::configureReceive(
    const std::vector<ConfiguredStreamInfo>& streams) {
  return awaitResponse(
      [&](SignalResponseCallback done) { engine_->ConfigureSubscribedStream(streams, done); });
}

std::optional<SignalResponse> ScriptedChannelClient::pauseResume(
    const std::vector<ConfiguredPublishStreamInfo>& streams) {
  return awaitResponse(
      [&](SignalResponseCallback done) { engine_->ConfigurePublishState(streams, done); });
}

// Goes past the engine straight to the channel, so a test can send texts that the engine would not
// write. A label that this side does not have sends nothing.
void ScriptedChannelClient::sendText(bool subscriber, const std::string& label,
                                     const std::string& text) {
  std::shared_ptr<RTCDataChannel> target;
  if (subscriber) {
    target = label == "QRTC_CLIENT_SIGNAL" ? subSignal_ : nullptr;
    // The labels can be read without a null check, because a successful join has seen every
    // channel open.
    for (const auto& c : subOthers_)
      if (c->label() == label) target = c;
  } else {
    for (const auto& c : pubChannels_)
      if (c->label() == label) target = c;
  }
  if (target) target->sendData(RTCDataBuffer(text, true));
}

}  // namespace roomserver::test
