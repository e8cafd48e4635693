/*
 * Runs a session's signalling once its peer connections exist. Local descriptions are first
 * reduced to JSON facts by synopsSdp; requestJoinRtcRoom turns these into one join request with
 * freshly drawn receive SSRCs, and syntheSdp later builds descriptions from the same state. After
 * the join, requests go through onQueue to the message bridge, whose reports come back through the
 * delegate overrides. Two locks split the state: sdpMutex_ covers facts, join flags and SSRC
 * lists, bookMutex_ the track maps. Where both are needed, sdpMutex_ is taken first. setupChannel
 * has to come before everything else.
 */
#include "native/rtc_media_channel.h"

#include "native/core_log.h"
#include "platform/foundation/json.h"
#include "platform/webrtc/qrtc_setting.h"
#include "platform/webrtc/rtc_media_stream_track.h"
#include "platform/webrtc/rtc_session_description.h"
#include "sdk/model/rtc_message_info.h"
#include "signal/rtc_signal_channel.h"
#include "signal/rtc_signal_settings.h"
#include "signal/rtc_subscriber_sections.h"

namespace {

constexpr int32_t kMaxAllocatedStreams = 32;
// RTP payload types from the dynamic range, handed to both parses in synopsSdp so that publisher
// and subscriber facts use the same numbers.
constexpr int32_t kVideoPt = 96;
constexpr int32_t kAudioPt = 111;

// Accepts a number as well as a string, so an SSRC written as 1234 or "1234" gives the same text.
// A missing member or one of another type gives an empty text, which callers cannot tell from a
// stored empty one.
std::string jsonText(const Json::Value& facts, const char* key) {
  const Json::Value* member = platform::jsonMember(facts, key);
  if (!member) return {};
  if (member->isString()) return member->asString();
  if (auto n = platform::jsonAsInt64(*member)) return std::to_string(*n);
  return {};
}

// A missing or non-integer member reads as 0.
int32_t jsonInt(const Json::Value& facts, const char* key) {
  return static_cast<int32_t>(platform::jsonInt64(facts, key).value_or(0));
}

// Folds three failures into one absent result: no text, text that does not parse, and JSON that is
// not an object. Callers can then read members without a further type check.
std::optional<Json::Value> factsObject(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = platform::jsonParse(*text);
  if (!parsed || !parsed->isObject()) return std::nullopt;
  return parsed;
}

// A connection's ICE credentials and key facts. They are the same in every section of one
// description; a publisher without audio has them only in its video section.
RtcSdpIceResult iceFacts(const Json::Value& facts) {
  // One test picks the prefix for all four values, so a credential from one section is not mixed
  // with a key fact from the other.
  const bool audio = !jsonText(facts, "audio_iceUfrag").empty();
  const std::string prefix = audio ? "audio_" : "video_";
  return RtcSdpIceResult{
      jsonText(facts, (prefix + "iceUfrag").c_str()), jsonText(facts, (prefix + "icePwd").c_str()),
      jsonText(facts, (prefix + "hash").c_str()), jsonText(facts, (prefix + "algo").c_str())};
}

std::string subscribeModeName(int64_t mode) {
  if (mode == 1) return "auto";
  if (mode == 2) return "audio_auto";
  // Covers every other number, including 0, the mode a session has before set-up.
  return "manual";
}

}  // namespace

// C++ makes the first run of a local static thread-safe, so two sessions starting at the same time
// still get one queue.
std::shared_ptr<platform::DispatchQueue> RtcMediaChannel::dataChannelQueue() {
  // Shared by every session and never destroyed: tasks of a released session may still be in it.
  static auto* queue = new std::shared_ptr<platform::DispatchQueue>(
      platform::DispatchQueue::create("qvrtc.ios.thread.datachannel"));
  return *queue;
}

void RtcMediaChannel::onQueue(std::function<void(RtcMediaChannel&)> step) {
  if (released_.load() || !queue_) return;
  // The flag is tested again when the step runs, because the session may be released while the
  // step waits in the queue.
  auto guarded = [step = std::move(step)](RtcMediaChannel& self) {
    if (!self.released_.load()) step(self);
  };
  if (queue_->isCurrent()) {
    guarded(*this);
    return;
  }
  // A waiting step does not keep the session alive; if the last owner lets go first, the step is
  // skipped.
  std::weak_ptr<RtcMediaChannel> weak = weak_from_this();
  queue_->async([weak, guarded = std::move(guarded)] {
    if (auto self = weak.lock()) guarded(*self);
  });
}

// Creates the queue link and the bridge that later methods use without a null check, and clears
// what an earlier join left, so the same object can join again after a release.
void RtcMediaChannel::setupChannel(std::weak_ptr<RtcMediaChannelDelegate> delegate,
                                   int64_t subscribeMode, int32_t allocatedStreams,
                                   bool enableFlexfec, const std::string& encryptMode,
                                   std::shared_ptr<RtcSignalSettings> settings) {
  delegate_ = std::move(delegate);
  queue_ = dataChannelQueue();
  {
    std::lock_guard<std::mutex> lock(sdpMutex_);
    // Facts, flags and SSRC lists are reset under one lock, so requestJoinRtcRoom cannot pair old
    // facts with a cleared join flag.
    sdpProxy_ = std::make_unique<AuricCore>(encryptMode, false);
    offerSdpJson_.reset();
    answerSdpJson_.reset();
    isRequestedJoinRoom_ = false;
    isChannelOpened_ = false;
    nsAudioSsrcs_.clear();
    nsVideoSsrcs_.clear();
    flexfecSsrcs_.clear();
  }
  jsonProxy_ = AuricMessage::init(queue_);
  // Needs the object to be owned by a shared_ptr already; otherwise weak_from_this() is empty and
  // the bridge has no one to report to.
  jsonProxy_->setup(weak_from_this());
  settings_ = std::move(settings);
  // Reads settings_, so it has to follow the assignment above.
  const RtcLocalMediaKinds kinds = localMediaKinds();
  // A session with neither local audio nor local video counts as screen sharing. This one flag
  // later drops the subscriber side from the join and turns both publisher sections back on.
  isScreenSharing_ = !kinds.audio && !kinds.video;
  mSubscribeMode_ = subscribeMode;
  enableFlexfec_ = enableFlexfec;
  // Keeps the count between 1 and 32: a request for 0 gives 1, a request for 50 gives 32.
  mAllocatedStreams_ = std::clamp(allocatedStreams, 1, kMaxAllocatedStreams);
  // Lowered last. When a released session is set up again, onQueue refuses steps until the fields
  // above are in place.
  released_ = false;
}

// The user id and nickname are copied into room data, events and state broadcasts at the moment
// those are sent, so this has to be called before them.
void RtcMediaChannel::setWss(std::weak_ptr<RtcSignalChannel> signalChannel, int64_t userId,
                             const std::string& nickName) {
  signalChannel_ = std::move(signalChannel);
  userId_ = userId;
  nickName_ = nickName;
}

void RtcMediaChannel::addVideoTrack(std::shared_ptr<RTCMediaStreamTrack> track,
                                    const std::string& mid) {
  onQueue([track = std::move(track), mid](RtcMediaChannel& self) {
    std::lock_guard<std::mutex> lock(self.bookMutex_);
    // A second track with the same mid replaces the first. The lock is for readers on other
    // threads; writers already take turns on the queue.
    self.allocatedVideoTrackDict_[mid] = track;
  });
}

void RtcMediaChannel::addAudioTrack(std::shared_ptr<RTCMediaStreamTrack> track,
                                    const std::string& mid) {
  onQueue([track = std::move(track), mid](RtcMediaChannel& self) {
    std::lock_guard<std::mutex> lock(self.bookMutex_);
    // setRemoteAudioPlayVolume walks this map, so a track added later does not get a volume that
    // was set earlier.
    self.allocatedAudioTrackDict_[mid] = track;
  });
}

void RtcMediaChannel::synopsSdp(int64_t kind, const std::string& sdp) {
  // Kinds 1 and 2 stand for descriptions that syntheSdp makes itself; they hold no local facts and
  // are ignored.
  if (kind != 0 && kind != 3) return;
  std::lock_guard<std::mutex> lock(sdpMutex_);
  if (!sdpProxy_) return;
  if (kind == 0) {
    offerSdpJson_ = sdpProxy_->parsePublisherOfferSdp(sdp, "h264", "opus", kVideoPt, kAudioPt);
  } else {
    answerSdpJson_ = sdpProxy_->parseSubscriberAnswerSdp(sdp, "h264", "opus", kVideoPt, kAudioPt);
  }
}

// Records the state and nothing more. A join refused because the socket was closed is not retried
// from here; requestJoinRtcRoom has to be called again.
void RtcMediaChannel::setIsChannelOpened(bool opened) {
  std::lock_guard<std::mutex> lock(sdpMutex_);
  isChannelOpened_ = opened;
}

bool RtcMediaChannel::isRequestedJoinRoom() const {
  std::lock_guard<std::mutex> lock(sdpMutex_);
  return isRequestedJoinRoom_;
}

int64_t RtcMediaChannel::randomSsrc() {
  // The remainder lies in 0 to 2147483646, so results run from 1000000000 to 3147483646: a draw of
  // 5 gives 1000000005, a draw of 2147483647 gives 1000000000. All fit in an unsigned 32-bit SSRC.
  // The generator has no lock of its own, so the caller must hold sdpMutex_.
  return int64_t(uint32_t(random_()) % 2147483647u) + 1000000000;
}

// Expects sdpMutex_ to be held and the three lists to be empty, since it appends. Index i in each
// list belongs to the same allocated stream; without FlexFEC the third list stays empty.
void RtcMediaChannel::allocateSubscriberSsrcs() {
  for (int32_t i = 0; i < mAllocatedStreams_; ++i) {
    nsAudioSsrcs_.push_back(randomSsrc());
    nsVideoSsrcs_.push_back(randomSsrc());
    if (enableFlexfec_) flexfecSsrcs_.push_back(randomSsrc());
  }
  std::map<std::string, std::string> mids;
  // The mids come from the shared section layout rather than being counted here, so the map
  // follows the same numbering as that layout.
  for (const RtcSubscriberSection& section :
       rtcSubscriberSections(localMediaKinds(), nsAudioSsrcs_, nsVideoSsrcs_, flexfecSsrcs_)) {
    mids[section.mid()] = std::to_string(section.ssrc);
  }
  // Taken while the caller holds sdpMutex_. Code that locks the two in the opposite order could
  // deadlock with a join.
  std::lock_guard<std::mutex> lock(bookMutex_);
  midSsrcDict_ = std::move(mids);
}

void RtcMediaChannel::requestJoinRtcRoom() {
  std::optional<RtcSdpParserResult> publisher, subscriber;
  std::vector<int64_t> audioSsrcs, videoSsrcs, fecSsrcs;
  {
    // The checks and the setting of the flag share one lock, so of two threads calling at once
    // only one gets through.
    std::lock_guard<std::mutex> lock(sdpMutex_);
    if (!offerSdpJson_) {
      CoreLog(kCoreLogInfo, "[ravo] join room request fail, offer sdp is nil");
      return;
    }
    // Screen sharing receives nothing, so it can join on the publisher's facts alone.
    if (!answerSdpJson_ && !isScreenSharing_) {
      CoreLog(kCoreLogInfo, "[ravo] join room request fail, answer sdp is nil");
      return;
    }
    if (isRequestedJoinRoom_ || !isChannelOpened_ || released_.load()) {
      CoreLog(kCoreLogInfo, "[ravo] join room request fail, wss not opened or once requested");
      return;
    }
    isRequestedJoinRoom_ = true;
    publisher = createSdpParserResult(offerSdpJson_, true);
    if (!isScreenSharing_) {
      subscriber = createSdpParserResult(answerSdpJson_, false);
      allocateSubscriberSsrcs();
    }
    // Copied so that the channel can be called after the lock is released; it may then call back
    // into methods such as isRequestedJoinRoom() without blocking on sdpMutex_.
    audioSsrcs = nsAudioSsrcs_;
    videoSsrcs = nsVideoSsrcs_;
    fecSsrcs = flexfecSsrcs_;
  }
  if (auto channel = signalChannel()) {
    // The video list comes before the audio list. Both have the same type, so a swap would compile
    // and assign the SSRCs to the wrong kind.
    channel->joinRtcRoomV4(publisher, subscriber, subscribeModeName(mSubscribeMode_), videoSsrcs,
                           audioSsrcs, fecSsrcs, isScreenSharing_);
  }
}

std::optional<RtcSdpParserResult> RtcMediaChannel::createSdpParserResult(
    const std::optional<std::string>& facts, bool isPublisher) const {
  std::optional<Json::Value> json = factsObject(facts);
  if (!json) {
    CoreLog(kCoreLogError, "[ravo] received unexpected janus message:%s",
            facts ? facts->c_str() : "(null)");
    return std::nullopt;
  }
  RtcSdpParserResult result;
  result.ice = iceFacts(*json);
  // Both sections are present from the start, with default values. A subscriber result keeps them
  // so, and a publisher without audio or video keeps the default for that kind.
  result.audio = RtcSdpMediaResult{};
  result.video = RtcSdpMediaResult{};
  if (!isPublisher) return result;
  const RtcLocalMediaKinds kinds = localMediaKinds();
  // Screen sharing was recognised by both kinds being off, so the flag has to switch them on again
  // here.
  const bool audio = kinds.audio || isScreenSharing_;
  const bool video = kinds.video || isScreenSharing_;
  if (audio) {
    result.audio = RtcSdpMediaResult{jsonInt(*json, "audio_pt"), jsonText(*json, "audio_mid"),
                                     jsonText(*json, "audio_ssrc")};
  }
  if (!video) return result;
  result.video = RtcSdpMediaResult{jsonInt(*json, "video_pt"), jsonText(*json, "video_mid"),
                                   jsonText(*json, "video_ssrc")};
  // The presence of the SSRC member alone decides; otherwise flexfec stays absent. An audio-only
  // publisher has returned before this point.
  if (platform::jsonMember(*json, "video_flexfec_ssrc")) {
    result.flexfec = RtcSdpFlexfecResult{jsonInt(*json, "video_flexfec_pt"),
                                         jsonInt(*json, "video_flexfec_clock_rate"),
                                         jsonText(*json, "video_flexfec_ssrc")};
    CoreLog(kCoreLogInfo, "[ravo] received flexfec ssrc:%s, pt:%d, rate:%d",
            result.flexfec->ssrc.c_str(), result.flexfec->pt, result.flexfec->clockRate);
  }
  return result;
}

std::optional<std::string> RtcMediaChannel::syntheSdp(int64_t kind, const SyntheSdpParams& params) {
  std::lock_guard<std::mutex> lock(sdpMutex_);
  if (!sdpProxy_) return std::nullopt;
  // Binds by position, so the order of the members in RtcLocalMediaKinds matters here.
  const auto [audio, video] = localMediaKinds();
  auto unsigned32 = [](const std::vector<int64_t>& list) {
    // Loses nothing for SSRCs from randomSsrc(), which stay below 2^32.
    return std::vector<uint32_t>(list.begin(), list.end());
  };
  switch (kind) {
    case 1:
      // The publisher's description includes both sections for screen sharing; the two subscriber
      // cases below use the plain kinds, which are both off then.
      return sdpProxy_->mockPublisherAnswerSdp(params, audio || isScreenSharing_,
                                               video || isScreenSharing_, enableFlexfec_);
    // Despite the name of the call, this text serves as an answer: mockSubscriberAnswerSdp wraps
    // kind 2 as RTCSdpType::Answer.
    case 2:
      return sdpProxy_->mockSubscriberOfferSdp(params, audio, video, enableFlexfec_,
                                               mAllocatedStreams_);
    // Uses the SSRCs drawn by the join. Before requestJoinRtcRoom has run, the three lists are
    // empty.
    case 3:
      return sdpProxy_->mockSubscriberAnswerSdp(
          params, unsigned32(nsAudioSsrcs_), unsigned32(nsVideoSsrcs_), unsigned32(flexfecSsrcs_),
          audio, video, enableFlexfec_, mAllocatedStreams_);
    default:
      return std::nullopt;
  }
}

std::shared_ptr<RTCSessionDescription> RtcMediaChannel::mockSubscriberAnswerSdp(
    const std::optional<std::string>& ip, int32_t port) {
  std::optional<Json::Value> facts;
  {
    // Held for this read alone: syntheSdp below locks the same mutex, and std::mutex is not
    // recursive, so keeping it would deadlock.
    std::lock_guard<std::mutex> lock(sdpMutex_);
    facts = factsObject(answerSdpJson_);
  }
  if (!facts) return nullptr;
  RtcSdpIceResult ice = iceFacts(*facts);
  // "active" is the DTLS role in which this side starts the handshake.
  SyntheSdpParams params =
      SyntheSdpParams::initWithIp(ip, port, ice.ufrag, ice.pwd, "active", ice.fingerprint);
  std::optional<std::string> sdp = syntheSdp(2, params);
  if (!sdp) return nullptr;
  return std::make_shared<RTCSessionDescription>(RTCSdpType::Answer, *sdp);
}

void RtcMediaChannel::setRoomBaseData(std::optional<int64_t> roomId,
                                      std::optional<int64_t> publisherId,
                                      std::optional<int64_t> subscriberId) {
  // Filled on the caller's thread and captured by value, so the queued step does not depend on
  // userId_ at the time it runs. A missing id becomes 0.
  NSRoomBaseData data;
  data.userId = userId_;
  data.roomId = int64_t(int32_t(roomId.value_or(0)));
  data.publisherHandleId = publisherId.value_or(0);
  data.subscriberHandleld = subscriberId.value_or(0);
  onQueue([data](RtcMediaChannel& self) { self.jsonProxy_->setRoomBaseData(data); });
}

void RtcMediaChannel::processMessage(const std::string& text) {
  if (released_.load() || !queue_) return;
  std::weak_ptr<RtcMediaChannel> weak = weak_from_this();
  // Always queued, also on the queue itself, so that texts keep their order.
  queue_->async([weak, text] {
    auto self = weak.lock();
    if (self && !self->released_.load()) self->jsonProxy_->processMessage(text);
  });
}

void RtcMediaChannel::configPublishState(bool sending, bool audio, bool video) {
  std::vector<NSConfiguredPublishStreamInfo> streams;
  // Audio is fixed to type 0 on mid "0" and video to type 1 on mid "1". With both flags off there
  // is nothing to configure and no request goes out.
  if (audio) streams.emplace_back(0, "0", sending, "client");
  if (video) streams.emplace_back(1, "1", sending, "client");
  if (streams.empty()) return;
  onQueue([streams](RtcMediaChannel& self) {
    // The response is ignored, so the caller does not learn whether the server accepted the
    // change.
    self.jsonProxy_->configurePublishState(streams, [](const NSSignalResponse&) {});
  });
}

void RtcMediaChannel::broadcastEvent(int64_t type) {
  NSUserEvent event;
  event.type = type;
  event.userId = userId_;
  event.nickName = nickName_;
  onQueue([event](RtcMediaChannel& self) { self.jsonProxy_->broadcastEvent(event); });
}

void RtcMediaChannel::broadcastUserState(const std::string& state) {
  NSUserState userState;
  userState.userId = userId_;
  userState.nickName = nickName_;
  userState.attribute = "";
  userState.broadcastInfo = state;
  // Lists both streams as sending on the same fixed mids as configPublishState, whatever is being
  // published at the time.
  userState.streamsInfo =
      std::vector<NSConfiguredPublishStreamInfo>{{0, "0", true, ""}, {1, "1", true, ""}};
  onQueue([userState](RtcMediaChannel& self) { self.jsonProxy_->broadcastUserState(userState); });
}

void RtcMediaChannel::sendUserCustomMessage(const std::string& message, int64_t fromUserId,
                                            int64_t toUserId, bool reliable) {
  onQueue([=](RtcMediaChannel& self) {
    self.jsonProxy_->sendUserCustomMessage(message, fromUserId, toUserId, reliable);
  });
}

void RtcMediaChannel::setRemoteAudioPlayVolume(float volume) {
  onQueue([volume](RtcMediaChannel& self) {
    TrackMap tracks;
    {
      std::lock_guard<std::mutex> lock(self.bookMutex_);
      // Works on a copy so that the delegate is called without the lock; a delegate that asks for
      // subscribedUsers() in return would otherwise block itself.
      tracks = self.allocatedAudioTrackDict_;
    }
    auto d = self.delegate();
    if (!d) return;
    for (const auto& [mid, track] : tracks) {
      // Entries that are not audio tracks, null ones included, fail the cast and are skipped.
      if (auto audio = std::dynamic_pointer_cast<RTCAudioTrack>(track)) d->setVolume(volume, audio);
    }
  });
}

void RtcMediaChannel::releaseChannel() {
  // Raised before the wait below, so steps already queued find it set and do nothing when their
  // turn comes.
  released_ = true;
  QRTCSetting::destroyVideoTransport();
  if (!queue_) return;
  // Waits for a task that is running now, so that nothing touches the book once this returns.
  queue_->sync([this] {
    // The bridge is shut down on the queue it works on, before the book is emptied. Facts and SSRC
    // lists are not touched here; the next set-up clears them.
    if (jsonProxy_) jsonProxy_->destroy();
    std::lock_guard<std::mutex> lock(bookMutex_);
    allocatedVideoTrackDict_.clear();
    allocatedAudioTrackDict_.clear();
    subscribedVideoTrackDict_.clear();
    subscribedAudioTrackDict_.clear();
    midSsrcDict_.clear();
    videoFeedMidDict_.clear();
    audioFeedMidDict_.clear();
    userDisplayDict_.clear();
    subscribedUsers_.clear();
  });
}

// ---- The bridge's reports ----

void RtcMediaChannel::onSendMessage(int64_t direction, int64_t type, const std::string& message) {
  std::weak_ptr<RtcMediaChannel> weak = weak_from_this();
  // Queued even when already on the queue, so the delegate sends after the bridge step that
  // produced the text has finished, not in the middle of it. Texts keep their order.
  queue_->async([weak, direction, type, message] {
    auto self = weak.lock();
    if (!self || self->released_.load()) return;
    if (auto d = self->delegate()) d->onSendMessage(direction, type, message);
  });
}

void RtcMediaChannel::onReceiveUserBroadcastState(const NSUserState& state) {
  // A state without broadcast text is not reported; with one, just the user id and that text are
  // passed on.
  if (!state.broadcastInfo) return;
  if (auto d = delegate()) d->onReceivedBroadcastMessage(state.userId, *state.broadcastInfo);
}

void RtcMediaChannel::onAudioVolumeIndication(const std::vector<NSAudioLevel>& levels) {
  if (auto d = delegate()) d->onAudioVolumeIndication(levels);
}

void RtcMediaChannel::onReceiveUserCustomMessage(int64_t, int64_t, const std::string& message,
                                                 bool) {
  auto info = std::make_shared<RtcMessageInfo>();
  // The text is the only part handed over; both ids and the broadcast flag are dropped.
  info->message = message;
  if (auto d = delegate()) d->didNotifyMessageArrival(info);
}

void RtcMediaChannel::onQRtcUp(int64_t handleId, const std::string& clientIp) {
  // The cast matches %lld on platforms where int64_t is long rather than long long.
  CoreLog(kCoreLogInfo, "[ravo] qrtcup handleId:%lld, clientIp:%s", (long long)handleId,
          clientIp.c_str());
  if (auto d = delegate()) d->onQRtcUp(handleId, clientIp);
}

// Slow-link reports end here and do not reach the delegate.
void RtcMediaChannel::onSlowLink(int64_t, bool, const std::string&, const std::string&, int32_t) {}

// ---- State copies ----

std::vector<int64_t> RtcMediaChannel::nsAudioSsrcs() const {
  // The SSRC lists belong to sdpMutex_, the maps further down to bookMutex_. Each getter returns a
  // copy, so a caller can go through it while the session moves on.
  std::lock_guard<std::mutex> lock(sdpMutex_);
  return nsAudioSsrcs_;
}
std::vector<int64_t> RtcMediaChannel::nsVideoSsrcs() const {
  std::lock_guard<std::mutex> lock(sdpMutex_);
  return nsVideoSsrcs_;
}
std::vector<int64_t> RtcMediaChannel::flexfecSsrcs() const {
  std::lock_guard<std::mutex> lock(sdpMutex_);
  return flexfecSsrcs_;
}
std::map<std::string, std::string> RtcMediaChannel::midSsrcDict() const {
  std::lock_guard<std::mutex> lock(bookMutex_);
  return midSsrcDict_;
}
RtcMediaChannel::SubscribedMap RtcMediaChannel::subscribedVideoTrackDict() const {
  std::lock_guard<std::mutex> lock(bookMutex_);
  return subscribedVideoTrackDict_;
}
RtcMediaChannel::SubscribedMap RtcMediaChannel::subscribedAudioTrackDict() const {
  std::lock_guard<std::mutex> lock(bookMutex_);
  return subscribedAudioTrackDict_;
}
std::vector<RtcMediaChannel::UserId> RtcMediaChannel::subscribedUsers() const {
  std::lock_guard<std::mutex> lock(bookMutex_);
  return subscribedUsers_;
}
