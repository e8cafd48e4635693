/*
 * Carries one client's session from log-in to release. The set-up takes the process-wide server
 * settings, builds the URL, configures a signalling channel and opens it; the channel's events
 * then come back through the on... methods, which pass them to the delegate and start the join in
 * media-channel mode. Commands go out through the media channel when that mode is on and through
 * the signalling channel otherwise. Releasing stops the timers first, then says goodbye, then
 * closes the connections. Methods that call ownerQueue().check() belong on the main queue, while
 * the server settings have a mutex of their own.
 */
#include "common/rtc_client.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "common/rtc_error_info_code.h"
#include "native/lastmile_probe.h"
#include "native/rtc_media_channel.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "sdk/model/rtc_message_info.h"
#include "signal/media_target.h"
#include "signal/rtc_signal_channel_builder.h"

using platform::log::Level;
using platform::log::logf;

namespace {

// The signalling server the application set, shared by every client of the process.
std::mutex& serverMutex() {
  // A local static is created on first use, and the language makes that thread-safe, so the mutex
  // is ready even for a call made during static initialisation.
  static std::mutex mutex;
  return mutex;
}
// Returns a reference to the shared object, not a copy, so the caller must hold serverMutex() for
// as long as it uses it.
RtcSignalServerSettings& signalServer() {
  static RtcSignalServerSettings server;
  return server;
}

}  // namespace

// The client has to be owned by a shared_ptr, because the set-up and the posted callbacks use
// weak_from_this().
std::shared_ptr<RTCClient> RTCClient::initWithDelegate(
    std::weak_ptr<RTCClientDelegate> delegate, const std::string& appId,
    const std::string& tokenStr, bool isEnableDataChannel,
    std::shared_ptr<RTCSettingContext> settings) {
  return std::make_shared<RTCClient>(std::move(delegate), appId, tokenStr, isEnableDataChannel,
                                     std::move(settings));
}

// Null settings are replaced by a default object, so settings_ is set from construction until
// releaseClient() drops it.
RTCClient::RTCClient(std::weak_ptr<RTCClientDelegate> delegate, std::string appId,
                     std::string tokenStr, bool isEnableDataChannel,
                     std::shared_ptr<RTCSettingContext> settings)
    : isEnableDataChannel_(isEnableDataChannel),
      delegate_(std::move(delegate)),
      appId_(std::move(appId)),
      tokenStr_(std::move(tokenStr)),
      settings_(settings ? std::move(settings) : std::make_shared<RTCSettingContext>()) {}

RTCClient::~RTCClient() {
  // Someone else may still hold one of these timers; none may fire for a client that is gone.
  invalidateClientTimers();
  LastmileProbeReleaseOwnedBy(this);
  // reset() gives up this client's reference only. A channel that someone else still holds would
  // live on, so its delegate is cleared first.
  for (auto* channel : {&dcPubClientP2P_, &dcPubClientBroadcast_, &dcPubClientUBroadcast_}) {
    if (*channel) (*channel)->setDelegate({});
    channel->reset();
  }
  for (auto& [label, channel] : dcPubRecvDict_) {
    if (channel) channel->setDelegate({});
  }
  dcPubRecvDict_.clear();
  platform::log::write(Level::Info, "[RTC] RTClient dealloc");
}

const platform::OwnerQueue<RTCClient>& RTCClient::ownerQueue() {
  // Never destroyed: engine and tunnel threads may still hop here while the process exits.
  static const auto* queue = new platform::OwnerQueue<RTCClient>(platform::DispatchQueue::main());
  return *queue;
}

// Leaves the scheme as it stands, so a choice made earlier through setSignalServerUrlWithSSL()
// still holds if no set-up has consumed it since.
void RTCClient::setSignalServerUrl(const std::string& host, const std::string& port) {
  std::lock_guard<std::mutex> lock(serverMutex());
  signalServer().host = host;
  signalServer().port = port;
}

void RTCClient::setSignalServerUrlWithSSL(const std::string& host, const std::string& port,
                                          bool enableSSL) {
  std::lock_guard<std::mutex> lock(serverMutex());
  signalServer().host = host;
  signalServer().port = port;
  signalServer().scheme = enableSSL ? "wss" : "ws";
}

// Wall-clock time, which can jump when the system clock is set; a difference between two values is
// therefore not a reliable duration.
uint64_t RTCClient::currentTimeMs() {
  return static_cast<uint64_t>(platform::Clock::current()->wallMillis());
}

// Prepares and opens the signalling channel for one room. When no URL can be built or no channel
// is made it returns without telling the delegate, and roomName_ and userId_ have already been
// changed.
void RTCClient::setupSignalChannelWithRoomName(const std::string& roomName, int64_t userId,
                                               const std::string& displayName, bool isCompulsive) {
  ownerQueue().check();
  roomName_ = roomName;
  userId_ = userId;
  RtcSignalUrlRequest request;
  {
    // Copying and resetting happen under one lock, so two clients that set up at the same moment
    // cannot take the same settings. Each address serves one set-up: the next starts from the
    // defaults unless the application sets the server again.
    std::lock_guard<std::mutex> lock(serverMutex());
    request.server = signalServer();
    signalServer() = RtcSignalServerSettings{};
  }
  // The confirm flag wins over the host. Without it, a host other than the service's turns the
  // reports off, and the service's own host leaves the flag as it was.
  if (isEnableErrorInfoReportConfirm_) {
    isEnableErrorInfoReport_ = true;
  } else if (!signalHostIsServiceHost(request.server.host)) {
    isEnableErrorInfoReport_ = false;
  }
  request.appId = appId_;
  request.roomName = roomName;
  request.userId = userId;
  request.token = tokenStr_;
  request.multiStream = isEnableMultiStream_;
  request.compulsive = isCompulsive;
  request.mediaChannel = isEnableMeidaChannel_;
  const std::optional<RtcSignalUrl> url = buildSignalUrl(request);
  if (!url) {
    platform::log::write(Level::Error, "[RTC] janus signal server init error");
    return;
  }
  // Only the masked form is logged, since the request for this URL carried the token.
  logf(Level::Info, "[RTC] janus signal server url: %s", url->maskedUrl.c_str());
  startJoinTime_ = currentTimeMs();
  // A factory, when one is set, takes the place of the builder and gets the same multi-stream
  // flag.
  signalingChannel_ =
      signalChannelFactory_
          ? signalChannelFactory_(isEnableMultiStream_)
          : RtcSignalChannelBuilder::buildSignalChanelInstance(isEnableMultiStream_);
  if (!signalingChannel_) return;
  // The client owns the channel, so the channel is handed a weak pointer; a strong one handed over
  // here could keep the two alive through each other.
  signalingChannel_->setupWithURL(url->url, weak_from_this(), appId_, tokenStr_, roomName, userId,
                                  displayName, settings_);
  if (mediaChannel_) mediaChannel_->setWss(signalingChannel_, userId_, displayName);
  signalingChannel_->setAnchorTransInfo(anchorTransInfo_);
  signalingChannel_->setRoomTransInfo(roomTransInfo_);
  signalingChannel_->setMixLayoutPositionIndex(mixLayoutPositionIndex_.value_or(""));
  signalingChannel_->enableDebugLog(isEnableDebugLog_);
  signalingChannel_->setMediaServerIp(mediaServerIp_.value_or(""));
  signalingChannel_->setServerUrl(url->baseUrl);
  // Mode 1 alone selects KCP; any other value leaves it off.
  signalingChannel_->setKcpMode(signalChannelMode_ == 1);
  signalingChannel_->setAudioLevelEnable(audioLevelEnable_, audioLevelTopCount_);
  // The whole configuration is in place before the socket opens: in tunnel mode this set-up
  // runs off the main queue, where the channel's first callback may arrive at once.
  if (isEnableStatsReportServer_) {
    // These optionals hold a value only when server reporting is on; invalidateStatsTimersRecv()
    // takes an empty one to mean that there is nothing to stop.
    statsBuilderRecvDict_.emplace();
    statsTimerQIRecvDict_.emplace();
    statsSLIRemote_.emplace();
  }
  if (isEnableErrorInfoReport_) mediaServerIpDict_.emplace();
  signalingChannel_->setKeyExchangeMethod(static_cast<int32_t>(keyExchangeMethod_));
  signalingChannel_->setupSignaleChannel();
}

// Returns true when the log-in is refused: outside media-channel mode, with settings that ask for
// pruned signalling. After a release the settings are null and the answer is false.
bool RTCClient::refuseDataChannelSignalling() {
  if (isEnableMeidaChannel_ || !settings_ || !settings_->enablePruneSignal()) return false;
  platform::log::write(Level::Error,
                       "[RTC] log-in refused: the data-channel signalling mode "
                       "(enablePruneSignal) is not available");
  // Posted instead of called directly, so that the failure arrives through the queue like a
  // channel event; the weak pointer keeps the task from prolonging the client's life.
  ownerQueue().post(weak_from_this(), [](RTCClient& client) {
    client.onChannelEstablishWithState(RtcSignalChannelStateFailed);
  });
  return true;
}

// A state without a client-side counterpart ends here, so neither the delegate nor the reports
// below see it. For the others the delegate is told first, and the join or the error reports
// follow.
void RTCClient::onChannelEstablishWithState(int64_t state) {
  ownerQueue().check();
  const std::optional<int64_t> mapped = clientSignalStateForChannelState(state);
  if (!mapped) return;
  withDelegate([&](RTCClientDelegate& d) { d.didChangeSignalChannelState(*this, *mapped); });
  // In media-channel mode the room is joined from here, once signalling is open; the media channel
  // is told of the open state before it is asked to join.
  if (state == RtcSignalChannelStateOpen && isEnableMeidaChannel_ && mediaChannel_) {
    mediaChannel_->setIsChannelOpened(true);
    mediaChannel_->requestJoinRtcRoom();
  }
  if (state == RtcSignalChannelStateLost) {
    reportSessionError(RtcErrorInfoCodeSignalChannelConnectionLost,
                       "SIGNAL_CHANNEL_CONNECTION_LOST");
    reportRoomEventInfo("CONNECTION_LOST");
  } else if (state == RtcSignalChannelStateFailed) {
    reportEnterFailedForUserId(0);
    reportSessionError(RtcErrorInfoCodeLoginError, "LOGIN_ERROR");
    reportRoomEventInfo("LOGIN_ERROR");
  }
}

void RTCClient::onReceivedMessageFromSignalChannel(std::shared_ptr<RtcMessageInfo> message) {
  ownerQueue().check();
  // Text is offered to the broadcast handler first, and a true result means it was consumed and
  // the delegate hears nothing. A null message, or one without text, skips the handler and goes to
  // the delegate.
  if (message && message->message &&
      onReceivedBroadcastMessage(message->userId, *message->message)) {
    return;
  }
  withDelegate(
      [&](RTCClientDelegate& d) { d.didNotifyMessageArrivalFromSignalChannel(*this, message); });
}

void RTCClient::onReceivedMessageAttribute(int64_t userId, std::optional<std::string> attribute) {
  withDelegate(
      [&](RTCClientDelegate& d) { d.didNotifyMessageAttribute(*this, userId, attribute); });
}

void RTCClient::invalidateTimer(const std::shared_ptr<RTCTimerProxy>& timer) {
  if (timer) timer->invalidate();
}

// Stops the timer but leaves its entry in the map; an unknown key or a null timer does nothing.
void RTCClient::invalidateTimerIn(std::map<int64_t, std::shared_ptr<RTCTimerProxy>>& timers,
                                  int64_t key) {
  auto it = timers.find(key);
  if (it != timers.end()) invalidateTimer(it->second);
}

void RTCClient::invalidateStatsTimersRecv() {
  if (!statsTimerQIRecvDict_) return;
  for (auto& [key, timer] : *statsTimerQIRecvDict_) invalidateTimer(timer);
}

// Runs in releaseClient() and again in the destructor, so every step has to cope with timers that
// are null or were stopped before.
void RTCClient::invalidateClientTimers() {
  invalidateTimer(statsTimerQISend_);
  invalidateTimer(statsTimerDI_);
  invalidateTimer(timerProxyE2EDelay_);
  invalidateStatsTimersRecv();
  invalidateAudioLevelTimers();
  invalidateTimer(audioVITimer_);
}

// Clears the map as well, so a second call finds nothing left to stop.
void RTCClient::invalidateAudioLevelTimers() {
  for (auto& [handle, timer] : audioLevelTimer_) invalidateTimer(timer);
  audioLevelTimer_.clear();
}

std::shared_ptr<RtcJanusConnection> RTCClient::janusConnectionForHandleId(int64_t handleId) const {
  auto it = peerConnectionDict_.find(handleId);
  return it == peerConnectionDict_.end() ? nullptr : it->second;
}

void RTCClient::releaseClient() {
  ownerQueue().check();
  reportRoomEventInfo("RTCROOM_LOGOUT");
  platform::log::write(Level::Info, "[RTC] Releasing rtc client....");
  // The flag is 0 while a release is under way and 1 once it is done, and both stop a further call
  // here. The cast lets negative values pass: -1 becomes 4294967295, which is above 1.
  if (static_cast<uint32_t>(isRtcClientClosed_) <= 1) {
    platform::log::write(Level::Info, "[RTC] RTCClient stats is disconnecting.");
    return;
  }
  isRtcClientClosed_ = 0;
  // Timers stop before the maps and channels are taken down, so that no later tick is scheduled
  // against state that is going away.
  invalidateClientTimers();
  statsTimerQIRecvDict_.reset();
  networkDownPollKeys_.clear();
  statsBuilderRecvDict_.reset();
  LastmileProbeRelease();
  releaseQualityState();
  // Nothing is indicated for a session that has ended.
  stopAudioVolumeIndicationTimer();
  // The leave message needs a live channel, so it goes out before the channel is destroyed, and
  // only if the room was joined.
  if (isJoinedRoom_ && signalingChannel_)
    signalingChannel_->sendSignalingWithType(RtcSignalingTypeLeave);
  if (signalingChannel_) {
    signalingChannel_->destroySignalingChannel();
    signalingChannel_.reset();
  }
  stopUnconnectedKcpTunnel();
  mediaTrackDict_.clear();
  mediaSenderDict_.clear();
  mediaTransceiverDict_.clear();
  releaseDataChannelSession();
  settings_.reset();
  // The publisher is closed ahead of the other connections. It stays in the map, so the loop below
  // reaches it too.
  if (publisherHandleId_) {
    if (auto publisher = janusConnectionForHandleId(*publisherHandleId_)) {
      publisher->closeConnection();
    }
  }
  // Clearing the map would drop only this client's references, so each connection is closed
  // explicitly while it can still be reached.
  for (auto& [handle, connection] : peerConnectionDict_) {
    connection->removeVideo();
    connection->closeConnection();
  }
  audioTrackList_.clear();
  audioLevelsDict_.clear();
  if (remoteAudioStatsDict_) remoteAudioStatsDict_->clear();
  if (remoteVideoStatsDict_) remoteVideoStatsDict_->clear();
  peerConnectionDict_.clear();
  networkQualityList_.reset();
  isRtcClientClosed_ = 1;
  platform::log::write(Level::Info, "[RTC] Released rtc client");
  // A publish that began during the release made a new record; it must not tick on.
  if (statsSLIPush_) statsSLIPush_->releaseInfo();
}

void RTCClient::enableMediaStreaming(bool enable, const std::string& mediaTarget) {
  auto it = mediaTrackDict_.find(mediaTarget);
  if (it != mediaTrackDict_.end() && it->second) it->second->setIsEnabled(enable);
}

// False covers a disabled track as well as a target that has no track.
bool RTCClient::isMediaStreamingEnabledOfTarget(const std::string& mediaTarget) const {
  auto it = mediaTrackDict_.find(mediaTarget);
  return it != mediaTrackDict_.end() && it->second && it->second->isEnabled();
}

// The mode picks the route, not the presence of a channel: in media-channel mode without a media
// channel the call is dropped and does not fall back to signalling.
void RTCClient::setSubscribeState(bool state, bool audioState, bool videoState,
                                  const std::vector<int64_t>& userIds) {
  if (isEnableMeidaChannel_) {
    if (mediaChannel_) mediaChannel_->setSubscribeState(state, audioState, videoState, userIds);
  } else if (signalingChannel_) {
    signalingChannel_->setSubscribeState(state, audioState, videoState, userIds);
  }
}

void RTCClient::setVolume(float volume, const std::shared_ptr<RTCAudioTrack>& track) {
  // A value that is not a number has no place in the range, and an infinite one is a caller's
  // fault rather than a wish for silence or full gain: both leave the volume as it is.
  if (!std::isfinite(volume) || !track) return;
  auto source = track->source();
  if (!source) return;
  // Values outside the range are pulled to its nearest end: 6 becomes 4 and -1 becomes 0.
  source->setVolume(std::clamp(static_cast<double>(volume), 0.0, 4.0));
}

void RTCClient::setLocalAudioCaptureVolume(float volume) {
  auto it = mediaTrackDict_.find(kMediaTargetAudio);
  if (it == mediaTrackDict_.end()) return;
  // The cast gives null when the entry is not an audio track, and setVolume() ignores a null
  // track.
  setVolume(volume, std::dynamic_pointer_cast<RTCAudioTrack>(it->second));
}

void RTCClient::setLocalAudioExternalCaptureVolume(float volume) {
  setLocalAudioCaptureVolume(volume);
}

// Acts only on a user listed in both state maps, and sends nothing when the state is unchanged.
// The new state is stored before it is sent, whether or not a channel exists to carry it.
void RTCClient::setRemoteVideoPlayState(bool state, int64_t userId) {
  if (!remoteVideoStatsDict_ || !remoteAudioStatsDict_) return;
  auto video = remoteVideoStatsDict_->find(userId);
  auto audio = remoteAudioStatsDict_->find(userId);
  if (video == remoteVideoStatsDict_->end() || audio == remoteAudioStatsDict_->end()) return;
  if (video->second == state) return;
  video->second = state;
  if (isEnableMeidaChannel_) {
    if (mediaChannel_) mediaChannel_->setRemoteVideoPlayState(state, userId);
  } else if (signalingChannel_) {
    // The signalling call carries both states, so the stored audio state goes along: turning video
    // off for a user whose audio is on sends false, true.
    signalingChannel_->setRemoteStreamPlayState(state, audio->second, userId);
  }
}

// Mirrors setRemoteVideoPlayState(): the audio state changes and the stored video state is
// repeated, still in the order video, audio.
void RTCClient::setRemoteAudioPlayState(bool state, int64_t userId) {
  if (!remoteVideoStatsDict_ || !remoteAudioStatsDict_) return;
  auto video = remoteVideoStatsDict_->find(userId);
  auto audio = remoteAudioStatsDict_->find(userId);
  if (video == remoteVideoStatsDict_->end() || audio == remoteAudioStatsDict_->end()) return;
  if (audio->second == state) return;
  audio->second = state;
  if (isEnableMeidaChannel_) {
    if (mediaChannel_) mediaChannel_->setRemoteAudioPlayState(state, userId);
  } else if (signalingChannel_) {
    signalingChannel_->setRemoteStreamPlayState(video->second, state, userId);
  }
}

void RTCClient::setRemoteAudioPlayVolume(float volume, int64_t userId) {
  // In this mode the volume goes to the media channel without the user id; otherwise it is set on
  // the track listed for that user, and an unlisted user is ignored.
  if (isEnableMeidaChannel_ && mSubscribeMode_ == 2) {
    if (mediaChannel_) mediaChannel_->setRemoteAudioPlayVolume(volume);
    return;
  }
  auto it = audioTrackList_.find(userId);
  if (it != audioTrackList_.end()) setVolume(volume, it->second);
}

void RTCClient::setRemoteAudioPlayVolume(float volume) {
  for (auto& [user, track] : audioTrackList_) setVolume(volume, track);
}

// In media-channel mode 0 means that the message was handed over, not that it arrived. On the
// peer-to-peer path toUserId and reliable have no effect, and the result tells whether sendData()
// accepted the text.
int32_t RTCClient::sendMessageByDataChannel(const std::string& text, int64_t toUserId,
                                            bool reliable) {
  if (!isEnableDataChannel_) return -1;
  if (isEnableMeidaChannel_) {
    if (!mediaChannel_) return -1;
    mediaChannel_->sendUserCustomMessage(text, userId_, toUserId, reliable);
    return 0;
  }
  // The peer-to-peer channel reaches everyone, reliably.
  auto channel = dataChannelForMessage(0, 0);
  if (!channel) return -1;
  return channel->sendData(RTCDataBuffer(text, true)) ? 0 : -1;
}

// Without a channel the result is -1; otherwise the channel's own result is passed on unchanged.
int32_t RTCClient::sendMessageBySignalChannel(const std::string& text) {
  if (!signalingChannel_) return -1;
  return signalingChannel_->sendData(text, false);
}

int32_t RTCClient::sendMessageWithUseIDBySignalChannel(const std::string& text, int64_t userId) {
  if (!signalingChannel_) return -1;
  return signalingChannel_->sendDataWithUserId(text, userId, false);
}

// Does nothing without a channel and reports no result, while getUserAttribute() answers -1 in
// that case.
void RTCClient::setUserAttribute(const std::string& attribute) {
  if (signalingChannel_) signalingChannel_->setAttribute(attribute);
}

int32_t RTCClient::getUserAttribute(int64_t userId) {
  if (!signalingChannel_) return -1;
  return signalingChannel_->getAttribute(userId);
}

// Needs a joined room as well as a channel, as do kickoffUser() and disbandRtcRoom(). Before the
// join the request is dropped, not queued, and the caller is not told.
void RTCClient::shutupUser(int64_t userId, bool isDisable) {
  if (signalingChannel_ && isJoinedRoom_) signalingChannel_->signalShutupUser(userId, isDisable);
}

void RTCClient::kickoffUser(int64_t userId) {
  if (signalingChannel_ && isJoinedRoom_) signalingChannel_->signalKickoffUser(userId);
}

void RTCClient::disbandRtcRoom() {
  if (signalingChannel_ && isJoinedRoom_) signalingChannel_->signalDisbandRoom();
}
