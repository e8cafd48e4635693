// Which remote user's stream each pre-allocated receive track carries, the requests that change
// it, and the room users learnt from data-channel events. Runs on the data-channel queue.
#include <algorithm>

#include "native/core_log.h"
#include "native/rtc_media_channel.h"
#include "platform/webrtc/qrtc_setting.h"
#include "sdk/model/rtc_room_user_info.h"
#include "signal/rtc_signal_channel.h"
#include "signal/rtc_signal_settings.h"

namespace {

// Stream kinds are passed around as these numbers; the string names "audio" and "video" appear in
// signalling messages and logs. The three mode values below decide which kinds the client has to
// request by itself.
constexpr int64_t kAudio = 0;
constexpr int64_t kVideo = 1;
constexpr int64_t kManual = 0;
constexpr int64_t kAuto = 1;
constexpr int64_t kAudioAuto = 2;
// How long a subscription waits for its response before it counts as refused.
constexpr platform::DispatchQueue::Duration kSubscribeReplyTimeout = std::chrono::seconds(10);

// Any name other than "video" maps to audio, a missing type passed as an empty string included. A
// caller that can meet a third kind must filter it out first, as onRemotePublisherList does with
// "data".
int64_t toNSStreamType(const std::string& type) { return type == "video" ? kVideo : kAudio; }
const char* typeName(int64_t streamType) { return streamType == kVideo ? "video" : "audio"; }
const char* yesNo(bool value) { return value ? "yes" : "no"; }

void updateUserMediaState(const std::shared_ptr<RtcRoomUserInfo>& user, const std::string& type,
                          bool flag) {
  if (!user) return;
  (type == "video" ? user->video : user->audio) = flag;
}
// Sets the flag of one kind and then the user-wide remotePushing, so remotePushing holds the value
// of the latest call, whichever kind that call was for. A null user is accepted because callers
// pass on lookup results unchecked.
void updateRemoteStreaming(const std::shared_ptr<RtcRoomUserInfo>& user, const std::string& type,
                           bool pushing) {
  if (!user) return;
  updateUserMediaState(user, type, pushing);
  user->remotePushing = pushing;
}
// Same pattern as updateRemoteStreaming, but the user-wide flag is streaming, which tells whether
// this client receives the user rather than whether the user sends.
void updateRemoteSubscribing(const std::shared_ptr<RtcRoomUserInfo>& user, const std::string& type,
                             bool subscribing) {
  if (!user) return;
  updateUserMediaState(user, type, subscribing);
  user->streaming = subscribing;
}

// Reverse lookup in a map keyed by mid, by linear scan. It takes no lock, so the caller must hold
// bookMutex_. One match is enough, since manualSubscribeTrack refuses to book a second mid of the
// same kind for a user.
std::optional<std::string> midOfUser(const RtcMediaChannel::SubscribedMap& map, int64_t userId) {
  for (const auto& [mid, id] : map)
    if (id == userId) return mid;
  return std::nullopt;
}

}  // namespace

// Values other than 1 and 2 fall back to manual, so comparisons elsewhere deal with three modes
// only. For example, a stored mode of 7 behaves as 0. Read mSubscribeMode_ through this function
// to keep that true.
static int64_t modeOf(int64_t mode) { return mode == kAuto || mode == kAudioAuto ? mode : kManual; }

// Tells whether the client itself may send requests for this kind. Manual mode allows both kinds,
// audio-auto allows only video, and auto allows neither. The kind must also be enabled in
// localMediaKinds(), so in audio-auto with video disabled nothing can be requested.
bool RtcMediaChannel::checkSubscribeable(int64_t streamType) const {
  const int64_t mode = modeOf(mSubscribeMode_);
  const RtcLocalMediaKinds kinds = localMediaKinds();
  if (streamType == kAudio) return kinds.audio && mode == kManual;
  if (streamType == kVideo) return kinds.video && mode != kAuto;
  return false;
}

// Tells whether a newly published stream should be subscribed without the application asking. This
// is the settings' choice and separate from checkSubscribeable, which must also agree before a
// request goes out. Without settings the answer is no.
bool RtcMediaChannel::isAutoSubscribe(int64_t streamType) const {
  if (!settings_ || !settings_->isAutoSubscribe()) return false;
  if (streamType == kAudio) return settings_->hasRemoteAudio();
  if (streamType == kVideo) return settings_->hasRemoteVideo();
  return true;
}

// Returns the mid booked for the user, or nothing if that kind is not subscribed. It locks
// bookMutex_, a non-recursive mutex, so calling it with that lock held would deadlock; code inside
// a locked block uses midOfUser directly.
std::optional<std::string> RtcMediaChannel::usedTrackMid(int64_t streamType, UserId userId) const {
  std::lock_guard<std::mutex> lock(bookMutex_);
  return midOfUser(streamType == kVideo ? subscribedVideoTrackDict_ : subscribedAudioTrackDict_,
                   userId);
}

// Returns whether the user was listed before the call, whatever the call then changes. With both
// flags false it is a plain query, which removeRemoteUser relies on. Adding a listed user or
// removing an unlisted one changes nothing.
bool RtcMediaChannel::onSubscribedUsers(UserId userId, bool added, bool removed) {
  std::lock_guard<std::mutex> lock(bookMutex_);
  auto it = std::find(subscribedUsers_.begin(), subscribedUsers_.end(), userId);
  const bool listed = it != subscribedUsers_.end();
  if (!listed && added) subscribedUsers_.push_back(userId);
  if (listed && removed) subscribedUsers_.erase(it);
  return listed;
}

// Frees the user's mid of that kind. The user stays among the subscribed users while a mid of
// the other kind still carries it, so that the limit on subscribed users keeps counting it.
void RtcMediaChannel::removeUsedTrack(int64_t streamType, UserId userId) {
  bool othersLeft;
  {
    // The lock ends with this block because onSubscribedUsers below takes the same mutex. Example:
    // user 7 holds video mid "3" and audio mid "1". Freeing video leaves "1", so 7 stays listed;
    // freeing audio afterwards finds no mid left and drops 7 from the list.
    std::lock_guard<std::mutex> lock(bookMutex_);
    SubscribedMap& map =
        streamType == kVideo ? subscribedVideoTrackDict_ : subscribedAudioTrackDict_;
    if (auto mid = midOfUser(map, userId)) map.erase(*mid);
    const SubscribedMap& other =
        streamType == kVideo ? subscribedAudioTrackDict_ : subscribedVideoTrackDict_;
    othersLeft = midOfUser(other, userId).has_value();
  }
  if (!othersLeft) onSubscribedUsers(userId, false, true);
}

// Builds the stream entry sent in unsubscribe and configure requests. The mid is left empty when
// the user has none of that kind, and callers must check for that before sending the entry.
NSConfiguredStreamInfo RtcMediaChannel::getSubscribedStream(int64_t streamType, UserId userId,
                                                            bool receive) const {
  NSConfiguredStreamInfo info;
  info.streamType = streamType;
  info.userId = userId;
  info.receive = receive;
  info.mid = usedTrackMid(streamType, userId);
  CoreLog(kCoreLogInfo, "[ravo] configure type:%d, userId:%d, receive:%s, mid:%s", int(streamType),
          int(userId), yesNo(receive), info.mid.value_or("(null)").c_str());
  return info;
}

// Remembers the publisher's own mid for a kind, which a later subscribeTrack needs to name the
// stream it wants. A repeated announcement overwrites the earlier value.
void RtcMediaChannel::saveFeedMid(UserId userId, const std::string& type,
                                  const std::string& feedMid) {
  std::lock_guard<std::mutex> lock(bookMutex_);
  (type == "video" ? videoFeedMidDict_ : audioFeedMidDict_)[userId] = feedMid;
}

void RtcMediaChannel::saveUserInfo(UserId userId, const std::string& type,
                                   const std::string& feedMid, const std::string& display) {
  {
    // The display name is stored under its own short lock, released before saveFeedMid locks the
    // same mutex again.
    std::lock_guard<std::mutex> lock(bookMutex_);
    userDisplayDict_[userId] = display;
  }
  saveFeedMid(userId, type, feedMid);
}

std::string RtcMediaChannel::displayOf(UserId userId) const {
  std::lock_guard<std::mutex> lock(bookMutex_);
  auto it = userDisplayDict_.find(userId);
  return it == userDisplayDict_.end() ? std::string() : it->second;
}

// ---- Subscription changes ----

void RtcMediaChannel::setSubscribeState(bool subscribe, bool audio, bool video,
                                        const std::vector<UserId>& userIds) {
  // The arguments are captured by copy because the work runs on the queue, possibly after the
  // caller's vector is gone. The mode is read inside, so the value in force when the task runs is
  // the one that counts.
  onQueue([=](RtcMediaChannel& self) {
    const int64_t mode = modeOf(self.mSubscribeMode_);
    // In audio-auto mode the audio part of a request is dropped, and the video part goes ahead. In
    // auto mode neither condition in the loop below holds, so the call sends nothing.
    const bool audioToo = audio && mode != kAudioAuto;
    CoreLog(kCoreLogInfo, "[ravo] setSubscribeState: subscribe:%s, audio:%s, video:%s, users:%d",
            yesNo(subscribe), yesNo(audioToo), yesNo(video), int(userIds.size()));
    if (!subscribe) {
      self.unsubscribeUserStreams(userIds, audioToo, video);
      return;
    }
    for (UserId id : userIds) {
      if (audioToo && mode == kManual) self.subscribeTrack(id, kAudio);
      if (video && mode != kAuto) self.subscribeTrack(id, kVideo);
    }
  });
}

// Gathers the streams of all given users into one request. The bookings are left alone here: a mid
// is freed when the response arrives and onSubscribeResponse runs for it, so until then it cannot
// be given to another user.
void RtcMediaChannel::unsubscribeUserStreams(const std::vector<UserId>& userIds, bool audio,
                                             bool video) {
  const int64_t mode = modeOf(mSubscribeMode_);
  std::vector<NSConfiguredStreamInfo> streams;
  for (UserId id : userIds) {
    if (audio && mode == kManual) addUnsubscribeableStreams(id, kAudio, streams);
    if (video && mode != kAuto) addUnsubscribeableStreams(id, kVideo, streams);
  }
  if (streams.empty()) {
    CoreLog(kCoreLogInfo, "[ravo] unsubscribe nothing");
    return;
  }
  // The callback holds a weak pointer so that a pending request does not keep the channel alive,
  // and it checks released_ as well, because the object can still exist after it has been
  // released.
  std::weak_ptr<RtcMediaChannel> weak = weak_from_this();
  jsonProxy_->unsubscribe(streams, [weak](const NSSignalResponse& response) {
    auto self = weak.lock();
    if (!self || self->released_.load() || !response.streams) return;
    for (const auto& stream : *response.streams) self->onSubscribeResponse(stream, false);
  });
}

void RtcMediaChannel::addUnsubscribeableStreams(UserId userId, int64_t streamType,
                                                std::vector<NSConfiguredStreamInfo>& streams) {
  if (!checkSubscribeable(streamType)) return;
  NSConfiguredStreamInfo stream = getSubscribedStream(streamType, userId, false);
  // A user without a booked mid has nothing to unsubscribe and is only logged, so one such user in
  // the list does not stop the request for the others.
  if (stream.mid) {
    streams.push_back(stream);
  } else {
    CoreLog(kCoreLogInfo, "[ravo] unsubscribe nothing userId:%lld, type:%d", (long long)userId,
            int(streamType));
  }
}

// Subscribes on the application's demand, using the feed mid saved from an earlier announcement.
// If the user has not yet announced this kind, no feed mid is known and no request is sent.
void RtcMediaChannel::subscribeTrack(UserId userId, int64_t streamType) {
  if (!checkSubscribeable(streamType) || usedTrackMid(streamType, userId)) return;
  std::optional<std::string> feedMid;
  size_t count;
  {
    // Feed mid and count are read under one lock so that they belong to the same state. The lock
    // must end before manualSubscribeTrack, which locks again.
    std::lock_guard<std::mutex> lock(bookMutex_);
    const auto& feeds = streamType == kAudio ? audioFeedMidDict_ : videoFeedMidDict_;
    if (auto it = feeds.find(userId); it != feeds.end()) feedMid = it->second;
    count = (streamType == kVideo ? subscribedVideoTrackDict_ : subscribedAudioTrackDict_).size();
  }
  CoreLog(kCoreLogInfo, "[ravo] subscribe count:%d, total:%d, userId:%lld, type:%d, feedMid:%s",
          int(count), mAllocatedStreams_, (long long)userId, int(streamType),
          feedMid.value_or("(null)").c_str());
  // The count is per kind: with 4 allocated streams and 4 video mids booked, a fifth video is not
  // requested, while audio may still be. The separate limit on distinct users is applied in
  // manualSubscribeTrack.
  if (count < size_t(mAllocatedStreams_) && feedMid) {
    manualSubscribeTrack(userId, *feedMid, streamType);
  }
}

// Books a free receive track for the user, sends the request and hands the track to the delegate
// before the server has answered. If the answer is a refusal or does not come, onSubscribeResponse
// undoes the booking.
void RtcMediaChannel::manualSubscribeTrack(UserId userId, const std::string& feedMid,
                                           int64_t streamType) {
  if (!checkSubscribeable(streamType)) return;
  if (usedTrackMid(streamType, userId)) {
    CoreLog(kCoreLogInfo, "[ravo] already subscribed with userId:%d, mid:%s", int(userId),
            feedMid.c_str());
    return;
  }
  auto d = delegate();
  // The delegate may veto the user. No answer counts as consent, and so does having no delegate.
  // The question is asked before anything is booked, so a veto leaves nothing to give back.
  if (d && !d->enableSubscribeRemoteUserId(userId).value_or(true)) {
    subscribeFailed(userId, streamType);
    return;
  }
  std::optional<std::string> mid;
  std::optional<std::string> ssrc;
  std::shared_ptr<RTCMediaStreamTrack> track;
  {
    // Checking the user limit, choosing a mid and booking it happen under one lock, so no other
    // holder of the lock can see or take a half-made booking. The delegate and the signalling
    // proxy are called after it is released.
    std::lock_guard<std::mutex> lock(bookMutex_);
    const bool listed = std::find(subscribedUsers_.begin(), subscribedUsers_.end(), userId) !=
                        subscribedUsers_.end();
    // The limit counts users, not streams. With 2 allocated streams and users 7 and 9 listed, user
    // 11 is refused, but 7 may still add its second kind because it is already listed.
    if (!listed && subscribedUsers_.size() >= size_t(mAllocatedStreams_)) {
      mid.reset();
    } else {
      const TrackMap& allocated =
          streamType == kVideo ? allocatedVideoTrackDict_ : allocatedAudioTrackDict_;
      SubscribedMap& subscribed =
          streamType == kVideo ? subscribedVideoTrackDict_ : subscribedAudioTrackDict_;
      // Takes the first allocated track whose mid is not booked. If all are in use, mid stays
      // empty and the request ends in subscribeFailed below.
      for (const auto& [candidate, candidateTrack] : allocated) {
        if (subscribed.count(candidate)) continue;
        mid = candidate;
        track = candidateTrack;
        break;
      }
      if (mid) {
        // The booking is made before the request is sent because responses are matched to a user
        // through the mid. Without it, userOnMid would find nobody and the response would be
        // ignored.
        subscribed[*mid] = userId;
        if (auto it = midSsrcDict_.find(*mid); it != midSsrcDict_.end()) ssrc = it->second;
        if (!listed) subscribedUsers_.push_back(userId);
      }
    }
  }
  if (!mid) {
    subscribeFailed(userId, streamType);
    return;
  }
  CoreLog(kCoreLogInfo, "[ravo] manual subscribe track mid:%s for feedId:%ld, type:%d, ssrc:%s",
          mid->c_str(), long(userId), int(streamType), ssrc.value_or("(null)").c_str());
  if (streamType == kVideo && ssrc) {
    // The receiver drops what it buffered for the mid's SSRC before the new user's stream.
    QRTCSetting::clearVideoTransport(std::stoll(*ssrc));
  }
  NSRtcStreamInfo feed(userId, std::vector<NSRtcStream>{{streamType, *mid, feedMid, 0}});
  std::weak_ptr<RtcMediaChannel> weak = weak_from_this();
  // The response and the time-out both run on the data-channel queue; whichever comes first
  // settles the request.
  auto settled = std::make_shared<bool>(false);
  jsonProxy_->subscribeStream({feed}, [weak, settled](const NSSignalResponse& response) {
    auto self = weak.lock();
    if (!self || self->released_.load() || *settled) return;
    *settled = true;
    if (!response.streams) return;
    for (const auto& stream : *response.streams) self->onSubscribeResponse(stream, true);
  });
  // Without this timer an unanswered request would hold its mid for good. The shared flag makes
  // whichever of response and timer comes second do nothing.
  queue_->asyncAfter(kSubscribeReplyTimeout, [weak, settled, mid = *mid, streamType, userId] {
    auto self = weak.lock();
    if (!self || self->released_.load() || *settled) return;
    *settled = true;
    // The user may have been removed or unsubscribed while the timer ran, and the mid may even
    // carry someone else by now. Acting on it then would tear down the wrong subscription.
    if (self->usedTrackMid(streamType, userId) != mid) return;  // given back meanwhile
    CoreLog(kCoreLogWarning, "[ravo] subscribe response missing: userId:%lld, mid:%s",
            (long long)userId, mid.c_str());
    // A made-up failed response sends the time-out down the same path as a refusal by the server,
    // so freeing the mid and informing the delegate are done in one place.
    self->onSubscribeResponse(NSSignalStreamResponse(mid, "switch", typeName(streamType), false),
                              true);
  });
  // Runs outside the lock, because displayOf takes bookMutex_ and the delegate may call back into
  // the channel. The track is delivered first and the state change after it. Only video carries a
  // display name.
  if (d) {
    d->onReceiveRemoteTrack(userId, streamType, streamType == kVideo ? displayOf(userId) : "",
                            track);
    d->onRemotePublishStateChange(streamType, userId, true);
  }
}

// Handles a subscription that ended before any mid was booked, so it only clears the flags in the
// user's record. If the user has no record, the helper ignores the null.
void RtcMediaChannel::subscribeFailed(UserId userId, int64_t streamType) {
  if (auto channel = signalChannel()) {
    updateRemoteSubscribing(channel->getUserWithID(userId), typeName(streamType), false);
  }
  CoreLog(kCoreLogInfo, "[ravo] subscribe failed: userId:%ld, type:%d", long(userId),
          int(streamType));
}

// ---- Responses ----

std::optional<RtcMediaChannel::UserId> RtcMediaChannel::userOnMid(
    int64_t streamType, const std::optional<std::string>& mid) const {
  // Maps a response back to a user through the booking, so it must be called before
  // removeUsedTrack frees the mid. The id is returned by value and stays usable after the lock is
  // gone.
  std::lock_guard<std::mutex> lock(bookMutex_);
  const SubscribedMap& map =
      streamType == kVideo ? subscribedVideoTrackDict_ : subscribedAudioTrackDict_;
  auto it = map.find(mid.value_or(""));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// Logs a response and writes the new state of that kind into the user's record. It returns null
// when the mid is not booked, there is no signal channel or the user has no record;
// onSubscribeResponse then stops.
std::shared_ptr<RtcRoomUserInfo> RtcMediaChannel::onResponseInfo(
    const NSSignalStreamResponse& response, const std::string& tag, bool isStreaming) {
  const int64_t type = toNSStreamType(response.type.value_or(""));
  const std::optional<UserId> id = userOnMid(type, response.mid);
  CoreLog(kCoreLogInfo, "[ravo] %s response userId:%s, mid:%s, action:%s, type:%s, result:%s",
          tag.c_str(), id ? std::to_string(*id).c_str() : "(null)",
          response.mid.value_or("(null)").c_str(), response.action.value_or("(null)").c_str(),
          response.type.value_or("(null)").c_str(), response.success ? "success" : "fail");
  auto channel = signalChannel();
  if (!id || !channel) return nullptr;
  auto user = channel->getUserWithID(*id);
  if (!user) return nullptr;
  (type == kAudio ? user->audio : user->video) = isStreaming;
  return user;
}

void RtcMediaChannel::onSubscribeResponse(const NSSignalStreamResponse& response,
                                          bool isSubscribe) {
  // A refused subscription is handled as if the stream had been unsubscribed: its mid is free
  // again and the stream is reported as not received.
  const bool received = isSubscribe && response.success;
  const int64_t type = toNSStreamType(response.type.value_or(""));
  // The user id is looked up before removeUsedTrack below erases the link between mid and user;
  // the later delegate calls still need it.
  const std::optional<UserId> id = userOnMid(type, response.mid);
  auto user = onResponseInfo(response, isSubscribe ? "subscribe" : "unsubscribe", received);
  if (!user || !id) return;
  auto d = delegate();
  if (d) d->onRemotePublishStateChange(type, *id, received);
  // This must come before the manual-mode checks further down, which ask for the mids that remain.
  // Otherwise the stream just lost would still count as received.
  if (!received) removeUsedTrack(type, *id);
  const int64_t mode = modeOf(mSubscribeMode_);
  const bool wasDelivered = !isSubscribe || !received;
  // Audio is not booked by this client in audio-auto mode, so video alone decides here.
  // user->video was just set by onResponseInfo, and once it is false the delegate is told to
  // remove the user.
  if (mode == kAudioAuto && type == kVideo) {
    user->streaming = user->video;
    if (!user->video) {
      CoreLog(kCoreLogInfo, "[ravo] meeting remove userId:%lld", (long long)*id);
      if (d) d->onRemoveRemoteUser(*id, displayOf(*id), wasDelivered, false);
    }
  } else if (mode == kManual) {
    const bool video = usedTrackMid(kVideo, *id).has_value();
    const bool audio = usedTrackMid(kAudio, *id).has_value();
    // Example: a user with both kinds loses video. Audio is still booked, so neither branch runs:
    // streaming keeps its value and the user is not removed. Losing audio too leads to the second
    // branch and onRemoveRemoteUser.
    if (video && audio) {
      user->streaming = true;
    } else if (!video && !audio) {
      user->streaming = false;
      CoreLog(kCoreLogInfo, "[ravo] manual remove userId:%lld", (long long)*id);
      if (d) d->onRemoveRemoteUser(*id, displayOf(*id), wasDelivered, false);
    }
  }
  if (d) d->onUpdateEvent(*id, "");
}

// ---- Receive configuration ----

void RtcMediaChannel::setRemoteAudioPlayState(bool receive, UserId userId) {
  onQueue([=](RtcMediaChannel& self) { self.configureRemoteStream(receive, userId, kAudio); });
}

void RtcMediaChannel::setRemoteVideoPlayState(bool receive, UserId userId) {
  onQueue([=](RtcMediaChannel& self) { self.configureRemoteStream(receive, userId, kVideo); });
}

// Switches receiving on or off for a stream that is already subscribed. The booking stays, so the
// mid remains reserved for the user while paused and play can resume without a new subscription.
void RtcMediaChannel::configureRemoteStream(bool receive, UserId userId, int64_t streamType) {
  if (!checkSubscribeable(streamType)) return;
  NSConfiguredStreamInfo stream = getSubscribedStream(streamType, userId, receive);
  CoreLog(kCoreLogInfo, "[ravo] configure userId:%d, type:%d, action:%s", int(userId),
          int(streamType), yesNo(receive));
  if (!stream.mid) return;
  std::weak_ptr<RtcMediaChannel> weak = weak_from_this();
  jsonProxy_->configureSubscribedStream(
      {stream}, [weak, receive](const NSSignalResponse& response) {
        auto self = weak.lock();
        if (!self || self->released_.load() || !response.streams) return;
        for (const auto& s : *response.streams)
          self->onResponseInfo(s, receive ? "configure" : "unconfigure", receive);
      });
}

// ---- Remote publishers ----

bool RtcMediaChannel::checkPublishedStreamState(const std::string& type, UserId userId,
                                                const std::shared_ptr<RtcRoomUserInfo>& userInfo) {
  const int64_t t = toNSStreamType(type);
  if (!checkSubscribeable(t)) {
    // The server subscribes this kind itself; the publisher is named by the event, which also
    // holds when the room user list has no record for it.
    if (modeOf(mSubscribeMode_) == kAudioAuto) {
      if (auto d = delegate()) d->onRemotePublishStateChange(t, userId, true);
    }
    return false;
  }
  if (isAutoSubscribe(t)) {
    std::lock_guard<std::mutex> lock(bookMutex_);
    // Same user limit as in manualSubscribeTrack, where it is checked again at booking time. A
    // listed user passes even when the list is full.
    const bool listed = std::find(subscribedUsers_.begin(), subscribedUsers_.end(), userId) !=
                        subscribedUsers_.end();
    if (subscribedUsers_.size() < size_t(mAllocatedStreams_) || listed) return true;
  } else {
    CoreLog(kCoreLogInfo,
            "[ravo] auto subscribe false hasRemoteVideo:%s, hasRemoteAudio:%s, type:%s",
            yesNo(settings_ && settings_->hasRemoteVideo()),
            yesNo(settings_ && settings_->hasRemoteAudio()), type.c_str());
  }
  // Reached when automatic subscription is off for this kind or the user limit is used up. The
  // record is marked as not received; a later setSubscribeState can still ask for the stream.
  updateRemoteSubscribing(userInfo, type, false);
  return false;
}

void RtcMediaChannel::onRemotePublisherList(const std::vector<NSPublisherInfo>& publishers) {
  auto channel = signalChannel();
  if (!channel) return;
  for (const NSPublisherInfo& p : publishers) {
    CoreLog(kCoreLogInfo, "[ravo] publisher userId:%lld, nickName:%s, attribute:%s",
            (long long)p.userId, p.nickName.value_or("").c_str(), p.attribute.value_or("").c_str());
    // The return value decides whether the join is announced, which happens after the streams are
    // handled, at the end of the loop body. A user already known is not announced twice.
    const bool added = channel->addRoomUserInfo(p.userId, p.nickName.value_or(""), true, 2, true);
    auto user = channel->getUserWithID(p.userId);
    // In auto mode the streams in the list are skipped and only the room user is recorded.
    if (modeOf(mSubscribeMode_) != kAuto) {
      for (const NSPublisherStream& s : p.streams.value_or(std::vector<NSPublisherStream>{})) {
        const std::string type = s.type.value_or("");
        // Must come before the type is converted, because toNSStreamType would turn "data" into
        // audio and an audio track would be booked for it.
        if (type == "data") continue;
        saveUserInfo(p.userId, type, s.mid.value_or(""), p.display.value_or(""));
        if (s.streaming) {
          if (checkPublishedStreamState(type, p.userId, user))
            manualSubscribeTrack(p.userId, s.mid.value_or(""), toNSStreamType(type));
        } else {
          updateRemoteStreaming(user, type, false);
        }
      }
    }
    if (added) channel->triggerUserJoined(p.userId);
  }
}

// Handles a single newly published stream, taking only the first entry of the list. The feed mid
// is saved in each mode, before any decision, so that a later subscribeTrack can find it.
void RtcMediaChannel::onRemotePublishingStream(const NSPublisherInfo& p) {
  if (!p.streams || p.streams->empty()) return;
  auto channel = signalChannel();
  if (!channel) return;
  const NSPublisherStream& s = p.streams->front();
  const std::string type = s.type.value_or("");
  const int64_t t = toNSStreamType(type);
  const int64_t mode = modeOf(mSubscribeMode_);
  saveFeedMid(p.userId, type, s.mid.value_or(""));
  std::shared_ptr<RtcRoomUserInfo> user;
  // In the two automatic modes an audio announcement does not look up or create a user record, so
  // user stays null and is passed on like that.
  if (mode == kManual || t == kVideo) {
    user = channel->getUserWithID(p.userId);
    if (user) {
      channel->onRemoteUserStreaming(user, mode != kManual ? 2 : int32_t(t));
    } else {
      // A publisher can be heard of before its join event. The record is then created here and the
      // join is announced from here, by a different call depending on the mode.
      user = channel->allocRoomUserInfo(p.userId, p.nickName.value_or(""), true, true);
      if (mode == kManual) {
        channel->triggerUserJoined(p.userId);
      } else {
        channel->triggerUserJoinedEvents(user, false);
      }
    }
  }
  if (checkPublishedStreamState(type, p.userId, user)) {
    CoreLog(kCoreLogInfo, "[ravo] on remote published userId:%ld, mid:%s, type:%s, attribute:%s",
            long(p.userId), s.mid.value_or("").c_str(), type.c_str(),
            p.attribute.value_or("").c_str());
    manualSubscribeTrack(p.userId, s.mid.value_or(""), t);
  }
}

// Used when the mid was assigned elsewhere: the track is found by the given mid and handed over
// with feedId as the user id. Nothing is booked, so usedTrackMid does not report these streams.
void RtcMediaChannel::onRemotePublishStreamAuto(int64_t, const std::string& mid,
                                                const std::string& type, const std::string& feedMid,
                                                int64_t feedId) {
  CoreLog(kCoreLogInfo, "[ravo] onFeedInfo mid:%s, type:%s, feedMid:%s, feedId:%d", mid.c_str(),
          type.c_str(), feedMid.c_str(), int(feedId));
  const int64_t t = toNSStreamType(type);
  std::shared_ptr<RTCMediaStreamTrack> track;
  {
    std::lock_guard<std::mutex> lock(bookMutex_);
    const TrackMap& allocated = t == kVideo ? allocatedVideoTrackDict_ : allocatedAudioTrackDict_;
    auto it = allocated.find(mid);
    // A mid outside the allocated tracks of that kind is ignored, since there is no track to
    // deliver.
    if (it == allocated.end()) return;
    track = it->second;
  }
  auto d = delegate();
  if (!d) return;
  d->onReceiveRemoteTrack(feedId, t, t == kVideo ? displayOf(feedId) : "", track);
  d->onRemotePublishStateChange(t, feedId, true);
}

// ---- Room users ----

void RtcMediaChannel::onReceiveUserEvent(const NSUserEvent& e) {
  // Events about the local user are dropped so that it is not added to, or removed from, the
  // remote users.
  if (e.userId == userId_) return;
  CoreLog(kCoreLogInfo, "[ravo] onReceiveUserEvent type:%d, userId:%ld", int(e.type),
          long(e.userId));
  auto channel = signalChannel();
  if (!channel) return;
  auto d = delegate();
  switch (e.type) {
    case 0:
      if (channel->addRoomUserInfo(e.userId, e.nickName.value_or(""), true, 2, false))
        channel->triggerUserJoined(e.userId);
      break;
    case 1:
      removeRemoteUser(e.userId, e.nickName);
      break;
    case 2:
      if (channel->getUserWithID(e.userId) && d) d->notifyRemotePublishResult(true, e.userId);
      break;
    case 3:
      if (auto user = channel->getUserWithID(e.userId)) {
        // Both kinds are cleared before the delegate is notified, so it sees a record that already
        // shows the user as not publishing.
        updateRemoteStreaming(user, "audio", false);
        updateRemoteStreaming(user, "video", false);
        if (d) d->notifyRemotePublishResult(false, e.userId);
      }
      break;
    default:
      break;
  }
}

void RtcMediaChannel::onRemoteUserJoined(const NSPublisherInfo& p) {
  CoreLog(kCoreLogInfo, "[ravo] from server onRemoteUserJoined userId:%ld", long(p.userId));
  // Display names and feed mids are saved before the join is triggered, so that whoever reacts to
  // the join can already use them.
  for (const NSPublisherStream& s : p.streams.value_or(std::vector<NSPublisherStream>{}))
    saveUserInfo(p.userId, s.type.value_or(""), s.mid.value_or(""), p.display.value_or(""));
  auto channel = signalChannel();
  if (channel && channel->addRoomUserInfo(p.userId, "null", true, 2, false))
    channel->triggerUserJoined(p.userId);
}

void RtcMediaChannel::onRemoteUserLeaved(int64_t userId) {
  CoreLog(kCoreLogInfo, "[ravo] from server onRemoteUserLeaved:%ld", long(userId));
  removeRemoteUser(userId, std::nullopt);
}

// Clears a user who left. The mids are freed locally and no unsubscribe request is sent. The local
// user's own id is ignored.
void RtcMediaChannel::removeRemoteUser(UserId userId, const std::optional<std::string>& nickName) {
  if (userId == userId_) return;
  bool isSubscribed;
  // Asked before the tracks are removed, since freeing the last mid also takes the user off the
  // list and the answer would be lost.
  if (onSubscribedUsers(userId, false, false)) {
    removeUsedTrack(kVideo, userId);
    removeUsedTrack(kAudio, userId);
    isSubscribed = true;
  } else {
    // In auto mode the client books nothing, so an unlisted user still counts as subscribed when
    // reported to the delegate.
    isSubscribed = modeOf(mSubscribeMode_) == kAuto;
  }
  if (auto d = delegate()) d->onRemoveRemoteUser(userId, nickName, isSubscribed, true);
}

// Goes from SSRC to mid to user. With SSRC "111" stored for mid "2" and video mid "2" booked for
// user 7, the result is 7. Video bookings are tried before audio ones.
std::optional<RtcMediaChannel::UserId> RtcMediaChannel::getUserIDBySSRC(
    const std::string& ssrc) const {
  std::lock_guard<std::mutex> lock(bookMutex_);
  for (const auto& [mid, value] : midSsrcDict_) {
    if (value != ssrc) continue;
    if (auto it = subscribedVideoTrackDict_.find(mid); it != subscribedVideoTrackDict_.end())
      return it->second;
    if (auto it = subscribedAudioTrackDict_.find(mid); it != subscribedAudioTrackDict_.end())
      return it->second;
    // The search ends at the first mid with this SSRC. If nobody is booked on it, the SSRC
    // currently belongs to no user.
    return std::nullopt;
  }
  return std::nullopt;
}
