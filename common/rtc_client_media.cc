// The media side of the session client: factory, peer connections, local tracks, the
// publisher's offer, subscriber offers and answers, and the engine's callbacks.
#include <algorithm>
#include <limits>
#include <mutex>
#include <random>

#include "common/rtc_client.h"
#include "common/rtc_error_info_code.h"
#include "common/rtc_network_quality.h"
#include "common/rtc_remote_sdp_rewrite.h"
#include "common/rtc_session_description_json.h"
#include "native/rtc_media_channel.h"
#include "platform/audio/rtc_audio_session.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/json.h"
#include "platform/log/log.h"
#include "sdk/model/rtc_message_info.h"
#include "sdk/model/rtc_room_user_info.h"
#include "signal/media_target.h"
#include "signal/rtc_subscribing_stream_info_ms.h"
#include "webrtc/sdk/audio/audio_device_module_ios.h"
#include "webrtc/sdk/audio/audio_unit_backend.h"

using platform::log::Level;
using platform::log::logf;

namespace {

// One stream id for the local media: addTrack, senderWithKind and the screen-share transceivers
// all use it, so the remote side sees the local tracks as members of the same stream.
constexpr const char* kLocalStreamId = "ARDAMS";

std::string yesNo(bool value) { return value ? "yes" : "no"; }

// The settings' kilobits per second as the engine's bits per second, saturated rather than
// overflowing for values no link reaches.
int bitsPerSecond(int32_t kbps) {
  // The product is formed in 64 bits, because in int it could overflow before the clamp sees it.
  // 2500 kbps gives 2500000, while 3000000 kbps would be 3000000000 and comes back as 2147483647.
  return static_cast<int>(std::clamp<int64_t>(int64_t{kbps} * 1000, std::numeric_limits<int>::min(),
                                              std::numeric_limits<int>::max()));
}

// The generator is seeded once per process and then shared. std::mt19937 changes its state on
// every draw and has no locking of its own, hence the mutex around the draw.
uint32_t randomUint32() {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<uint32_t>(generator());
}

// The audio session's capture tap hears the tone that the engine sends in the microphone's
// place as it hears a device's microphone, so that what taps the session (the recorder) gets
// the call's local audio whichever path that audio takes.
void tapSyntheticMicrophone(RTCAudioSource& source) {
  source.setSyntheticSignalListener([](const int16_t* pcm, int samples, int rateHz, int channels) {
    // The size counts samples per channel: 480 samples on 2 channels at 2 bytes each make 1920
    // bytes. The factors are widened to size_t before they are multiplied.
    const auto bytes = uint32_t(size_t(samples) * size_t(channels) * sizeof(int16_t));
    RTCAudioSession::sharedInstance().getRecordedData(
        pcm, bytes, uint32_t(rateHz), uint32_t(channels), sizeof(int16_t),
        uint64_t(platform::Clock::current()->wallMillis()));
  });
}

}  // namespace

// ---- Factory and connections ----

void RTCClient::createPeerConnectionFactory() {
  // Tracks, senders, transceivers and connections were made by the previous factory, so they are
  // dropped before a new one takes its place. A leftover entry would also block the new session,
  // since the track and sender helpers refuse a target that is already in its dictionary.
  peerConnectionDict_.clear();
  audioTrackList_.clear();
  invalidateAudioLevelTimers();
  // These dictionaries are optionals that come to life here. The receiving callbacks test them
  // before writing, so nothing is recorded for a client whose factory was never created.
  remoteVideoStatsDict_.emplace();
  remoteAudioStatsDict_.emplace();
  mediaTrackDict_.clear();
  mediaSenderDict_.clear();
  mediaTransceiverDict_.clear();
  networkQualityList_.emplace();
  networkQualityList_->reserve(12);
  userIdNetDownStateMap_.emplace();
  dcPubRecvDict_.clear();
  factory_ = std::make_shared<RTCPeerConnectionFactory>();
  // Audio goes through the audio device when the application brings its own devices or has
  // installed an audio-unit backend; otherwise the engine's synthetic source stands in.
  audioThroughDevice_ = RTCAudioSession::sharedInstance().enableExternalAudio() ||
                        webrtc::AudioUnitBackend::current() != nullptr;
  // The device module and the options are set while the factory is still new, before
  // createPeerConnection() takes a connection from it. createLocalMediaTracks() later reads the
  // same flag to decide whether the synthetic microphone has to be tapped.
  if (audioThroughDevice_)
    factory_->setAudioDeviceModule(std::make_shared<webrtc::AudioDeviceModuleIOS>());
  if (keyExchangeMethod_ == 3) {
    RTCPeerConnectionFactoryOptions options;
    options.disableEncryption = true;
    factory_->setOptions(options);
  }
}

// Values 2 and 3 of keyExchangeMethod_ ask for no DTLS-SRTP key agreement and every other value
// asks for it. All entries go into the optional map, while the mandatory one stays empty. The data
// constraint appears only when data channels are enabled.
RTCMediaConstraints RTCClient::defaultPeerConnectionConstraints() const {
  RTCMediaConstraints::Map optional;
  optional[kRTCMediaConstraintsDtlsSrtpKeyAgreement] =
      (keyExchangeMethod_ == 2 || keyExchangeMethod_ == 3) ? "false" : "true";
  if (isEnableDataChannel_) optional[kRTCMediaConstraintsData] = "true";
  return RTCMediaConstraints({}, optional);
}

RtcLocalMediaKinds RTCClient::localMediaKinds() const {
  return rtcLocalMediaKinds(settings_.get());
}

// The kinds the publisher offers to receive follow the kinds it sends: settings with audio only
// give "true" for audio and "false" for video. Unlike the connection's constraints, these are
// mandatory ones.
RTCMediaConstraints RTCClient::publisherOfferConstraints() const {
  const RtcLocalMediaKinds kinds = localMediaKinds();
  return RTCMediaConstraints(
      {{kRTCMediaConstraintsOfferToReceiveAudio, kinds.audio ? "true" : "false"},
       {kRTCMediaConstraintsOfferToReceiveVideo, kinds.video ? "true" : "false"},
       {kRTCMediaConstraintsData, "true"}},
      {});
}

// Used for the publisher and for subscribers alike. The result is null without a factory, and may
// be null when the factory refuses, so callers test it before they register or use the connection.
std::shared_ptr<RTCPeerConnection> RTCClient::createPeerConnection() {
  if (!factory_) return nullptr;
  RTCConfiguration configuration;
  // -1 means that no size was set, and the engine keeps its own default for the jitter buffer.
  if (audioJitterBufferSize_ != -1) {
    configuration.setAudioJitterBufferMaxPackets(audioJitterBufferSize_);
  }
  // Unified Plan is used in data-channel mode and whenever there is no signalling channel to ask.
  // Otherwise the channel decides: 0 selects Plan B and any other value Unified Plan.
  if (isEnableMeidaChannel_ || !signalingChannel_) {
    configuration.setSdpSemantics(RTCSdpSemantics::UnifiedPlan);
  } else {
    configuration.setSdpSemantics(signalingChannel_->getSdpSemantics() == 0
                                      ? RTCSdpSemantics::PlanB
                                      : RTCSdpSemantics::UnifiedPlan);
  }
  // The client owns its connections, so they get only a weak reference back. A strong one would
  // form a cycle that keeps both alive after the owner has let go.
  std::weak_ptr<RTCPeerConnectionDelegate> delegate = weak_from_this();
  return factory_->peerConnectionWithConfiguration(configuration,
                                                   defaultPeerConnectionConstraints(), delegate);
}

// ---- Local tracks ----

std::string RTCClient::trackIdForMediaTarget(const std::string& mediaTarget) {
  // The ids made here are what applySenderEncodingLimits() and setMaxBitrate() later compare to
  // find the sender of a target, so both sides must use the same constants. An unknown target
  // gives an empty id.
  if (mediaTarget == kMediaTargetAudio) return kLocalAudioTrackId;
  if (mediaTarget == kMediaTargetVideo) return kLocalVideoTrackId;
  if (mediaTarget == kMediaTargetAudioScreen) return kLocalAudioScreenTrackId;
  if (mediaTarget == kMediaTargetVideoScreen) return kLocalVideoScreenTrackId;
  return "";
}

std::shared_ptr<RTCMediaStreamTrack> RTCClient::trackForMediaTarget(
    const std::string& mediaTarget) const {
  // The lookup uses find rather than the index operator, so asking for a target that has no track
  // leaves no empty entry behind.
  if (mediaTarget.empty()) return nullptr;
  auto it = mediaTrackDict_.find(mediaTarget);
  return it == mediaTrackDict_.end() ? nullptr : it->second;
}

void RTCClient::storeTrack(const std::shared_ptr<RTCMediaStreamTrack>& track,
                           const std::string& mediaTarget) {
  // A stored track starts out enabled. createLocalMediaTracks() then overrides this with the
  // camera or microphone switch; the screen-share tracks keep it.
  track->setIsEnabled(true);
  mediaTrackDict_[mediaTarget] = track;
}

std::shared_ptr<RTCVideoTrack> RTCClient::createVideoTrackForMediaTarget(
    const std::string& mediaTarget) {
  // An empty target stands for the camera. A target has at most one track, and null is returned
  // both when one already exists and when the engine fails to make one. Callers rely on this: a
  // second publish gets null and therefore neither creates another capturer nor reports the track
  // again.
  const std::string target = mediaTarget.empty() ? kMediaTargetVideo : mediaTarget;
  if (trackForMediaTarget(target) || !factory_) return nullptr;
  auto source = factory_->videoSource();
  if (!source) return nullptr;
  auto track = factory_->videoTrackWithSource(source, trackIdForMediaTarget(target));
  if (!track) return nullptr;
  storeTrack(track, target);
  return track;
}

std::shared_ptr<RTCAudioTrack> RTCClient::createAudioTrackForMediaTarget(
    const std::string& mediaTarget) {
  // The same rule as for video, with the microphone as the default target: an existing track gives
  // null, not the track itself. Use trackForMediaTarget() to get hold of an existing one.
  const std::string target = mediaTarget.empty() ? kMediaTargetAudio : mediaTarget;
  if (trackForMediaTarget(target) || !factory_) return nullptr;
  auto source = factory_->audioSourceWithConstraints(RTCMediaConstraints());
  if (!source) return nullptr;
  auto track = factory_->audioTrackWithSource(source, trackIdForMediaTarget(target));
  if (!track) return nullptr;
  storeTrack(track, target);
  return track;
}

// The source may be null, as createCameraCapturer() passes it; the output format is then not
// adapted, but the capturer is still configured and reported. The delegate's own capturer comes
// first, and the capture factory is asked only when there is none.
void RTCClient::createCapturerForVideoSource(const std::shared_ptr<RTCVideoSource>& source) {
  if (!settings_) return;
  auto capturer = std::dynamic_pointer_cast<QueloVideoCapturer>(
      customCapturerForMediaTarget(kMediaTargetVideo));
  if (capturer) {
    platform::log::write(Level::Info, "[RTC] Using custom capturer.");
  } else if (captureFactory_) {
    capturer = captureFactory_->makeCameraCapturer(settings_->videoBgPushMode());
  }
  // Two sets of values are in play. The capture values tell the capturer what to record, and the
  // encode values tell the source what size and rate to hand to the encoder.
  const RtcVideoBaseParams capture = settings_->videoCaptureParams();
  const RtcVideoEncodeParams encode = settings_->videoEncodeParams();
  int width = encode.videoWidth, height = encode.videoHeight, fps = encode.videoFps;
  // One bad value replaces all three, so the format stays consistent: 1280x720 at 0 fps becomes
  // 640x480 at 15 fps. Only the source's output uses this fallback; the capturer still receives
  // the capture values from the settings.
  if (width <= 0 || height <= 0 || fps <= 0) {
    platform::log::write(Level::Warning,
                         "[RTC] Capturer parameters setting illegal, using default.");
    width = 640;
    height = 480;
    fps = 15;
  }
  if (source) source->adaptOutputFormatToWidth(width, height, fps);
  // The source has been adapted by now even when nobody supplies a capturer; in that case there is
  // nothing to configure and the delegate is not called.
  if (!capturer) return;
  capturer->setFps(capture.videoFps);
  capturer->setResolution(capture.videoWidth, capture.videoHeight);
  // Only a capturer that is also a camera controller can change cameras, and it is switched only
  // when the settings do not ask for the front one. Other custom capturers are left as they are.
  if (auto camera = std::dynamic_pointer_cast<QueloCameraController>(capturer)) {
    if (!settings_->usingFrontCamera()) camera->switchCamera();
  }
  reportCapturer(capturer, source, kMediaTargetVideo);
}

void RTCClient::reportCapturer(const std::shared_ptr<QueloVideoCapturer>& capturer,
                               const std::shared_ptr<RTCVideoSource>& source,
                               const std::string& mediaTarget) {
  // Camera and screen share both end here, and the media target tells the delegate which of the
  // two it is being given.
  auto controller =
      captureFactory_ ? captureFactory_->makeCaptureController(capturer, source) : nullptr;
  withDelegate(
      [&](RTCClientDelegate& d) { d.didCreateCapturer(*this, capturer, controller, mediaTarget); });
}

// Makes the tracks but attaches nothing: addLocalSenders() does that once the publisher connection
// exists. Calling it again is harmless, because the create helpers return null for targets that
// already have a track.
void RTCClient::createLocalMediaTracks() {
  if (!settings_) return;
  const RtcLocalMediaKinds kinds = localMediaKinds();
  if (kinds.video) {
    if (auto track = createVideoTrackForMediaTarget(kMediaTargetVideo)) {
      // storeTrack() has just enabled the track. The camera switch is applied before the capturer
      // is made and before the delegate sees the track, so a camera that was turned off earlier
      // stays off.
      track->setIsEnabled(isEnableCamera_);
      createCapturerForVideoSource(track->source());
      withDelegate([&](RTCClientDelegate& d) { d.didReceiveLocalVideoTrack(*this, track); });
    }
  }
  if (kinds.audio) {
    if (auto track = createAudioTrackForMediaTarget(kMediaTargetAudio)) {
      track->setIsEnabled(isEnableMicphone_);
      // With an audio device in use, the session's tap is not fed from here, so the listener is
      // installed only for the synthetic source.
      if (!audioThroughDevice_ && track->source()) tapSyntheticMicrophone(*track->source());
    }
  }
}

// ---- Publisher ----

void RTCClient::startPublishWithHandleId(std::optional<int64_t> handleId) {
  (void)handleId;
  // The tracks must exist before this runs. The order below matters: senders need the connection,
  // and the offer describes the senders present when it is made, so a sender added after it would
  // be absent from the description.
  const RtcLocalMediaKinds kinds = localMediaKinds();
  reportRoomEventInfo(kinds.video && kinds.audio ? "START_PUBLISH_VIDEO_AUDIO"
                      : kinds.video              ? "START_PUBLISH_VIDEO"
                      : kinds.audio              ? "START_PUBLISH_AUDIO"
                                                 : "");
  createPublisherPeerConnection();
  addLocalSenders();
  createPublisherOfferWithCompletion([](std::optional<RTCError>) {});
  startPublishSli();
}

void RTCClient::createPublisherPeerConnection() {
  // A connection that is not closed is kept, so camera and screen share travel over the same one
  // and a repeated publish does not replace it. Only a missing or closed connection leads to a new
  // one.
  if (publisherPeerConnection_ &&
      publisherPeerConnection_->connectionState() != RTCPeerConnectionState::Closed) {
    return;
  }
  publisherPeerConnection_ = createPeerConnection();
  if (!publisherPeerConnection_) return;
  // -1 marks a limit that was not set, and both must be set for either to be applied. With 300 and
  // 2000 kbps the call gets 300000, 2000000 and 2000000; a refusal is logged and the publish goes
  // on.
  if (settings_ && settings_->videoMinBitrate() != -1 && settings_->videoMaxBitrate() != -1) {
    const int minBps = bitsPerSecond(settings_->videoMinBitrate());
    const int maxBps = bitsPerSecond(settings_->videoMaxBitrate());
    if (!publisherPeerConnection_->setBweMinBitrateBps(minBps, maxBps, maxBps)) {
      logf(Level::Warning, "[RTC] publisher bandwidth limits refused: min %d kbps, max %d kbps",
           settings_->videoMinBitrate(), settings_->videoMaxBitrate());
    }
  }
  // The channels are opened before the first offer, so that the offer already contains the data
  // section and no second negotiation is needed for it.
  if (isEnableDataChannel_) {
    std::weak_ptr<RTCDataChannelDelegate> self = weak_from_this();
    RTCDataChannelConfiguration reliable;
    RTCDataChannelConfiguration unreliable;
    // Messages on this channel may overtake one another, and one is given up after 10
    // retransmissions, so its users must cope with loss and reordering. The two channels made with
    // the default configuration differ in this.
    unreliable.isOrdered = false;
    unreliable.maxRetransmits = 10;
    setDataChannelForMessage(
        0, 0, publisherPeerConnection_->dataChannelForLabel("QRTC_CLIENT_P2P_MESSAGE", reliable));
    setDataChannelForMessage(
        0, 1, publisherPeerConnection_->dataChannelForLabel("QRTC_CLIENT_MESSAGE", reliable));
    setDataChannelForMessage(0, 2,
                             publisherPeerConnection_->dataChannelForLabel(
                                 "QRTC_CLIENT_UNRELIABLE_MESSAGE", unreliable));
    // A label for which the connection gave no channel leaves a null here and is passed over. The
    // delegate reference is weak, so a channel does not keep the client alive.
    for (auto& channel : {dcPubClientP2P_, dcPubClientBroadcast_, dcPubClientUBroadcast_}) {
      if (channel) channel->setDelegate(self);
    }
    createPublisherSessionDataChannels();
  }
  // Outside data-channel mode the handle is already known when publishing starts. In data-channel
  // mode onPublisherJoined() does the attaching, once the handle has arrived.
  if (!isEnableMeidaChannel_) attachPeerConnectonWithHandleId();
}

void RTCClient::attachPeerConnectonWithHandleId() {
  // Without a connection or a handle there is nothing to register. The timer call below may still
  // be made, since it checks both values itself.
  if (publisherPeerConnection_ && publisherHandleId_) {
    addJanusConnection(publisherPeerConnection_, *publisherHandleId_);
  }
  startAudioLevelTimerForPeerConnection(publisherPeerConnection_, publisherHandleId_);
}

std::shared_ptr<RtcJanusConnection> RTCClient::addJanusConnection(
    const std::shared_ptr<RTCPeerConnection>& connection, int64_t handleId) {
  // The record ties a handle to its connection, and the engine callbacks depend on it to get from
  // a connection back to a handle and a user. An existing record for the same handle is replaced.
  auto record = std::make_shared<RtcJanusConnection>();
  record->handleId = handleId;
  record->connection = connection;
  peerConnectionDict_[handleId] = record;
  return record;
}

std::shared_ptr<RtcJanusConnection> RTCClient::janusConnectionForPeerConnection(
    const std::shared_ptr<RTCPeerConnection>& connection) const {
  // A linear search that compares pointers, because the dictionary is keyed by handle while the
  // engine's callbacks know only the connection. Null means that the connection has no record, for
  // example because it was removed before a posted callback ran.
  for (const auto& [handle, record] : peerConnectionDict_) {
    if (record->connection == connection) return record;
  }
  return nullptr;
}

// Needs the connection and the target's track, and adds no second sender to a target. Null can
// therefore also mean that the sender was there already. Multi-stream mode adds the track
// directly; otherwise a sender of the track's kind is created first and then given the track.
std::shared_ptr<RTCRtpSender> RTCClient::addSenderForMediaTarget(const std::string& mediaTarget) {
  if (!publisherPeerConnection_) return nullptr;
  auto track = trackForMediaTarget(mediaTarget);
  if (!track || mediaSenderDict_.count(mediaTarget)) return nullptr;
  std::shared_ptr<RTCRtpSender> sender;
  if (isEnableMultiStream_) {
    sender = publisherPeerConnection_->addTrack(track, {kLocalStreamId});
  } else {
    sender = publisherPeerConnection_->senderWithKind(track->kind(), kLocalStreamId);
    if (sender) sender->setTrack(track);
  }
  // Only a sender that was really made is remembered, so a failed attempt can be repeated later.
  if (sender) mediaSenderDict_[mediaTarget] = sender;
  return sender;
}

void RTCClient::addLocalSenders() {
  if (!settings_) return;
  const RtcLocalMediaKinds kinds = localMediaKinds();
  if (kinds.audio) addSenderForMediaTarget(kMediaTargetAudio);
  if (kinds.video) addSenderForMediaTarget(kMediaTargetVideo);
}

// Runs as a chain: make the offer, apply it locally, then send it through the media channel or the
// signalling channel. The engine's callbacks touch the client only through tasks posted to its
// owner queue. The completion runs directly in the caller when there is no connection, and inside
// an engine callback otherwise.
void RTCClient::createPublisherOfferWithCompletion(
    std::function<void(std::optional<RTCError>)> completion) {
  auto connection = publisherPeerConnection_;
  std::weak_ptr<RTCClient> weak = weak_from_this();
  if (!connection) {
    // No factory, or the engine refused the connection: the publish fails like a refused offer.
    logf(Level::Error, "[RTC] Failed to offer for constraints %s", "no publisher connection");
    notifyLocalPublishResult(false, "err:offerForConstraints");
    completion(RTCError{"no publisher connection"});
    return;
  }
  connection->offerForConstraints(
      publisherOfferConstraints(),
      [weak, connection, completion](std::shared_ptr<RTCSessionDescription> offer,
                                     std::optional<RTCError> error) {
        // An offer that is missing without any error counts as a failure too, and gets a message
        // of its own so that the completion always has an error to pass on.
        if (!offer || error) {
          const std::string message = error ? error->message : "no offer";
          logf(Level::Error, "[RTC] Failed to offer for constraints %s", message.c_str());
          RTCClient::ownerQueue().post(weak, [](RTCClient& c) {
            c.notifyLocalPublishResult(false, "err:offerForConstraints");
          });
          completion(error ? error : RTCError{message});
          return;
        }
        // The callback holds the connection itself, so it still exists when the description has
        // been applied and the streams are read from it.
        connection->setLocalDescription(offer, [weak, connection, offer,
                                                completion](std::optional<RTCError> setError) {
          if (setError) {
            logf(Level::Error, "[RTC] Failed to set local description %s",
                 setError->message.c_str());
            RTCClient::ownerQueue().post(weak, [](RTCClient& c) {
              c.notifyLocalPublishResult(false, "err:setLocalDescription");
            });
            completion(setError);
            return;
          }
          // The description leaves the client only after it was applied locally. A side that sent
          // it first could receive an answer to an offer that its own connection does not have
          // yet.
          RTCClient::ownerQueue().post(weak, [connection, offer](RTCClient& c) {
            // In data-channel mode the offer is handed to the media channel first and the join is
            // requested after it. If that channel has gone in the meantime, nothing is sent.
            if (c.isEnableMeidaChannel_) {
              if (!c.mediaChannel_) return;
              c.mediaChannel_->synopsSdp(0, offer->sdp());
              c.mediaChannel_->requestJoinRtcRoom();
              return;
            }
            if (!c.signalingChannel_) return;
            auto streams = RtcSubscribingStreamInfoMS::offerStreamWithPeerConnection(connection);
            c.signalingChannel_->publisherCreateOffer(c.publisherHandleId_, streams, offer);
          });
          // Only now has the offer succeeded: an offer that cannot be applied is a failure.
          completion(std::nullopt);
        });
        // Senders and settings belong to the client's own state, so the limits are applied in a
        // task on the owner queue and not here in the engine's callback.
        RTCClient::ownerQueue().post(weak, [](RTCClient& c) { c.applySenderEncodingLimits(); });
      });
}

// The stored user is updated before the delegate is told, so a delegate that looks the user up
// sees the new state. A success passes an empty attribute, which clears the text an earlier
// failure left.
void RTCClient::notifyLocalPublishResult(bool result, const std::string& attribute) {
  if (signalingChannel_) {
    if (auto user = signalingChannel_->setUserStreamState(result, userId_)) {
      user->attribute = attribute;
    }
  }
  withDelegate(
      [&](RTCClientDelegate& d) { d.didLocalStreamingStates(*this, true, userId_, result); });
}

void RTCClient::setSender(const std::shared_ptr<RTCRtpSender>& sender, int32_t maxBitrateKbps,
                          int32_t maxFramerate) {
  // A bitrate of zero or less means that there is no limit to apply, and the sender's parameters
  // stay untouched, the frame rate included.
  if (!sender || maxBitrateKbps <= 0) return;
  RTCRtpParameters parameters = sender->parameters();
  // Every encoding gets the full limit, not a share of it: with two encodings and 1500 kbps each
  // may use 1500000 bps. The loop edits a local copy, which takes effect only through the
  // setParameters call after it.
  for (auto& encoding : parameters.encodings) {
    encoding.maxBitrateBps = bitsPerSecond(maxBitrateKbps);
    encoding.maxFramerate = maxFramerate;
  }
  sender->setParameters(parameters);
}

void RTCClient::applySenderEncodingLimits() {
  if (!publisherPeerConnection_ || !settings_) return;
  // Senders are matched by track id, so camera and screen share each get their own limits although
  // both are video. Audio senders match neither id and stay as they are.
  for (const auto& sender : publisherPeerConnection_->senders()) {
    auto track = sender->track();
    // A sender can outlive its track: removeTrackForMediaTarget() leaves such senders on the
    // connection.
    if (!track) continue;
    if (track->trackId() == kLocalVideoScreenTrackId) {
      setSender(sender, static_cast<int32_t>(settings_->screenShareBitrate()),
                static_cast<int32_t>(settings_->screenShareVideoFps()));
    } else if (track->trackId() == kLocalVideoTrackId) {
      const RtcVideoEncodeParams encode = settings_->videoEncodeParams();
      setSender(sender, encode.videoBitrate, encode.videoFps);
    }
  }
}

// Changes the limits on the running connection for one target, without a new offer. The values go
// through setSender(), so a bitrate of zero or less changes nothing.
void RTCClient::setMaxBitrate(int32_t maxBitrateKbps, int32_t maxFramerate,
                              const std::string& mediaTarget) {
  if (!publisherPeerConnection_) return;
  const std::string trackId = trackIdForMediaTarget(mediaTarget);
  for (const auto& sender : publisherPeerConnection_->senders()) {
    auto track = sender->track();
    if (track && track->trackId() == trackId) setSender(sender, maxBitrateKbps, maxFramerate);
  }
}

// Pauses or resumes sending without negotiating again: the senders and their tracks stay in place
// and only their encodings are switched. Without a kind, every sender that has a track is
// affected.
void RTCClient::setSendersActive(bool active, const std::optional<std::string>& trackKind) {
  if (!publisherPeerConnection_) return;
  for (const auto& sender : publisherPeerConnection_->senders()) {
    auto track = sender->track();
    if (!track || (trackKind && track->kind() != *trackKind)) continue;
    RTCRtpParameters parameters = sender->parameters();
    for (auto& encoding : parameters.encodings) encoding.isActive = active;
    sender->setParameters(parameters);
  }
}

// ---- Publish and subscribe flow ----

void RTCClient::onPublisherJoined(int64_t handleId) {
  // The handle is stored before anything is published, because createPublisherPeerConnection()
  // registers the connection under it. In data-channel mode the connection is only attached here;
  // otherwise publishing starts by itself if the settings ask for it.
  ownerQueue().check();
  isJoinedRoom_ = true;
  publisherHandleId_ = handleId;
  if (isEnableMeidaChannel_) {
    attachPeerConnectonWithHandleId();
  } else if (settings_ && settings_->isAutoPublish()) {
    createLocalMediaTracks();
    startPublishWithHandleId(handleId);
  }
  joinSuccessTime_ = currentTimeMs();
  if (isEnableStatsReportServer_) {
    reportRoomEventInfo("RTCROOM_LOGIN_OK_" + std::to_string(handleId));
    // A repeated join finds the timer in place and starts no second one, and a client whose
    // release has begun starts none. The first report goes out at once, the following ones every
    // 300 seconds.
    if (!statsTimerDI_ && isRtcClientClosed_ == -1) {
      reportDeviceInfo();
      std::weak_ptr<RTCClient> weak = weak_from_this();
      // The timer holds the client weakly. With a strong reference the client would own the timer
      // and the timer the client, and neither would ever go away.
      statsTimerDI_ = RTCTimerProxy::initWithInterval(300.0, true, [weak] {
        RTCClient::ownerQueue().post(weak, [](RTCClient& c) { c.reportDeviceInfo(); });
      });
    }
  }
}

void RTCClient::publishStreaming() {
  logf(Level::Info, "[RTC] publishStreaming...joined:%s", yesNo(isJoinedRoom_).c_str());
  // Before the join there is no publisher handle to publish under, so the request is dropped
  // rather than kept for later.
  if (!isJoinedRoom_) return;
  // In data-channel mode publishing means switching the existing senders on again; no track,
  // connection or offer is made.
  if (isEnableMeidaChannel_) {
    publishStreamingWithAudio(true, true);
    return;
  }
  createLocalMediaTracks();
  startPublishWithHandleId(publisherHandleId_);
}

void RTCClient::stopPublishStreaming(bool release) {
  // Without release, only data-channel mode does anything: it pauses the senders and keeps the
  // connection. With release, the connection is closed and the publisher's state is cleared, so
  // that a later publish starts from the beginning.
  if (!isJoinedRoom_ || !publisherPeerConnection_) return;
  if (isEnableMeidaChannel_) unpublishStreamingWithAudio(true, true, release);
  if (!release) return;
  reportRoomEventInfo("STOP_PUBLISH");
  if (!publisherHandleId_) return;
  // The record is held locally, so it stays valid after its dictionary entry is erased further
  // down. Without a record nothing is closed and the tracks stay where they are.
  auto record = janusConnectionForHandleId(*publisherHandleId_);
  if (!record) return;
  // The signalling channel is told while the handle is still registered and the connection still
  // open; the local teardown follows.
  if (signalingChannel_) signalingChannel_->unpublishWithHandleId(publisherHandleId_);
  record->removeVideo();
  record->closeConnection();
  // The create helpers skip targets that still have a track or a sender, so entries left here
  // would keep the next publish from building new ones.
  mediaTrackDict_.clear();
  mediaSenderDict_.clear();
  mediaTransceiverDict_.clear();
  mPeerConnecStates_ = 6;
  peerConnectionDict_.erase(*publisherHandleId_);
  publisherPeerConnection_.reset();
}

Json::Value RTCClient::rewriteRemoteSdp(const Json::Value& jsep) const {
  RemoteSdpRewriteOptions options;
  options.highProfile = isEnableHighProfile_;
  options.audioBitrate = audioBitrte_;
  options.audioChannelTransport = audioChannelTransport_;
  options.audioBitrateMode = audioBitrateMode_;
  // The leading colons pick the free function. Without them the name would resolve to this member,
  // which does not take the options.
  return ::rewriteRemoteSdp(jsep, options);
}

void RTCClient::recordMediaServerIp(int64_t handleId, const Json::Value& jsep) {
  auto sdp = platform::jsonString(jsep, "sdp");
  // Without a description or without the dictionary there is nothing to keep. A later description
  // for the same handle overwrites the stored address, while one in which no address is found
  // leaves the old one.
  if (!sdp || !mediaServerIpDict_) return;
  if (auto address = mediaServerAddress(*sdp)) (*mediaServerIpDict_)[handleId] = *address;
}

// Completes the publisher's negotiation with the description from the other side. The server
// address is read from the description as it was received, before the rewriting. Without a handle,
// or without a connection registered for it, nothing is applied and no result is reported.
void RTCClient::onPublisherRemoteJsep(std::optional<int64_t> handleId, const Json::Value& jsep) {
  ownerQueue().check();
  if (!handleId) return;
  if (isEnableErrorInfoReport_) recordMediaServerIp(*handleId, jsep);
  auto description = descriptionFromJSONDictionary(rewriteRemoteSdp(jsep));
  auto record = janusConnectionForHandleId(*handleId);
  if (!record || !record->connection) return;
  std::weak_ptr<RTCClient> weak = weak_from_this();
  // Serves both as the engine's completion and as the direct way out for an unreadable
  // description, so the two failures reach the delegate in the same form. It may run on an engine
  // thread, hence the post.
  auto apply = [weak](std::optional<RTCError> error) {
    if (error) logf(Level::Error, "[RTC] set remote description error %s", error->message.c_str());
    const std::string attribute = error ? "err:setRemoteDescription" : "";
    const bool ok = !error;
    RTCClient::ownerQueue().post(
        weak, [ok, attribute](RTCClient& c) { c.notifyLocalPublishResult(ok, attribute); });
  };
  if (!description) {
    apply(RTCError{"unreadable description"});
    return;
  }
  record->connection->setRemoteDescription(description, apply);
}

void RTCClient::onPublisherFailed(std::optional<int64_t> errorCode) {
  logf(Level::Error, "[RTC] publish failed, code %s",
       errorCode ? std::to_string(*errorCode).c_str() : "(null)");
  // The code only goes to the log. The delegate sees an ordinary failed publish, and the stored
  // user carries the attribute.
  notifyLocalPublishResult(false, "err:publish");
}

void RTCClient::subscriberHandleRemoteJsep(std::optional<int64_t> handleId, const Json::Value& jsep,
                                           const MidInfoList& streams) {
  if (!handleId) return;
  // Offers after a subscribe arrive on the channel's queue; the client's state lives on the
  // main queue, and the channel must not wait for it, so the work is posted.
  RTCClient::ownerQueue().post(weak_from_this(), [handle = *handleId, jsep, streams](RTCClient& c) {
    // An offer still queued when the client was released makes no connection that nobody closes.
    if (c.isRtcClientClosed_ != -1) return;
    // This has to run here on the main queue, since the address dictionary is part of the client's
    // state.
    if (c.isEnableErrorInfoReport_) c.recordMediaServerIp(handle, jsep);
    if (c.isEnableStatsReportServer_ && c.signalingChannel_ && c.isEnableMultiStream_) {
      // A feed that sends several streams appears several times in the list but is reported once:
      // the feeds 7, 7 and 9 give two events. Entries without a feed are skipped.
      std::vector<int64_t> reported;
      for (const auto& stream : streams) {
        if (!stream || !stream->feedId) continue;
        if (std::find(reported.begin(), reported.end(), *stream->feedId) != reported.end()) {
          continue;
        }
        reported.push_back(*stream->feedId);
        c.reportRoomEventInfo("START_SUBSCRIBE_" + std::to_string(*stream->feedId));
      }
    }
    // Later offers for a handle renegotiate the connection it already has. Only the first offer
    // creates one.
    auto record = c.janusConnectionForHandleId(handle);
    std::shared_ptr<RTCPeerConnection> connection = record ? record->connection : nullptr;
    if (!connection) {
      connection = c.createPeerConnection();
      if (!connection) return;
      // The record must exist before the offer is applied. Applying it can raise the callback for
      // an added stream, which finds the user through this record and gives up without one.
      c.addJanusConnection(connection, handle);
      c.startE2EDelayTimerForPeerConnection(connection, handle);
    }
    c.applySubscriberRemoteOffer(connection, handle, jsep, true, streams);
    // Called for every offer, but it returns at once when the handle already has its timer.
    c.startSubscriberStatsTimers(connection, handle);
  });
}

void RTCClient::unsubscriberHandleRemoteJsep(std::optional<int64_t> handleId,
                                             const Json::Value& jsep, const MidInfoList& streams) {
  if (!handleId) return;
  // Unlike the subscribe path this never creates a connection: a handle without one has nothing to
  // unsubscribe from, and the offer is ignored.
  RTCClient::ownerQueue().post(weak_from_this(), [handle = *handleId, jsep, streams](RTCClient& c) {
    auto record = c.janusConnectionForHandleId(handle);
    if (record && record->connection) {
      c.applySubscriberRemoteOffer(record->connection, handle, jsep, false, streams);
    }
  });
}

void RTCClient::applySubscriberRemoteOffer(const std::shared_ptr<RTCPeerConnection>& connection,
                                           int64_t handleId, const Json::Value& jsep,
                                           bool subscribe, const MidInfoList& streams) {
  // An offer passes through several asynchronous steps that read and replace the stored offer and
  // answer, so the offers of one handle run one after another. The queued task holds client and
  // connection weakly, so a waiting offer keeps neither alive.
  std::weak_ptr<RTCClient> weak = weak_from_this();
  std::weak_ptr<RTCPeerConnection> weakConnection = connection;
  subscriberOffers_.run(handleId, [weak, weakConnection, handleId, jsep, subscribe, streams] {
    auto client = weak.lock();
    if (!client) return;
    // A waiting offer whose client was released or whose connection went is passed over.
    auto connection = weakConnection.lock();
    // The turn has to be given back even when the offer is skipped; otherwise the handle's later
    // offers would wait for it without end.
    if (!connection || client->isRtcClientClosed_ != -1) {
      client->subscriberOffers_.finished(handleId);
      return;
    }
    // Held by every step of the offer; once the last has let go, the handle's next offer starts.
    std::shared_ptr<void> turn(nullptr, [weak, handleId](void*) {
      // The last holder may let go inside an engine callback, so the turn is ended by a task on
      // the owner queue, where the client's state lives. If the client is gone by then, there is
      // no queue of offers left to advance.
      RTCClient::ownerQueue().post(
          weak, [handleId](RTCClient& c) { c.subscriberOffers_.finished(handleId); });
    });
    client->startSubscriberRemoteOffer(connection, handleId, jsep, subscribe, streams, turn);
  });
}

void RTCClient::startSubscriberRemoteOffer(const std::shared_ptr<RTCPeerConnection>& connection,
                                           int64_t handleId, const Json::Value& jsep,
                                           bool subscribe, const MidInfoList& streams,
                                           const std::shared_ptr<void>& turn) {
  // A missing flag counts as a full offer. A full offer replaces the stored description, whereas a
  // partial one is merged into it, because the engine can apply only a complete session
  // description.
  const bool partial = platform::jsonBool(jsep, "partial").value_or(false);
  const std::string receivedSdp = platform::jsonString(jsep, "sdp").value_or("");
  Json::Value toApply = jsep;
  if (partial) {
    if (subScriberOffer_) {
      toApply["sdp"] = subScriberOffer_->createNewSDPWithPartialSDP(receivedSdp);
    } else {
      toApply.removeMember("sdp");  // nothing to merge into: cannot be applied
    }
  } else {
    subScriberOffer_ = std::make_unique<RTCSDPUtils>(receivedSdp);
  }
  // The flag belongs to the signalling message and not to the session description, so it is
  // removed before the description is built.
  toApply.removeMember("partial");
  MidInfoList affected;
  if (isEnableMultiStream_) {
    if (signalingChannel_) {
      subscribe ? (void)signalingChannel_->getUserIDSubscribed()
                : (void)signalingChannel_->getUserIDUnSubscribed();
    }
    // In multi-stream mode only streams whose mid occurs in the received text count as affected.
    // The merged text would be wrong here: if a partial offer carries mid 3 and the list names 1,
    // 2 and 3, only stream 3 is reported.
    RTCSDPUtils received(receivedSdp);
    for (const auto& stream : streams) {
      if (stream && stream->mid && received.streams().count(*stream->mid)) {
        affected.push_back(stream);
      }
    }
  } else if (signalingChannel_) {
    // Without multi-stream a handle belongs to a single user, so one entry that carries just that
    // user's id stands for the whole connection.
    if (auto user = signalingChannel_->getUserIDWithHandleID(handleId)) {
      auto info = std::make_shared<MidInfo>();
      info->feedId = *user;
      affected.push_back(info);
    }
  }
  withDelegate(
      [&](RTCClientDelegate& d) { d.didNotifyRenderStepEvent(*this, RtcRenderStepSubscribe); });
  auto description = descriptionFromJSONDictionary(toApply);
  std::weak_ptr<RTCClient> weak = weak_from_this();
  // The offer gets no answer: its streams are not received, and its round ends.
  auto reportFailure = [weak, affected, subscribe, handleId, turn] {
    // The task holds the turn as well, so the handle's next offer cannot start before this failure
    // has been reported.
    RTCClient::ownerQueue().post(weak, [affected, subscribe, handleId, turn](RTCClient& c) {
      subscribe ? c.notifyRemoteStreams(affected, true, false)
                : c.notifyRemoteStreamsUnsubscribed(affected, false);
      if (c.signalingChannel_) c.signalingChannel_->subscriberAnswerFailed(handleId);
    });
  };
  // This is also where a partial offer ends up when there was no stored offer to merge it into,
  // since its text was removed above.
  if (!description) {
    logf(Level::Error, "[RTC] setRemoteDescription answer error: %s", "no description");
    reportFailure();
    return;
  }
  std::weak_ptr<RTCPeerConnection> weakConnection = connection;
  // The callback keeps the turn but holds the connection only weakly. That way a pending step does
  // not prolong the life of a connection that was closed in the meantime.
  connection->setRemoteDescription(description, [weak, weakConnection, handleId, partial, subscribe,
                                                 affected, reportFailure,
                                                 turn](std::optional<RTCError> error) {
    if (error) {
      logf(Level::Error, "[RTC] setRemoteDescription answer error: %s", error->message.c_str());
      reportFailure();
      return;
    }
    // When the connection has gone there is nobody left to answer for. Returning drops this
    // callback's hold on the turn, which lets the handle's next offer begin.
    auto connection = weakConnection.lock();
    if (!connection) return;
    RTCClient::ownerQueue().post(weak, [](RTCClient& c) {
      c.withDelegate(
          [&](RTCClientDelegate& d) { d.didNotifyRenderStepEvent(c, RtcRenderStepRsdp); });
    });
    // An answer can be made only after the remote offer was applied. It asks for both kinds,
    // whatever the local settings publish.
    connection->answerForConstraints(
        RTCMediaConstraints({{kRTCMediaConstraintsOfferToReceiveAudio, "true"},
                             {kRTCMediaConstraintsOfferToReceiveVideo, "true"}},
                            {}),
        [weak, weakConnection, handleId, partial, subscribe, affected, reportFailure, turn](
            std::shared_ptr<RTCSessionDescription> answer, std::optional<RTCError> answerError) {
          auto connection = weakConnection.lock();
          auto client = weak.lock();
          if (!connection || !client) return;
          if (!answer || answerError) {
            // No answer means no "start": the streams are not received.
            logf(Level::Error, "[RTC] subscriber answer error: %s",
                 answerError ? answerError->message.c_str() : "no answer");
            reportFailure();
            return;
          }
          // The locked pointer keeps the client alive for the duration of this call, which runs on
          // the engine's thread.
          client->subscriberSetLocalAnswer(answer, connection, handleId, partial, subscribe,
                                           affected, turn);
        });
  });
}

// Last step of a subscriber offer: apply the answer locally, send it, then report the streams. The
// turn travels with it into the posted task, so the next offer for the handle sees the stored
// answer as this one left it.
void RTCClient::subscriberSetLocalAnswer(std::shared_ptr<RTCSessionDescription> answer,
                                         const std::shared_ptr<RTCPeerConnection>& connection,
                                         int64_t handleId, bool partialAnswer, bool subscribe,
                                         const MidInfoList& filteredStream,
                                         const std::shared_ptr<void>& turn) {
  std::weak_ptr<RTCClient> weak = weak_from_this();
  connection->setLocalDescription(answer, [weak, answer, handleId, partialAnswer, subscribe,
                                           filteredStream, turn](std::optional<RTCError> error) {
    if (error)
      logf(Level::Error, "[RTC] subscriber set local answer error: %s", error->message.c_str());
    const bool ok = !error;
    RTCClient::ownerQueue().post(
        weak, [answer, handleId, partialAnswer, subscribe, filteredStream, ok, turn](RTCClient& c) {
          // This step is reported whether or not the answer could be applied; the result itself
          // follows in the stream notices below.
          c.withDelegate(
              [&](RTCClientDelegate& d) { d.didNotifyRenderStepEvent(c, RtcRenderStepLsdp); });
          // An answer that was not applied locally is not sent. The signalling channel is told
          // instead, so that the round does not stay open.
          if (!ok && c.signalingChannel_) c.signalingChannel_->subscriberAnswerFailed(handleId);
          if (ok && c.signalingChannel_) {
            // A partial offer gets a partial answer, cut from the full one with the help of the
            // stored answer. Without a stored answer the full text is sent even for a partial
            // offer, and it becomes the base for later ones.
            if (partialAnswer && c.subScriberAnswer_) {
              c.signalingChannel_->subscriberCreateAnswer(
                  handleId, c.subScriberAnswer_->getPartialSDPWithTotalSDP(answer->sdp()), true);
            } else {
              c.subScriberAnswer_ = std::make_unique<RTCSDPUtils>(answer->sdp());
              c.signalingChannel_->subscriberCreateAnswer(handleId, answer->sdp(), false);
            }
          }
          // The streams are reported after the answer has been handed to the signalling channel,
          // and a failed answer is reported through the same calls with a false result.
          subscribe ? c.notifyRemoteStreams(filteredStream, true, ok)
                    : c.notifyRemoteStreamsUnsubscribed(filteredStream, ok);
        });
  });
}

void RTCClient::onSubscribeRoundFailed(bool subscribe, const MidInfoList& streams) {
  // A round that failed on the signalling side reaches the delegate in the same form as one that
  // failed while its offer was being applied.
  subscribe ? notifyRemoteStreams(streams, true, false)
            : notifyRemoteStreamsUnsubscribed(streams, false);
}

void RTCClient::notifyRemoteStreams(const MidInfoList& streams, bool subscribed, bool result) {
  (void)subscribed;
  // Each stream is reported separately, so a user with camera and screen gives two notices. The
  // stored state is set before the delegate is called. An entry without a feed is reported as user
  // 0.
  for (const auto& stream : streams) {
    if (!stream) continue;
    const int64_t feed = stream->feedId.value_or(0);
    if (signalingChannel_) signalingChannel_->setUserStreamState(result, feed, stream->type);
    withDelegate([&](RTCClientDelegate& d) {
      d.didRemoteStreamingStates(*this, true, std::to_string(feed), stream->desc, feed, result);
    });
  }
}

void RTCClient::notifyRemoteStreamsUnsubscribed(const MidInfoList& streams, bool result) {
  for (const auto& stream : streams) {
    if (!stream) continue;
    const int64_t feed = stream->feedId.value_or(0);
    // The state is the reverse of the result: after a successful unsubscribe the stream is off,
    // and after a failed one it still counts as streaming.
    if (signalingChannel_) signalingChannel_->setUserStreamState(!result, feed, stream->type);
    withDelegate([&](RTCClientDelegate& d) {
      d.didRemoteStreamingStates(*this, false, std::to_string(feed), stream->desc, feed, result);
    });
  }
}

void RTCClient::startSubscriberStatsTimers(const std::shared_ptr<RTCPeerConnection>& connection,
                                           int64_t handleId) {
  // The handle's entry in the dictionary marks its timers as running, which makes repeated calls
  // harmless. Without statistics reporting no timer is created at all.
  if (!isEnableStatsReportServer_ || !statsTimerQIRecvDict_ ||
      statsTimerQIRecvDict_->count(handleId)) {
    return;
  }
  // A builder left from an earlier connection under this handle would be fed the new connection's
  // numbers on top of the old ones, so it goes first.
  if (statsBuilderRecvDict_) statsBuilderRecvDict_->erase(handleId);
  std::weak_ptr<RTCClient> weak = weak_from_this();
  std::weak_ptr<RTCPeerConnection> weakConnection = connection;
  (*statsTimerQIRecvDict_)[handleId] =
      RTCTimerProxy::initWithInterval(2.0, true, [weak, weakConnection, handleId] {
        // The timer does not keep the connection alive. Once the connection has gone, a tick does
        // nothing until the timer itself is removed.
        auto connection = weakConnection.lock();
        if (!connection) return;
        connection->statsForTrack(
            nullptr, RTCStatsOutputLevel::Debug,
            [weak, handleId](std::vector<RTCLegacyStatsReport> reports) {
              RTCClient::ownerQueue().post(weak, [handleId, reports](RTCClient& c) {
                // The builder is brought up to date before the delegate is called, so a delegate
                // that reads the statistics in its callback sees the same reports it was given.
                c.parseSubscriberStats(handleId, reports);
                if (c.shouldGetStats_) {
                  c.withDelegate([&](RTCClientDelegate& d) { d.didGetStats(c, reports); });
                }
              });
            });
      });
  if (isEnableMeidaChannel_ && mSubscribeMode_ == 2) return;
  // The network-down poll has no handle of its own: it is kept under a random key above the
  // handle range, chosen again in the unlikely case that it is taken.
  int64_t key = 0;
  // The remainder is at most 2147483646, so the key lies between 1000000000 and 3147483646. That
  // no longer fits in 32 bits, hence the 64-bit type before the addition.
  do {
    key = 1000000000 + static_cast<int64_t>(randomUint32() % 2147483647u);
  } while (statsTimerQIRecvDict_->count(key));
  // The random key says nothing about the connection it serves. This entry is the way from the
  // handle to its poll.
  networkDownPollKeys_[handleId] = key;
  (*statsTimerQIRecvDict_)[key] =
      RTCTimerProxy::initWithInterval(static_cast<double>(0.2f), true, [weak, weakConnection] {
        // This poll runs five times a second, against once in two seconds for the full statistics,
        // and feeds only the network-down detection.
        auto connection = weakConnection.lock();
        if (!connection) return;
        connection->statsForTrack(
            nullptr, RTCStatsOutputLevel::Debug, [weak](std::vector<RTCLegacyStatsReport> reports) {
              RTCClient::ownerQueue().post(
                  weak, [reports](RTCClient& c) { c.pollNetworkDownState(reports); });
            });
      });
}

void RTCClient::parseSubscriberStats(int64_t handleId,
                                     const std::vector<RTCLegacyStatsReport>& reports) {
  if (!statsBuilderRecvDict_) return;
  // The first reports of a handle create its builder and later ones go to the same object, so it
  // sees the reports of a connection in sequence.
  auto it = statsBuilderRecvDict_->find(handleId);
  if (it == statsBuilderRecvDict_->end()) {
    (*statsBuilderRecvDict_)[handleId] = RTCStatsBuilder::builderWithArray(reports);
  } else {
    it->second->parseStatsArray(reports);
  }
}

std::shared_ptr<RTCStatsBuilder> RTCClient::subscriberStatsBuilder(int64_t handleId) const {
  // Null means that no reports have been parsed for this handle yet, or that there is no
  // dictionary of builders.
  if (!statsBuilderRecvDict_) return nullptr;
  auto it = statsBuilderRecvDict_->find(handleId);
  return it == statsBuilderRecvDict_->end() ? nullptr : it->second;
}

void RTCClient::onQRtcUp(int64_t kind, const std::string& clientIp) {
  // The argument has two meanings. 0 or the publisher's own handle stands for the publisher; any
  // other value is used below as the id of a remote user.
  const bool publisher = kind == 0 || (publisherHandleId_ && kind == *publisherHandleId_);
  if (isEnableStatsReportServer_) {
    if (publisher && statsSLIPush_) statsSLIPush_->setTsEnterEnd(currentTimeMs());
    if (!publisher) {
      if (auto record = remoteSli(kind)) record->setTsEnterEnd(currentTimeMs());
    }
    // Only the publisher's connection starts the probe; a subscriber coming up does not.
    if (publisher) startLastmileProbe(clientIp);
  }
  if (isEnableStatsReportServer_ && signalingChannel_) {
    // The value is looked up as a user id. When no handle belongs to it, the event is still sent
    // and ends in "(null)".
    auto handle = signalingChannel_->getHandleIDByUserID(kind);
    reportRoomEventInfo("WEBRTCUP_" + (handle ? std::to_string(*handle) : std::string("(null)")));
  }
  if (publisher) {
    withDelegate(
        [&](RTCClientDelegate& d) { d.didNotifyRenderStepEvent(*this, RtcRenderStepWebrtcUp); });
  }
}

// ---- Engine callbacks (engine signaling thread) ----

void RTCClient::peerConnectionDidChangeSignalingState(const PC&, RTCSignalingState) {}
// Negotiation is not started by the engine: the publishing methods make a new offer themselves
// after they have added or removed tracks.
void RTCClient::peerConnectionShouldNegotiate(const PC&) {}
void RTCClient::peerConnectionDidRemoveIceCandidates(
    const PC&, const std::vector<std::shared_ptr<RTCIceCandidate>>&) {}

void RTCClient::peerConnectionDidChangeIceGatheringState(const PC&, RTCIceGatheringState state) {
  logf(Level::Info, "[RTC] (%s:%d %s): got ice gathering state %ld", __FILE_NAME__, __LINE__,
       __func__, static_cast<long>(state));
}

void RTCClient::peerConnectionDidGenerateIceCandidate(const PC&,
                                                      const std::shared_ptr<RTCIceCandidate>&) {
  // No candidate travels over the signalling channel.
}

void RTCClient::peerConnectionDidChangeIceConnectionState(const PC& pc,
                                                          RTCIceConnectionState state) {
  // The state is stored first and then passed on directly from the engine's thread, so a delegate
  // must not assume that it is on the main queue here.
  mPeerConnecStates_ = static_cast<int64_t>(state);
  withDelegate([&](RTCClientDelegate& d) {
    d.didChangeMediaChannelState(*this, static_cast<int64_t>(state));
  });
  // Only the failed state is reported as a lost connection. A disconnected one is left out, as ICE
  // can recover from that by itself.
  if (state == RTCIceConnectionState::Failed) {
    RTCClient::ownerQueue().post(weak_from_this(), [pc](RTCClient& c) {
      // The record may have been removed between the callback and this task. Without it no handle
      // or user can be named, and nothing is reported.
      if (auto record = c.janusConnectionForPeerConnection(pc); record && c.signalingChannel_) {
        c.reportErrorInfoWithFeedId(c.signalingChannel_->getUserIDWithHandleID(record->handleId),
                                    record->handleId, RtcErrorInfoCodeMediaChannelConnectionLost,
                                    "MEDIA_CHANNEL_CONNECTION_LOST", std::nullopt);
      }
    });
  }
}

void RTCClient::peerConnectionDidStartReceivingOnTransceiver(
    const PC& pc, const std::shared_ptr<RTCRtpTransceiver>& transceiver) {
  // Multi-stream connections are handled here and the others in peerConnectionDidAddStream(). Each
  // checks the mode with the opposite sign, so a track is not announced twice.
  if (!isEnableMultiStream_ || !transceiver) return;
  // In data-channel mode the track is handed over at once on the engine's thread; the posted path
  // below is for the signalling channel.
  if (isEnableMeidaChannel_) {
    handReceiveTrackToSession(pc, transceiver);
    return;
  }
  RTCClient::ownerQueue().post(weak_from_this(), [pc, transceiver](RTCClient& c) {
    // The publisher's transceivers carry the client's own media and are not remote tracks.
    if (pc == c.publisherPeerConnection_ || !c.signalingChannel_) return;
    // One connection carries the media of several users, so the user is found through the mid. A
    // mid that the signalling channel cannot assign is ignored.
    const std::string mid = transceiver->mid();
    auto user = c.signalingChannel_->getUserIDByMidID(mid);
    if (!user) return;
    auto receiver = transceiver->receiver();
    auto track = receiver ? receiver->track() : nullptr;
    auto desc = c.signalingChannel_->getStreamDescByMidID(mid);
    if (transceiver->mediaType() == RTCRtpMediaType::Video) {
      auto video = std::dynamic_pointer_cast<RTCVideoTrack>(track);
      c.withDelegate([&](RTCClientDelegate& d) {
        d.didReceiveRemoteVideoTrack(c, video, "janus", desc, *user, std::nullopt);
      });
      auto handle = c.signalingChannel_->getHandleIDByUserID(*user);
      c.reportRoomEventInfo("REMOTE_COMMING_VIDEO_" + std::to_string(*user) + "_" +
                            (handle ? std::to_string(*handle) : std::string("(null)")));
      if (c.remoteVideoStatsDict_) (*c.remoteVideoStatsDict_)[*user] = true;
    } else if (transceiver->mediaType() == RTCRtpMediaType::Audio) {
      // Remote audio causes no delegate call on this path: the track is kept under the user's id,
      // where a later track of the same user replaces it.
      if (c.remoteAudioStatsDict_) (*c.remoteAudioStatsDict_)[*user] = true;
      if (auto audio = std::dynamic_pointer_cast<RTCAudioTrack>(track)) {
        c.audioTrackList_[*user] = audio;
      }
    }
    if (c.isEnableStatsReportServer_) c.attachRemoteSli(*user, pc);
  });
}

void RTCClient::peerConnectionDidAddStream(const PC& pc,
                                           const std::shared_ptr<RTCMediaStream>& stream) {
  // Counterpart of the transceiver callback for connections that carry a single user. Here the
  // user follows from the connection's handle, not from a mid.
  if (isEnableMultiStream_ || !stream) return;
  RTCClient::ownerQueue().post(weak_from_this(), [pc, stream](RTCClient& c) {
    if (pc == c.publisherPeerConnection_ || !c.signalingChannel_) return;
    // The record was added before the offer was applied, so it is normally present. It is missing
    // when the connection was dropped before this task ran.
    auto record = c.janusConnectionForPeerConnection(pc);
    if (!record) return;
    auto user = c.signalingChannel_->getUserIDWithHandleID(record->handleId);
    if (!user) return;
    const auto audio = stream->audioTracks();
    const auto video = stream->videoTracks();
    // In this mode the audio level poll starts only when an audio track arrives; in multi-stream
    // mode startE2EDelayTimerForPeerConnection() starts it together with the connection.
    if (!audio.empty()) c.startAudioLevelTimerForPeerConnection(pc, record->handleId);
    if (c.remoteAudioStatsDict_) (*c.remoteAudioStatsDict_)[*user] = !audio.empty();
    if (c.remoteVideoStatsDict_) (*c.remoteVideoStatsDict_)[*user] = !video.empty();
    std::optional<std::string> attribute;
    if (auto info = c.signalingChannel_->getUserWithID(*user)) attribute = info->attribute;
    // A stream with both kinds is announced through its video track only; the audio callback is
    // for streams that have no video. A delegate must therefore not wait for an audio notice for
    // each user.
    if (!video.empty()) {
      c.withDelegate([&](RTCClientDelegate& d) {
        d.didReceiveRemoteVideoTrack(c, video.front(), stream->streamId(), std::nullopt, *user,
                                     attribute);
      });
      record->videoTrack = video.front();
    } else if (!audio.empty()) {
      c.withDelegate([&](RTCClientDelegate& d) {
        d.didReceiveRemoteAudioTrack(c, audio.front(), stream->streamId(), *user, attribute);
      });
      // A handle that had video before and now brings audio alone must not keep the old track.
      record->videoTrack.reset();
    }
    record->streamID = stream->streamId();
    record->videoView.reset();
  });
}

void RTCClient::peerConnectionDidRemoveStream(const PC& pc,
                                              const std::shared_ptr<RTCMediaStream>& stream) {
  if (isEnableMultiStream_ || !stream) return;
  RTCClient::ownerQueue().post(weak_from_this(), [pc, stream](RTCClient& c) {
    if (pc == c.publisherPeerConnection_) return;
    c.withDelegate([&](RTCClientDelegate& d) {
      // The user id is passed as 0 here, so the receiver has to identify the stream by its stream
      // id.
      d.didRemoveRemoteVideoAudioTrackWithStreamID(c, stream->streamId(), 0);
    });
  });
}

void RTCClient::peerConnectionDidOpenDataChannel(
    const PC& pc, const std::shared_ptr<RTCDataChannel>& dataChannel) {
  if (!dataChannel) return;
  // Set at once and not in the posted task, so that the client is the channel's delegate before
  // the main queue gets round to the bookkeeping.
  dataChannel->setDelegate(std::weak_ptr<RTCDataChannelDelegate>(weak_from_this()));
  RTCClient::ownerQueue().post(weak_from_this(), [pc, dataChannel](RTCClient& c) {
    const std::string label = dataChannel->label();
    // Remembers which connection the channel came from, because dataChannelSender() has to get
    // from a channel back to a user.
    if (pc && pc != c.publisherPeerConnection_) c.noteReceivedChannel(pc, dataChannel);
    if (pc == c.publisherPeerConnection_) {
      // The first channel of a label is kept. A second one with the same label returns here,
      // before the event is broadcast again.
      if (c.dcPubRecvDict_.count(label)) return;
      logf(Level::Info, "[RTC] publisher %s opened", label.c_str());
      c.dcPubRecvDict_[label] = dataChannel;
      if (c.mediaChannel_) c.mediaChannel_->broadcastEvent(0);
    } else if (pc && pc == c.subscriberPeerConnection_ && !c.dcSubRecvDict_.count(label)) {
      logf(Level::Info, "[RTC] subscriber %s opened", label.c_str());
      c.dcSubRecvDict_[label] = dataChannel;
    }
  });
}

void RTCClient::noteReceivedChannel(const PC& pc, const std::shared_ptr<RTCDataChannel>& channel) {
  // Both sides of an entry are weak, so the map keeps neither channel nor connection alive.
  // Entries whose channel or connection has gone are cleared whenever a new one is added, which
  // keeps the map from growing.
  std::erase_if(receivedChannelConnections_,
                [](const auto& entry) { return entry.first.expired() || entry.second.expired(); });
  receivedChannelConnections_[channel] = pc;
}

std::optional<int64_t> RTCClient::dataChannelSender(
    const std::shared_ptr<RTCDataChannel>& channel) const {
  // The sender can be told only when a connection belongs to one user. In multi-stream mode
  // several users share it, and the channel alone does not say who wrote.
  if (isEnableMultiStream_ || !signalingChannel_) return std::nullopt;
  auto it = receivedChannelConnections_.find(channel);
  if (it == receivedChannelConnections_.end()) return std::nullopt;
  auto record = janusConnectionForPeerConnection(it->second.lock());
  // The publisher's connection leads to the client's own handle and not to another participant, so
  // it gives no sender.
  if (!record || record->connection == publisherPeerConnection_) return std::nullopt;
  return signalingChannel_->getUserIDWithHandleID(record->handleId);
}

void RTCClient::dataChannelDidChangeState(const std::shared_ptr<RTCDataChannel>& dataChannel) {
  logf(Level::Info, "[RTC] (%s:%d %s): dataChannelDidChangeState label:%s, state:%ld",
       __FILE_NAME__, __LINE__, __func__, dataChannel->label().c_str(),
       static_cast<long>(dataChannel->readyState()));
}

void RTCClient::dataChannelDidReceiveMessageWithBuffer(
    const std::shared_ptr<RTCDataChannel>& dataChannel, const RTCDataBuffer& buffer) {
  // The bytes are copied by length, so the text needs no terminating zero and may contain one.
  const std::string text(buffer.data().begin(), buffer.data().end());
  // A text that contains any one of these four words is left out of the log but handled like every
  // other message below.
  if (text.find("talking") == std::string::npos && text.find("usermessage") == std::string::npos &&
      text.find("slowlink") == std::string::npos && text.find("sending") == std::string::npos) {
    logf(Level::Info, "[ravo] %s recv message(%ld):%s", dataChannel->label().c_str(),
         static_cast<long>(text.size()), text.c_str());
  }
  // In data-channel mode the session handles every message. With no session the message is dropped
  // and does not reach the delegate from here.
  if (isEnableMeidaChannel_) {
    if (auto session = mediaChannel_) session->processMessage(text);
    return;
  }
  // Another participant's grades are not a message for the application.
  if (auto broadcast = RTCQualityBroadcast::parse(text)) {
    // The text is parsed here on the engine's thread, but finding the sender reads the client's
    // dictionaries, so that part is posted to the owner queue.
    RTCClient::ownerQueue().post(
        weak_from_this(), [dataChannel, broadcast = *broadcast](RTCClient& c) {
          c.keepQualityBroadcast(c.dataChannelSender(dataChannel), broadcast);
        });
    return;
  }
  auto message = std::make_shared<RtcMessageInfo>();
  message->message = text;
  // Delivered directly on the engine's thread, without a detour over the main queue.
  withDelegate([&](RTCClientDelegate& d) { d.didNotifyMessageArrival(*this, message); });
}

// ---- Capturers, screen share and track removal ----

std::shared_ptr<QueloMediaCapturer> RTCClient::customCapturerForMediaTarget(
    const std::string& mediaTarget) {
  // The local pointer keeps the delegate alive while it is being asked; with no delegate there is
  // no custom capturer.
  auto d = delegate();
  if (!d) return nullptr;
  auto capturer = d->getCustomCapturerForMediaTarget(*this, mediaTarget);
  // The filter covers the two video targets only. For an audio target whatever the delegate
  // returns is passed on.
  if (mediaTarget == kMediaTargetVideo || mediaTarget == kMediaTargetVideoScreen) {
    // A video target is fed only by a capturer that captures video.
    if (!std::dynamic_pointer_cast<QueloVideoCapturer>(capturer)) return nullptr;
  }
  return capturer;
}

// Without a source the capturer is still configured and handed to the delegate, but no output
// format is adapted and no track is made.
void RTCClient::createCameraCapturer() { createCapturerForVideoSource(nullptr); }

void RTCClient::createScreenShareTracks() {
  // The screen's audio track does not depend on a capturer, so it is created even when no video
  // capturer is offered and the method ends early.
  createAudioTrackForMediaTarget(kMediaTargetAudioScreen);
  auto capturer = std::dynamic_pointer_cast<QueloVideoCapturer>(
      customCapturerForMediaTarget(kMediaTargetVideoScreen));
  // The capturer is checked before the video track is created. Otherwise the target would be left
  // with a track that nothing feeds, and that track would be published.
  if (!capturer || !settings_) return;
  auto track = createVideoTrackForMediaTarget(kMediaTargetVideoScreen);
  if (!track) return;
  const int32_t width = settings_->screenShareVideoResolutionWidth();
  const int32_t height = settings_->screenShareVideoResolutionHeight();
  const auto fps = static_cast<int32_t>(settings_->screenShareVideoFps());
  auto source = track->source();
  // Source and capturer get the same size and rate here, unlike the camera, where capture and
  // encode values are set separately. There is also no fallback for missing values.
  if (source) source->adaptOutputFormatToWidth(width, height, fps);
  capturer->setFps(fps);
  capturer->setResolution(width, height);
  reportCapturer(capturer, source, kMediaTargetVideoScreen);
}

// A target is sent either through a plain sender or through a transceiver, and the two are undone
// differently. Neither way tells the remote side; that takes a new offer, which
// stopPublishStreamingForMediaTargets() makes.
void RTCClient::removeTrackForMediaTarget(const std::string& mediaTarget) {
  if (auto sender = mediaSenderDict_.find(mediaTarget); sender != mediaSenderDict_.end()) {
    // The sender entry stays: the target gets no second sender until publishing stops.
    if (publisherPeerConnection_) publisherPeerConnection_->removeTrack(sender->second);
    mediaTrackDict_.erase(mediaTarget);
    return;
  }
  auto transceiver = mediaTransceiverDict_.find(mediaTarget);
  if (transceiver == mediaTransceiverDict_.end() || !transceiver->second) return;
  RTCError error;
  // A transceiver is not removed but made inactive and stripped of its track. It stays in the
  // dictionary, so that transceiverForMediaTarget() can bring it back.
  transceiver->second->setDirection(RTCRtpTransceiverDirection::Inactive, &error);
  if (auto sender = transceiver->second->sender()) sender->setTrack(nullptr);
  // With the track entry gone, the next publish can create a new track for this target.
  mediaTrackDict_.erase(mediaTarget);
}

std::shared_ptr<RTCRtpTransceiver> RTCClient::transceiverForMediaTarget(
    const std::string& mediaTarget) {
  auto stored = mediaTransceiverDict_.find(mediaTarget);
  std::shared_ptr<RTCRtpTransceiver> transceiver =
      stored == mediaTransceiverDict_.end() ? nullptr : stored->second;
  // Outside multi-stream mode no transceiver is created: the caller gets whatever is stored, which
  // may be null.
  if (!isEnableMultiStream_) return transceiver;
  auto track = trackForMediaTarget(mediaTarget);
  if (!track) return nullptr;
  // Reverses removeTrackForMediaTarget(): the stored transceiver sends again, with the new track.
  // Using it again avoids adding another media section to the description with every stop and
  // start of the screen share.
  if (transceiver) {
    RTCError error;
    const bool ok = transceiver->setDirection(RTCRtpTransceiverDirection::SendOnly, &error);
    if (auto sender = transceiver->sender()) sender->setTrack(track);
    logf(Level::Info, "[RTC] remove track setDirection, err: %s",
         ok ? "(null)" : error.message.c_str());
    return transceiver;
  }
  if (!publisherPeerConnection_) return nullptr;
  RTCRtpTransceiverInit init;
  // The publisher's connection only sends, so the transceiver does not ask to receive anything.
  init.direction = RTCRtpTransceiverDirection::SendOnly;
  init.streamIds = {kLocalStreamId};
  transceiver = publisherPeerConnection_->addTransceiverWithTrack(track, init);
  if (transceiver) mediaTransceiverDict_[mediaTarget] = transceiver;
  return transceiver;
}

void RTCClient::addScreenShareTransceivers() {
  transceiverForMediaTarget(kMediaTargetAudioScreen);
  transceiverForMediaTarget(kMediaTargetVideoScreen);
}

void RTCClient::publishStreamingForMediaTarget(const std::string& mediaTarget) {
  (void)mediaTarget;  // the screen-share targets are always the ones added
  if (!isEnableMeidaChannel_ && !isJoinedRoom_) return;
  // The order is fixed: transceivers need the connection and the tracks, and the offer must come
  // last to describe them. An open connection is reused, so a running camera is not interrupted.
  createPublisherPeerConnection();
  createScreenShareTracks();
  addScreenShareTransceivers();
  createPublisherOfferWithCompletion([](std::optional<RTCError>) {});
}

void RTCClient::stopPublishStreamingForMediaTargets(const std::vector<std::string>& mediaTargets) {
  if (!isJoinedRoom_ || !publisherPeerConnection_) return;
  // All targets are removed first and a single offer then covers them. An offer per target would
  // negotiate several times for one change.
  for (const auto& target : mediaTargets) removeTrackForMediaTarget(target);
  createPublisherOfferWithCompletion([](std::optional<RTCError>) {});
}

// ---- Resuming and pausing the own streams (data-channel mode) ----

void RTCClient::publishStreamingWithAudio(bool audio, bool video) {
  if (!isJoinedRoom_ || !isEnableMeidaChannel_) return;
  const std::optional<std::string> kind =
      audio && video ? std::nullopt : std::optional<std::string>(kRTCMediaStreamTrackKindVideo);
  // Resuming needs no new negotiation, so success is reported straight away. The media channel is
  // told afterwards, and without one the senders are still switched on.
  setSendersActive(true, kind);
  notifyLocalPublishResult(true, "");
  if (!mediaChannel_) return;
  mediaChannel_->broadcastEvent(2);
  mediaChannel_->configPublishState(true, audio, video);
}

void RTCClient::unpublishStreamingWithAudio(bool audio, bool video, bool isLeaving) {
  if (!isJoinedRoom_ || !isEnableMeidaChannel_ || !publisherPeerConnection_) return;
  const std::optional<std::string> kind =
      audio && video ? std::nullopt : std::optional<std::string>(kRTCMediaStreamTrackKindVideo);
  setSendersActive(false, kind);
  // Reported as successful at once, since pausing the senders is a local step that waits for no
  // reply.
  notifyLocalUnpublishResult(true);
  if (!mediaChannel_) return;
  mediaChannel_->broadcastEvent(3);
  // When leaving, a further event is broadcast in place of the changed publish state; when only
  // pausing, the publish state is updated and that event is left out.
  if (isLeaving) {
    mediaChannel_->broadcastEvent(1);
  } else {
    mediaChannel_->configPublishState(false, audio, video);
  }
}

void RTCClient::notifyLocalUnpublishResult(bool result) {
  // The stored state is changed here only in data-channel mode; in the other mode just the
  // delegate is called.
  if (isEnableMeidaChannel_ && signalingChannel_) {
    signalingChannel_->setUserStreamState(false, userId_);
  }
  withDelegate(
      [&](RTCClientDelegate& d) { d.didLocalStreamingStates(*this, false, userId_, result); });
}

// ---- Per-connection timers ----

void RTCClient::startAudioLevelTimerForPeerConnection(
    const std::shared_ptr<RTCPeerConnection>& connection, std::optional<int64_t> handleId) {
  // All conditions are checked in this one place, so callers may pass a null connection or an
  // empty handle.
  if (!audioLevelEnable_ || !connection || !handleId) return;
  // The task holds the connection itself, so it still exists when the poll is set up on the main
  // queue.
  RTCClient::ownerQueue().post(weak_from_this(), [connection, handle = *handleId](RTCClient& c) {
    c.startAudioLevelPoll(connection, handle);
  });
}

void RTCClient::startE2EDelayTimerForPeerConnection(
    const std::shared_ptr<RTCPeerConnection>& connection, int64_t handleId) {
  if (!isEnableMultiStream_) return;
  // Comes before the checks for the delay timer, because audio levels are wanted even when
  // statistics reporting is off.
  startAudioLevelTimerForPeerConnection(connection, handleId);
  // One delay timer serves the whole client: a connection that arrives while it exists adds none,
  // and none is started once the release has begun.
  if (!isEnableStatsReportServer_ || timerProxyE2EDelay_ || isRtcClientClosed_ != -1) return;
  std::weak_ptr<RTCClient> weak = weak_from_this();
  std::weak_ptr<RTCPeerConnection> weakConnection = connection;
  timerProxyE2EDelay_ = RTCTimerProxy::initWithInterval(5.0, true, [weak, weakConnection] {
    auto connection = weakConnection.lock();
    if (!connection) return;
    connection->statsForTrack(nullptr, RTCStatsOutputLevel::Debug,
                              [weak](std::vector<RTCLegacyStatsReport> reports) {
                                RTCClient::ownerQueue().post(
                                    weak, [reports](RTCClient& c) { c.recordE2EDelays(reports); });
                              });
  });
}

void RTCClient::recordE2EDelays(const std::vector<RTCLegacyStatsReport>& reports) {
  auto builder = RTCStatsBuilder::builderWithArray(reports);
  auto info = builder ? builder->statsInfo() : nullptr;
  if (!info) return;
  // Reports name a video by its SSRC while delays are kept per user, so each is translated first
  // and dropped when no user is known. If a user has two videos, the one visited last sets the
  // stored delay.
  for (const auto& [ssrc, video] : info->statsRecvVideoDic) {
    auto user = remoteUserIdBySsrc(ssrc);
    if (!user || !video) continue;
    const int64_t delay = platform::statsInt64(video->pVideoRecvEndToEndDelay);
    remoteE2EDelayDict_[*user] = delay;
    if (auto record = remoteSli(*user)) record->setE2eDelay(delay);
  }
}

std::optional<int64_t> RTCClient::remoteUserIdBySsrc(const std::string& ssrc) const {
  // The mapping from SSRC to user is held by whichever channel runs the session, so the mode
  // decides which one is asked. Without that channel there is no answer.
  if (isEnableMeidaChannel_) {
    return mediaChannel_ ? mediaChannel_->getUserIDBySSRC(ssrc) : std::nullopt;
  }
  return signalingChannel_ ? signalingChannel_->getUserIDBySSRC(ssrc) : std::nullopt;
}

std::optional<int64_t> RTCClient::remoteE2EDelay(int64_t userId) const {
  auto it = remoteE2EDelayDict_.find(userId);
  // An empty result means that no delay was recorded for the user, which is different from a delay
  // of 0.
  if (it == remoteE2EDelayDict_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<RTCStatsBuilder> RTCClient::statsBuilder() {
  // Created on first use and then kept, so that successive polls go to the same builder instead of
  // starting from nothing each time.
  if (!statsBuilder_) statsBuilder_ = std::make_shared<RTCStatsBuilder>();
  return statsBuilder_;
}

void RTCClient::pollNetworkDownState(const std::vector<RTCLegacyStatsReport>& reports) {
  statsBuilder()->parseNetworkDownState(reports, [this](const std::string& ssrc, int32_t level) {
    // The client handles the level itself first; the installed handler, if there is one, is called
    // after that.
    routeNetworkDownLevel(ssrc, level);
    if (networkDownLevelHandler_) networkDownLevelHandler_(*this, ssrc, level);
  });
}
