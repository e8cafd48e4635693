// The session client in the data-channel signalling mode: both connections are made before the
// log-in, their local facts go to the data-channel session, which joins in one message and makes
// the server side's descriptions; every later request and event travels over the data channels.
#include "common/rtc_client.h"
#include "common/rtc_render_step.h"
#include "common/rtc_session_description_json.h"
#include "native/rtc_media_channel.h"
#include "platform/foundation/rtc_key_exchange.h"
#include "platform/log/log.h"

using platform::log::Level;
using platform::log::logf;

namespace {

// Delivery may be out of order, and a message is given up after 10 retransmissions, so a lost one
// does not hold back those behind it.
RTCDataChannelConfiguration unreliableConfiguration() {
  RTCDataChannelConfiguration configuration;
  configuration.isOrdered = false;
  configuration.maxRetransmits = 10;
  return configuration;
}

}  // namespace

// Prepares both connections ahead of the join. The session object must exist before any offer is
// made, because the offer callback hands its text to mediaChannel_ and gives up without one.
void RTCClient::allocatePeerConnection(int64_t subscribeMode, int32_t subscribeCount,
                                       bool enableFlexfec, int64_t userId) {
  ownerQueue().check();
  logf(Level::Info, "[RTC] mode:%d, preallocated:%d, enableFec:%s", static_cast<int>(subscribeMode),
       subscribeCount, enableFlexfec ? "yes" : "no");
  isEnableMeidaChannel_ = true;
  isEnableDataChannel_ = true;
  isEnableMultiStream_ = true;
  signalChannelMode_ = 0;
  userId_ = userId;
  mSubscribeMode_ = subscribeMode;
  // A session left from an earlier call is released before its pointer is replaced.
  if (mediaChannel_) mediaChannel_->releaseChannel();
  mediaChannel_ = std::make_shared<RtcMediaChannel>();
  mediaChannel_->setupChannel(weak_from_this(), subscribeMode, subscribeCount, enableFlexfec,
                              RTCKeyExchangeMethodName(keyExchangeMethod_),
                              std::static_pointer_cast<RtcSignalSettings>(settings_));
  const RtcLocalMediaKinds kinds = localMediaKinds();
  // With neither audio nor video to send, the call ends here: the session is set up, but no
  // connection is created.
  if (!kinds.audio && !kinds.video) {
    platform::log::write(Level::Info, "[RTC] isScreenSharing");
    return;
  }
  // A released client has no settings, and the kinds read from none are both, not neither.
  if (!settings_) return;
  createLocalMediaTracks();
  startPublishWithHandleId(0);
  // Without auto-publish the connection is still prepared, but its senders are switched off.
  if (!settings_->isAutoPublish()) setSendersActive(false, std::nullopt);
  subscriberPeerConnection_ = createPeerConnection();
  if (!subscriberPeerConnection_) return;
  // The channels come before the offer, since WebRTC describes a data section in an offer once a
  // channel exists.
  createSubscriberDataChannels();
  decoctionSubscriberLocalSdp(subscriberPeerConnection_);
}

void RTCClient::createPublisherSessionDataChannels() {
  if (!isEnableMeidaChannel_ || !publisherPeerConnection_) return;
  std::weak_ptr<RTCDataChannelDelegate> self = weak_from_this();
  // The default configuration is ordered and reliable, which suits the two channels that must not
  // lose messages.
  const RTCDataChannelConfiguration reliable;
  const std::pair<int64_t, std::shared_ptr<RTCDataChannel>> channels[] = {
      {3, publisherPeerConnection_->dataChannelForLabel("QRTC_CLIENT_BROADCAST_EVENT",
                                                        unreliableConfiguration())},
      {4, publisherPeerConnection_->dataChannelForLabel("QRTC_CLIENT_SIGNAL", reliable)},
      {5, publisherPeerConnection_->dataChannelForLabel("QRTC_CLIENT_P2P_EVENT", reliable)},
  };
  for (const auto& [type, channel] : channels) {
    if (channel) channel->setDelegate(self);
    // The first argument separates the two connections: 0 is used for the publisher's channels
    // here and 1 for the subscriber's. A channel that came back null is registered as well.
    setDataChannelForMessage(0, type, channel);
  }
}

// The caller must have checked subscriberPeerConnection_, which is used here without a test. The
// signal channel is reached later through its registration, the two unreliable ones through their
// members.
void RTCClient::createSubscriberDataChannels() {
  std::weak_ptr<RTCDataChannelDelegate> self = weak_from_this();
  auto signal = subscriberPeerConnection_->dataChannelForLabel("QRTC_CLIENT_SIGNAL",
                                                               RTCDataChannelConfiguration());
  dcSubClientUBroadcast_ = subscriberPeerConnection_->dataChannelForLabel(
      "QRTC_CLIENT_UNRELIABLE_MESSAGE", unreliableConfiguration());
  dcSubInnerUBroadcast_ = subscriberPeerConnection_->dataChannelForLabel(
      "QRTC_CLIENT_BROADCAST_EVENT", unreliableConfiguration());
  for (const auto& channel : {signal, dcSubClientUBroadcast_, dcSubInnerUBroadcast_}) {
    if (channel) channel->setDelegate(self);
  }
  setDataChannelForMessage(1, 0, signal);
}

// The offer serves as a source of local facts and is not set as the local description. The
// connection thus stays in the stable state and can later take the server side's offer in
// applySubscriberMockOffer.
void RTCClient::decoctionSubscriberLocalSdp(const std::shared_ptr<RTCPeerConnection>& connection) {
  RTCMediaConstraints constraints({{kRTCMediaConstraintsOfferToReceiveAudio, "true"},
                                   {kRTCMediaConstraintsOfferToReceiveVideo, "true"},
                                   {kRTCMediaConstraintsData, "true"}},
                                  {});
  std::weak_ptr<RTCClient> weak = weak_from_this();
  connection->offerForConstraints(
      constraints, [weak](std::shared_ptr<RTCSessionDescription> offer, std::optional<RTCError>) {
        if (!offer) return;
        RTCClient::ownerQueue().post(weak, [offer](RTCClient& c) {
          if (!c.mediaChannel_) return;
          // The facts must reach the session before the join is requested. Kind 3 marks the
          // subscriber, as it does in onMockRemoteSdp.
          c.mediaChannel_->synopsSdp(3, offer->sdp());
          c.mediaChannel_->requestJoinRtcRoom();
        });
      });
}

void RTCClient::onSetRoomBaseData(std::optional<int64_t> roomId, std::optional<int64_t> publisherId,
                                  std::optional<int64_t> subscriberId) {
  withDelegate(
      [&](RTCClientDelegate& d) { d.didNotifyRenderStepEvent(*this, RtcRenderStepUserJoined); });
  if (mediaChannel_) mediaChannel_->setRoomBaseData(roomId, publisherId, subscriberId);
}

// The two kinds run in opposite directions. For kind 1 this client made the offer, so the server's
// facts become an answer; for kind 3 they become an offer that this client answers. Other kinds,
// or a missing handle, are ignored.
void RTCClient::onMockRemoteSdp(int64_t kind, std::optional<int64_t> handleId,
                                const SyntheSdpParams& params) {
  ownerQueue().check();
  if (!mediaChannel_ || !handleId) return;
  if (kind == 3) {
    applySubscriberMockOffer(*handleId, params);
    return;
  }
  if (kind != 1) return;
  const std::optional<std::string> sdp = mediaChannel_->syntheSdp(1, params);
  if (!sdp) {
    // No answer can be made from the server's facts: the publish has failed.
    notifyLocalPublishResult(false, "err:setRemoteDescription");
    return;
  }
  Json::Value jsep;
  jsep["type"] = "answer";
  jsep["sdp"] = *sdp;
  // The answer is applied under publisherHandleId_; the handle passed in was only checked for
  // presence.
  onPublisherRemoteJsep(publisherHandleId_, jsep);
}

// Runs in a fixed order: build the offer, register the connection, set the remote offer, then set
// an answer built by the session. The caller guarantees that mediaChannel_ is set.
void RTCClient::applySubscriberMockOffer(int64_t handleId, const SyntheSdpParams& params) {
  subscriberHandleId_ = handleId;
  const std::optional<std::string> sdp = mediaChannel_->syntheSdp(3, params);
  logf(Level::Info, "[RTC] ravo subscribe handleId:%ld", static_cast<long>(handleId));
  auto connection = subscriberPeerConnection_;
  if (!sdp || !connection) {
    platform::log::write(Level::Error, "[ravo] subscriber remote offer cannot be made");
    return;
  }
  Json::Value jsep;
  jsep["type"] = "offer";
  jsep["sdp"] = *sdp;
  // A further offer for the same handle finds the record, so the connection is not added twice and
  // no second delay timer is started.
  auto record = janusConnectionForHandleId(handleId);
  if (!record || !record->connection) {
    addJanusConnection(connection, handleId);
    startE2EDelayTimerForPeerConnection(connection, handleId);
  }
  auto description = descriptionFromJSONDictionary(rewriteRemoteSdp(jsep));
  if (!description) return;
  std::weak_ptr<RTCClient> weak = weak_from_this();
  // Copied out because params is a reference that may be gone when the callback runs.
  const std::optional<std::string> ip = params.ip;
  const auto port = static_cast<int32_t>(params.port);
  connection->setRemoteDescription(
      description, [weak, connection, ip, port](std::optional<RTCError>) {
        RTCClient::ownerQueue().post(weak, [connection, ip, port](RTCClient& c) {
          platform::log::write(Level::Info, "[ravo] subscriber set remote offer sdp success");
          c.withDelegate(
              [&](RTCClientDelegate& d) { d.didNotifyRenderStepEvent(c, RtcRenderStepRsdp); });
          // The session is tested again, as it may have gone while the description was being set.
          if (!c.mediaChannel_) return;
          // The answer is put together from the server's ip and port instead of being requested
          // from the connection. It comes after the remote offer because WebRTC accepts a local
          // answer only while such an offer is pending.
          auto answer = c.mediaChannel_->mockSubscriberAnswerSdp(ip, port);
          if (!answer) {
            platform::log::write(Level::Error, "[ravo] subscriber local answer cannot be made");
            return;
          }
          std::weak_ptr<RTCClient> weak = c.weak_from_this();
          connection->setLocalDescription(answer, [weak](std::optional<RTCError> error) {
            if (error) {
              logf(Level::Error, "[ravo] subscriber Failed to set local description %s",
                   error->message.c_str());
              return;
            }
            // Back on the owner queue, the local step is reported after the remote one, so the
            // delegate sees Rsdp before Lsdp.
            RTCClient::ownerQueue().post(weak, [](RTCClient& c) {
              c.withDelegate(
                  [&](RTCClientDelegate& d) { d.didNotifyRenderStepEvent(c, RtcRenderStepLsdp); });
              platform::log::write(Level::Info, "[ravo] subscriber set local answer sdp success");
            });
          });
        });
      });
  // The statistics timers start at once, without waiting for either description to be set.
  startSubscriberStatsTimers(connection, handleId);
}

// Closes just those connections that no handle record refers to; a registered one is left open
// here.
void RTCClient::releaseDataChannelSession() {
  if (mediaChannel_) mediaChannel_->releaseChannel();
  // Before the join neither connection is registered under a handle.
  const bool publisherRegistered =
      publisherHandleId_ && janusConnectionForHandleId(*publisherHandleId_);
  if (publisherPeerConnection_ && !publisherRegistered) publisherPeerConnection_->close();
  // The subscriber is looked up by the connection itself, so no handle is needed for the test.
  if (subscriberPeerConnection_ && !janusConnectionForPeerConnection(subscriberPeerConnection_)) {
    subscriberPeerConnection_->close();
  }
}

// The comparison with the publisher is made on the owner queue, where the client's members are
// used. The task holds the connection and the transceiver until it has run.
void RTCClient::handReceiveTrackToSession(const PC& pc,
                                          const std::shared_ptr<RTCRtpTransceiver>& transceiver) {
  RTCClient::ownerQueue().post(weak_from_this(), [pc, transceiver](RTCClient& c) {
    if (pc == c.publisherPeerConnection_ || !c.mediaChannel_) return;
    auto receiver = transceiver->receiver();
    auto track = receiver ? receiver->track() : nullptr;
    if (!track) return;
    if (transceiver->mediaType() == RTCRtpMediaType::Video) {
      // The mid goes along with the track, so the session knows which media section it belongs to.
      // Media types other than audio and video are dropped.
      c.mediaChannel_->addVideoTrack(track, transceiver->mid());
    } else if (transceiver->mediaType() == RTCRtpMediaType::Audio) {
      c.mediaChannel_->addAudioTrack(track, transceiver->mid());
    }
  });
}
