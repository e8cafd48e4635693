#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/rtc_client_delegate.h"
#include "common/rtc_janus_connection.h"
#include "common/rtc_media_channel_delegate.h"
#include "common/rtc_network_down_state.h"
#include "common/rtc_network_quality.h"
#include "common/rtc_sdp_utils.h"
#include "common/rtc_setting_context.h"
#include "common/rtc_signal_url.h"
#include "common/rtc_sli.h"
#include "common/rtc_stats_builder.h"
#include "common/rtc_subscriber_offer_queue.h"
#include "common/sli_stream_info.h"
#include "native/event_client.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/owner_queue.h"
#include "platform/dispatch/rtc_timer_proxy.h"
#include "platform/webrtc/rtc_data_channel.h"
#include "platform/webrtc/rtc_peer_connection_factory.h"
#include "signal/rtc_signal_channel.h"
#include "signal/rtc_signal_channel_delegate.h"
#include "signal/rtc_subscriber_sections.h"

struct LiveServerInfo;
class RtcMediaChannel;

// The room session engine: one object per log-in. It owns the signalling channel, the peer
// connections and the statistics, and reports to its delegate only.
//
// Threads: the client's state belongs to the main queue (ownerQueue()); work that arrives
// elsewhere hops there through ownerQueue().post or run. Construction, connect, release and the
// other operations are called on the main queue; connect, release and the signalling callbacks
// that belong there check it on entry. The signalling channel calls its delegate methods on the
// main queue, except the subscriber offers after a subscribe or unsubscribe (the channel's
// queue, the main queue waiting) and onLeaving (the caller's thread). Peer connection and data
// channel callbacks arrive on the media engine's signaling thread; the work they hand on runs on
// the main queue. In the tunnel mode the tunnel runs on kcpEventQueue() and sets up the
// signalling channel through the main queue.
//
// RTCClientDelegate says on which thread each of its calls arrives.
class RTCClient : public RtcSignalChannelDelegate,
                  public RTCPeerConnectionDelegate,
                  public RTCDataChannelDelegate,
                  public SLIStreamInfoReporter,
                  public RTCNetworkDownStateDelegate,
                  public RtcMediaChannelDelegate,
                  public std::enable_shared_from_this<RTCClient> {
 public:
  using SignalChannelFactory = std::function<std::shared_ptr<RtcSignalChannel>(bool multiStream)>;

  static std::shared_ptr<RTCClient> initWithDelegate(std::weak_ptr<RTCClientDelegate> delegate,
                                                     const std::string& appId,
                                                     const std::string& tokenStr,
                                                     bool isEnableDataChannel,
                                                     std::shared_ptr<RTCSettingContext> settings);
  // Without settings the client works with a fresh settings object's defaults, as the
  // signalling channel and the data-channel session do.
  RTCClient(std::weak_ptr<RTCClientDelegate> delegate, std::string appId, std::string tokenStr,
            bool isEnableDataChannel, std::shared_ptr<RTCSettingContext> settings);
  ~RTCClient() override;
  RTCClient(const RTCClient&) = delete;
  RTCClient& operator=(const RTCClient&) = delete;

  // The queue that owns every client's state: the main queue.
  static const platform::OwnerQueue<RTCClient>& ownerQueue();

  // Process-wide signalling server, consumed (and emptied) by the next signalling set-up.
  static void setSignalServerUrl(const std::string& host, const std::string& port);
  static void setSignalServerUrlWithSSL(const std::string& host, const std::string& port,
                                        bool enableSSL);

  void connectToRoomWithId(const std::string& roomName, int64_t userId,
                           const std::string& displayName, bool isCompulsive);
  void releaseClient();

  void enableMediaStreaming(bool enable, const std::string& mediaTarget);
  bool isMediaStreamingEnabledOfTarget(const std::string& mediaTarget) const;
  void setSubscribeState(bool state, bool audioState, bool videoState,
                         const std::vector<int64_t>& userIds);
  void setLocalAudioCaptureVolume(float volume);
  void setLocalAudioExternalCaptureVolume(float volume);
  void setVolume(float volume, const std::shared_ptr<RTCAudioTrack>& track) override;
  void setRemoteVideoPlayState(bool state, int64_t userId);
  void setRemoteAudioPlayState(bool state, int64_t userId);
  void setRemoteAudioPlayVolume(float volume, int64_t userId);
  void setRemoteAudioPlayVolume(float volume);
  int32_t sendMessageByDataChannel(const std::string& text, int64_t toUserId, bool reliable);
  int32_t sendMessageBySignalChannel(const std::string& text);
  int32_t sendMessageWithUseIDBySignalChannel(const std::string& text, int64_t userId);
  void setUserAttribute(const std::string& attribute);
  int32_t getUserAttribute(int64_t userId);
  void shutupUser(int64_t userId, bool isDisable);
  void kickoffUser(int64_t userId);
  void disbandRtcRoom();

  // RtcSignalChannelDelegate
  void onChannelEstablishWithState(int64_t state) override;
  void onRoomEvents(std::shared_ptr<RtcRoomEvents> event) override;
  void onSignalError(int64_t code) override;
  void onReceivedMessageFromSignalChannel(std::shared_ptr<RtcMessageInfo> message) override;
  void onReceivedMessageAttribute(int64_t userId, std::optional<std::string> attribute) override;
  void onSendMediaFailed(int64_t type) override;
  void onSubscribeUserAbnormal(const std::vector<int64_t>& userIds, bool subscribing) override;
  void onUnSubscribeUserAbnormal(const std::vector<int64_t>& userIds, bool subscribing) override;
  bool implementsOnTranceiverStatusChanged() const override { return true; }
  void onTranceiverStatusChanged(int64_t userId, bool video, bool audio) override;

  // ---- Reports to the log collector ----
  // Each may be called from any thread: the report is built on the main queue, which owns
  // the state it reads, and delivered from the global queue. Without a room id (before the
  // log-in, after the release) nothing is sent.
  void reportRoomEventInfo(const std::string& text);
  void reportErrorInfoWithFeedId(std::optional<int64_t> feedId, std::optional<int64_t> handleId,
                                 int64_t code, const std::string& message,
                                 std::optional<int64_t> value);
  // `message` is an object or a string; the envelope's keys come first, `extra`'s (an object
  // or null) replace them.
  void reportToServer(const Json::Value& message, int64_t type, const Json::Value& extra);
  void reportDeviceInfo();
  // The enter of a user's stream (0: the session's own log-in) failed.
  void reportEnterFailedForUserId(int64_t userId);
  // A service-level report; lists, delays and the timing record are left out when absent.
  void reportSliWithFeedId(int64_t feedId, const std::optional<std::string>& loginEvent,
                           const std::optional<std::vector<int64_t>>& aStuck,
                           const std::optional<std::vector<int64_t>>& vStuck,
                           std::optional<int64_t> e2eDelay, std::optional<int64_t> ffDelay,
                           const std::optional<RTCSli>& sli);
  // With a pair of timing records, one report per record (watch, then phone).
  void reportSliWithFeedId(int64_t feedId, const std::optional<std::string>& loginEvent,
                           const std::optional<std::vector<int64_t>>& aStuck,
                           const std::optional<std::vector<int64_t>>& vStuck,
                           std::optional<int64_t> e2eDelay, std::optional<int64_t> ffDelay,
                           const std::optional<RTCWatchSli>& watchSli);
  // Replaces the delivery of built reports (tests); called on the main queue.
  using ReportSink = std::function<void(const Json::Value& report, int64_t type)>;
  void setReportSink(ReportSink sink) { reportSink_ = std::move(sink); }

  // ---- Requests handed to the signalling channel, and its user lists ----
  void startLiveServerStreaming(const std::string& url, bool isMix, bool isRecording,
                                const std::string& mixTemplate, int64_t transferMode);
  void stopLiveServerStreaming(int64_t transferMode);
  void startRoomMediaRelay(const std::string& destRoomName, int64_t userId,
                           const std::optional<std::string>& token);
  void stopRoomMediaRelay(const std::string& destRoomName, int64_t userId);
  void stopRoomMediaRelayAll();
  RtcRoomUserList getMessageUserListOfRoom();
  std::vector<int64_t> getStreamUserListOfRoom();
  std::optional<bool> enableSubscribeRemoteUserId(int64_t userId) override;
  void setInputGain(double gain);

  // Internal steps, public for the other parts of the session engine.
  void setupSignalChannelWithRoomName(const std::string& roomName, int64_t userId,
                                      const std::string& displayName, bool isCompulsive);
  // Runs on the tunnel queue: resolves the KCP server, binds the tunnel's local listener, has
  // the main queue set up the signalling channel through it and carries it until the tunnel
  // ends. Connects directly when the server cannot be resolved or the tunnel cannot start.
  void startKcpTunnelBlock(const std::string& roomName, int64_t userId,
                           const std::string& displayName, int32_t localPort, bool isCompulsive);
  static void invalidateTimer(const std::shared_ptr<RTCTimerProxy>& timer);
  static void invalidateTimerIn(std::map<int64_t, std::shared_ptr<RTCTimerProxy>>& timers,
                                int64_t key);
  void invalidateAudioLevelTimers();
  // Every timer the client made: statistics, device information, delay, audio levels.
  void invalidateClientTimers();
  // Invalidates every subscriber statistics and network-down timer; the entries stay.
  void invalidateStatsTimersRecv();
  std::shared_ptr<RtcJanusConnection> janusConnectionForHandleId(int64_t handleId) const;
  static uint64_t currentTimeMs();
  // The serial queue the tunnel runs on, made on first use and kept for the process.
  static std::shared_ptr<platform::DispatchQueue> kcpEventQueue();
  // Whether the tunnelled transport can be used.
  static bool isKcpTunnelAvailable() { return true; }

  // ---- Peer connections and local media ----
  void createPeerConnectionFactory();
  std::shared_ptr<RTCPeerConnection> createPeerConnection();
  RTCMediaConstraints defaultPeerConnectionConstraints() const;
  RTCMediaConstraints publisherOfferConstraints() const;
  // What the session publishes, read the way the join and the data-channel session read it.
  RtcLocalMediaKinds localMediaKinds() const;
  void createLocalMediaTracks();
  std::shared_ptr<RTCVideoTrack> createVideoTrackForMediaTarget(const std::string& mediaTarget);
  std::shared_ptr<RTCAudioTrack> createAudioTrackForMediaTarget(const std::string& mediaTarget);
  void createCapturerForVideoSource(const std::shared_ptr<RTCVideoSource>& source);
  // Wraps the capturer and the source in a controller and tells the delegate.
  void reportCapturer(const std::shared_ptr<QueloVideoCapturer>& capturer,
                      const std::shared_ptr<RTCVideoSource>& source,
                      const std::string& mediaTarget);
  std::shared_ptr<RTCMediaStreamTrack> trackForMediaTarget(const std::string& mediaTarget) const;
  static std::string trackIdForMediaTarget(const std::string& mediaTarget);
  void storeTrack(const std::shared_ptr<RTCMediaStreamTrack>& track,
                  const std::string& mediaTarget);
  void startPublishWithHandleId(std::optional<int64_t> handleId);
  void createPublisherPeerConnection();
  void addLocalSenders();
  std::shared_ptr<RTCRtpSender> addSenderForMediaTarget(const std::string& mediaTarget);
  void createPublisherOfferWithCompletion(std::function<void(std::optional<RTCError>)> completion);
  void notifyLocalPublishResult(bool result, const std::string& attribute);
  void applySenderEncodingLimits();
  static void setSender(const std::shared_ptr<RTCRtpSender>& sender, int32_t maxBitrateKbps,
                        int32_t maxFramerate);
  void setMaxBitrate(int32_t maxBitrateKbps, int32_t maxFramerate, const std::string& mediaTarget);
  void setSendersActive(bool active, const std::optional<std::string>& trackKind);
  void attachPeerConnectonWithHandleId();
  std::shared_ptr<RtcJanusConnection> addJanusConnection(
      const std::shared_ptr<RTCPeerConnection>& connection, int64_t handleId);
  std::shared_ptr<RtcJanusConnection> janusConnectionForPeerConnection(
      const std::shared_ptr<RTCPeerConnection>& connection) const;
  std::shared_ptr<RTCPeerConnection> publisherPeerConnection() const {
    return publisherPeerConnection_;
  }

  // ---- Publish and subscribe ----
  void publishStreaming();
  void stopPublishStreaming(bool release);
  void onPublisherJoined(int64_t handleId) override;
  void onPublisherRemoteJsep(std::optional<int64_t> handleId, const Json::Value& jsep) override;
  void onPublisherFailed(std::optional<int64_t> errorCode) override;
  void subscriberHandleRemoteJsep(std::optional<int64_t> handleId, const Json::Value& jsep,
                                  const MidInfoList& streams) override;
  void unsubscriberHandleRemoteJsep(std::optional<int64_t> handleId, const Json::Value& jsep,
                                    const MidInfoList& streams) override;
  void onQRtcUp(int64_t kind, const std::string& clientIp) override;
  Json::Value rewriteRemoteSdp(const Json::Value& jsep) const;
  void recordMediaServerIp(int64_t handleId, const Json::Value& jsep);
  // Queued behind the handle's offer in progress, if any.
  void applySubscriberRemoteOffer(const std::shared_ptr<RTCPeerConnection>& connection,
                                  int64_t handleId, const Json::Value& jsep, bool subscribe,
                                  const MidInfoList& streams);
  // `turn` is held until the offer has been answered or has failed.
  void startSubscriberRemoteOffer(const std::shared_ptr<RTCPeerConnection>& connection,
                                  int64_t handleId, const Json::Value& jsep, bool subscribe,
                                  const MidInfoList& streams, const std::shared_ptr<void>& turn);
  void subscriberSetLocalAnswer(std::shared_ptr<RTCSessionDescription> answer,
                                const std::shared_ptr<RTCPeerConnection>& connection,
                                int64_t handleId, bool partialAnswer, bool subscribe,
                                const MidInfoList& filteredStream,
                                const std::shared_ptr<void>& turn);
  // A subscribe round the channel gave up: its streams are reported as not subscribed (for an
  // unsubscribe, as still received), as an offer that cannot be applied reports them.
  void onSubscribeRoundFailed(bool subscribe, const MidInfoList& streams) override;
  void notifyRemoteStreams(const MidInfoList& streams, bool subscribed, bool result);
  void notifyRemoteStreamsUnsubscribed(const MidInfoList& streams, bool result);
  void startSubscriberStatsTimers(const std::shared_ptr<RTCPeerConnection>& connection,
                                  int64_t handleId);
  void parseSubscriberStats(int64_t handleId, const std::vector<RTCLegacyStatsReport>& reports);
  std::shared_ptr<RTCStatsBuilder> subscriberStatsBuilder(int64_t handleId) const;

  // ---- Capturers, screen share, track removal and per-connection timers ----
  // A camera capturer and its controller for a preview before any track exists.
  void createCameraCapturer();
  // The delegate's capturer for the target; for the video targets only one that captures video.
  std::shared_ptr<QueloMediaCapturer> customCapturerForMediaTarget(const std::string& mediaTarget);
  void createScreenShareTracks();
  void removeTrackForMediaTarget(const std::string& mediaTarget);
  std::shared_ptr<RTCRtpTransceiver> transceiverForMediaTarget(const std::string& mediaTarget);
  void addScreenShareTransceivers();
  void publishStreamingForMediaTarget(const std::string& mediaTarget);
  void stopPublishStreamingForMediaTargets(const std::vector<std::string>& mediaTargets);
  void publishStreamingWithAudio(bool audio, bool video);
  void unpublishStreamingWithAudio(bool audio, bool video, bool isLeaving);
  void notifyLocalUnpublishResult(bool result);
  void startAudioLevelTimerForPeerConnection(const std::shared_ptr<RTCPeerConnection>& connection,
                                             std::optional<int64_t> handleId);
  void startE2EDelayTimerForPeerConnection(const std::shared_ptr<RTCPeerConnection>& connection,
                                           int64_t handleId);
  void pollNetworkDownState(const std::vector<RTCLegacyStatsReport>& reports);
  // The end-to-end delays of a subscriber connection's received video, by remote user.
  void recordE2EDelays(const std::vector<RTCLegacyStatsReport>& reports);
  // The remote user whose stream a received SSRC carries: the data-channel session books it in
  // that mode, the signalling channel otherwise.
  std::optional<int64_t> remoteUserIdBySsrc(const std::string& ssrc) const;

  // The 2 s publisher statistics tick and what it feeds, all on the main queue.
  void getStats();
  std::shared_ptr<RTCTimerProxy> statsTimerQISend() const { return statsTimerQISend_; }
  void onPublisherStats(const std::vector<RTCLegacyStatsReport>& reports);
  void reportQualityInfo(const std::vector<RTCLegacyStatsReport>& reports);
  void reportWeakNetInfo(const std::vector<RTCLegacyStatsReport>& reports);
  void updateNetworkQuality(const std::vector<RTCLegacyStatsReport>& reports);
  int32_t maxReceivePacketLossPercent() const;
  void broadcastNetworkQuality(int64_t tx, int64_t rx);
  // True when `text` is a quality broadcast, which is then not a message for the application;
  // its grades are kept only when they describe `senderId` and lie in a grade's range.
  bool onReceivedBroadcastMessage(std::optional<int64_t> senderId, const std::string& text);
  bool onReceivedBroadcastMessage(int64_t senderId, const std::string& text) override;
  // Keeps the grades of a broadcast already parsed, under the rule above.
  void keepQualityBroadcast(std::optional<int64_t> senderId, const RTCQualityBroadcast& broadcast);
  // Who sent what arrives on a data channel that the server opened towards this client. The
  // server relays without naming the sender, so it is known only where the channel's connection
  // carries one remote user: a subscriber connection of its own per user (no multistream).
  std::optional<int64_t> dataChannelSender(const std::shared_ptr<RTCDataChannel>& channel) const;
  const std::optional<std::vector<RtcNetworkStats>>& networkQualityList() const {
    return networkQualityList_;
  }
  // The client's own statistics builder, made on first use.
  std::shared_ptr<RTCStatsBuilder> statsBuilder();
  // Also told each received video stream's network-down level (main queue), after the
  // client's own network-down states.
  using NetworkDownLevelHandler =
      std::function<void(RTCClient&, const std::string& ssrc, int32_t level)>;
  void setNetworkDownLevelHandler(NetworkDownLevelHandler handler) {
    networkDownLevelHandler_ = std::move(handler);
  }
  // Last end-to-end delay (ms) that the 5 s poll measured for a remote user.
  std::optional<int64_t> remoteE2EDelay(int64_t userId) const;
  const std::optional<std::map<int64_t, std::shared_ptr<RTCTimerProxy>>>& statsTimerQIRecvDict()
      const {
    return statsTimerQIRecvDict_;
  }
  std::shared_ptr<RTCTimerProxy> e2eDelayTimer() const { return timerProxyE2EDelay_; }
  std::shared_ptr<RTCTimerProxy> deviceInfoTimer() const { return statsTimerDI_; }
  const std::map<std::string, std::shared_ptr<RTCRtpSender>>& mediaSenderDict() const {
    return mediaSenderDict_;
  }
  const std::map<std::string, std::shared_ptr<RTCRtpTransceiver>>& mediaTransceiverDict() const {
    return mediaTransceiverDict_;
  }

  // The last lastmile round trips in ms to the default gateway and to this client's own
  // address as the server saw it; 0 until the probe measured one. Readable from any thread.
  int32_t gatewayRtt() const { return mGatewayRtt_.load(std::memory_order_relaxed); }
  int32_t wanRtt() const { return mWanRtt_.load(std::memory_order_relaxed); }
  // The probe's result callback; `client` is the RTCClient that started the probe.
  static void rtcClientOnPingResult(void* client, PingResult result);

 private:
  // Starts the lastmile probe towards the gateway and `clientIp` when the publisher's media
  // path is up.
  void startLastmileProbe(const std::string& clientIp);

  int64_t mSubscribeMode_ = 0;
  NetworkDownLevelHandler networkDownLevelHandler_;
  std::map<int64_t, int64_t> remoteE2EDelayDict_;

 public:
  // RTCPeerConnectionDelegate
  void peerConnectionDidChangeSignalingState(const PC& pc, RTCSignalingState state) override;
  void peerConnectionDidAddStream(const PC& pc,
                                  const std::shared_ptr<RTCMediaStream>& stream) override;
  void peerConnectionDidRemoveStream(const PC& pc,
                                     const std::shared_ptr<RTCMediaStream>& stream) override;
  void peerConnectionShouldNegotiate(const PC& pc) override;
  void peerConnectionDidChangeIceConnectionState(const PC& pc,
                                                 RTCIceConnectionState state) override;
  void peerConnectionDidChangeIceGatheringState(const PC& pc, RTCIceGatheringState state) override;
  void peerConnectionDidGenerateIceCandidate(
      const PC& pc, const std::shared_ptr<RTCIceCandidate>& candidate) override;
  void peerConnectionDidRemoveIceCandidates(
      const PC& pc, const std::vector<std::shared_ptr<RTCIceCandidate>>& candidates) override;
  void peerConnectionDidOpenDataChannel(
      const PC& pc, const std::shared_ptr<RTCDataChannel>& dataChannel) override;
  void peerConnectionDidStartReceivingOnTransceiver(
      const PC& pc, const std::shared_ptr<RTCRtpTransceiver>& transceiver) override;

  // RTCDataChannelDelegate
  void dataChannelDidChangeState(const std::shared_ptr<RTCDataChannel>& dataChannel) override;
  void dataChannelDidReceiveMessageWithBuffer(const std::shared_ptr<RTCDataChannel>& dataChannel,
                                              const RTCDataBuffer& buffer) override;

  // Where the SDK's own camera and the capture controllers come from. Without one the session
  // makes no camera of its own and reports application capturers without a controller.
  void setCaptureFactory(std::shared_ptr<RTCCaptureFactory> factory) {
    captureFactory_ = std::move(factory);
  }
  // Replaces the channel builder (tests).
  void setSignalChannelFactory(SignalChannelFactory factory) {
    signalChannelFactory_ = std::move(factory);
  }
  // Replaces the random choice of the tunnel's local port (tests); set before connecting.
  void setKcpLocalPortPicker(std::function<int32_t()> picker) {
    kcpLocalPortPicker_ = std::move(picker);
  }

  // Properties.
  bool shouldGetStats() const { return shouldGetStats_; }
  void setShouldGetStats(bool v) { shouldGetStats_ = v; }
  bool isEnableNetworkQuality() const { return isEnableNetworkQuality_; }
  void setIsEnableNetworkQuality(bool v) { isEnableNetworkQuality_ = v; }
  bool isEnableStatsReportServer() const { return isEnableStatsReportServer_; }
  void setIsEnableStatsReportServer(bool v) { isEnableStatsReportServer_ = v; }
  bool isEnableErrorInfoReportConfirm() const { return isEnableErrorInfoReportConfirm_; }
  void setIsEnableErrorInfoReportConfirm(bool v) { isEnableErrorInfoReportConfirm_ = v; }
  bool isEnableDebugLog() const { return isEnableDebugLog_; }
  void setIsEnableDebugLog(bool v) { isEnableDebugLog_ = v; }
  bool isEnableMicphone() const { return isEnableMicphone_; }
  void setIsEnableMicphone(bool v) { isEnableMicphone_ = v; }
  bool isEnableCamera() const { return isEnableCamera_; }
  void setIsEnableCamera(bool v) { isEnableCamera_ = v; }
  bool isEnableHighProfile() const { return isEnableHighProfile_; }
  void setIsEnableHighProfile(bool v) { isEnableHighProfile_ = v; }
  bool isEnableMultiStream() const { return isEnableMultiStream_; }
  void setIsEnableMultiStream(bool v) { isEnableMultiStream_ = v; }
  bool audioLevelEnable() const { return audioLevelEnable_; }
  void setAudioLevelEnable(bool v) { audioLevelEnable_ = v; }
  bool kcpEnableCrypto() const { return kcpEnableCrypto_; }
  void setKcpEnableCrypto(bool v) { kcpEnableCrypto_ = v; }
  int32_t audioJitterBufferSize() const { return audioJitterBufferSize_; }
  void setAudioJitterBufferSize(int32_t v) { audioJitterBufferSize_ = v; }
  int32_t audioBitrte() const { return audioBitrte_; }
  void setAudioBitrte(int32_t v) { audioBitrte_ = v; }
  int32_t audioLevelTopCount() const { return audioLevelTopCount_; }
  void setAudioLevelTopCount(int32_t v) { audioLevelTopCount_ = v; }
  int32_t kcpServerPort() const { return kcpServerPort_; }
  void setKcpServerPort(int32_t v) { kcpServerPort_ = v; }
  std::shared_ptr<RTCClientDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<RTCClientDelegate> v) { delegate_ = std::move(v); }
  std::shared_ptr<RTCPeerConnectionFactory> factory() const { return factory_; }
  void setFactory(std::shared_ptr<RTCPeerConnectionFactory> v) { factory_ = std::move(v); }
  const std::string& qualityMonitorEnv() const { return qualityMonitorEnv_; }
  void setQualityMonitorEnv(std::string v) { qualityMonitorEnv_ = std::move(v); }
  int64_t keyExchangeMethod() const { return keyExchangeMethod_; }
  void setKeyExchangeMethod(int64_t v) { keyExchangeMethod_ = v; }
  int64_t systemScreenSharingUserId() const { return systemScreenSharingUserId_; }
  void setSystemScreenSharingUserId(int64_t v) { systemScreenSharingUserId_ = v; }
  std::shared_ptr<LiveServerInfo> roomTransInfo() const { return roomTransInfo_; }
  void setRoomTransInfo(std::shared_ptr<LiveServerInfo> v) { roomTransInfo_ = std::move(v); }
  std::shared_ptr<LiveServerInfo> anchorTransInfo() const { return anchorTransInfo_; }
  void setAnchorTransInfo(std::shared_ptr<LiveServerInfo> v) { anchorTransInfo_ = std::move(v); }
  const std::optional<std::string>& mixLayoutPositionIndex() const {
    return mixLayoutPositionIndex_;
  }
  void setMixLayoutPositionIndex(std::optional<std::string> v) {
    mixLayoutPositionIndex_ = std::move(v);
  }
  int64_t audioBitrateMode() const { return audioBitrateMode_; }
  void setAudioBitrateMode(int64_t v) { audioBitrateMode_ = v; }
  int64_t audioChannelTransport() const { return audioChannelTransport_; }
  void setAudioChannelTransport(int64_t v) { audioChannelTransport_ = v; }
  const std::optional<std::string>& mediaServerIp() const { return mediaServerIp_; }
  void setMediaServerIp(std::optional<std::string> v) { mediaServerIp_ = std::move(v); }
  int64_t signalChannelMode() const { return signalChannelMode_; }
  void setSignalChannelMode(int64_t v) { signalChannelMode_ = v; }
  const std::string& kcpServerDomain() const { return kcpServerDomain_; }
  void setKcpServerDomain(std::string v) { kcpServerDomain_ = std::move(v); }

  // Read-only views used by tests and the other parts of the engine.
  int32_t rtcClientClosedState() const { return isRtcClientClosed_; }
  bool isJoinedRoom() const { return isJoinedRoom_; }
  void setIsJoinedRoom(bool v) { isJoinedRoom_ = v; }
  std::shared_ptr<RtcSignalChannel> signalingChannel() const { return signalingChannel_; }
  uint64_t startJoinTime() const { return startJoinTime_; }
  bool isEnableErrorInfoReport() const { return isEnableErrorInfoReport_; }
  bool isEnableMeidaChannel() const { return isEnableMeidaChannel_; }
  int64_t userId() const { return userId_; }
  const std::optional<int64_t>& publisherHandleId() const { return publisherHandleId_; }

  // Local media and remote play states, filled by the media parts of the engine.
  std::map<std::string, std::shared_ptr<RTCMediaStreamTrack>>& mediaTrackDict() {
    return mediaTrackDict_;
  }
  std::map<int64_t, std::shared_ptr<RtcJanusConnection>>& peerConnectionDict() {
    return peerConnectionDict_;
  }
  std::optional<std::map<int64_t, bool>>& remoteVideoStatsDict() { return remoteVideoStatsDict_; }
  std::optional<std::map<int64_t, bool>>& remoteAudioStatsDict() { return remoteAudioStatsDict_; }
  std::map<int64_t, std::shared_ptr<RTCAudioTrack>>& audioTrackList() { return audioTrackList_; }
  void setPubClientP2PChannel(std::shared_ptr<RTCDataChannel> channel) {
    setDataChannelForMessage(0, 0, std::move(channel));
  }

 private:
  // The handle of a remote user's service-level record: the subscriber handle that carries
  // the user's streams. None for the own user, who has no remote record.
  std::optional<int64_t> remoteRecordHandleId(int64_t userId) const;
  // An error that concerns the session rather than one stream: no feed, the publisher handle.
  void reportSessionError(int64_t code, const std::string& message);
  ReportSink reportSink_;
  // The data-channel signalling mode is not available: a log-in asked in that mode fails as a
  // refused log-in does, instead of opening a session that never joins. True when refused.
  bool refuseDataChannelSignalling();
  // A connect's arguments, carried from the tunnel queue to the main queue.
  struct JoinArguments {
    std::string roomName;
    int64_t userId = 0;
    std::string displayName;
    bool isCompulsive = false;
  };
  // A tunnel run whose listener is bound.
  struct KcpTunnelRun {
    uint64_t id = 0;
    int32_t localPort = 0;
    std::string address;
  };
  // On the main queue, which owns the signalling channel: sets it up through `run`, or
  // directly without one; nothing once a release has begun, and an unused run is ended.
  void setupSignalChannelAfterKcpStart(const JoinArguments& join,
                                       const std::optional<KcpTunnelRun>& run);
  int32_t nextKcpLocalPort() const;
  // At release: ends this session's tunnel when the channel's socket never reached it.
  void stopUnconnectedKcpTunnel();
  template <typename F>
  void withDelegate(F&& f) {
    if (auto d = delegate_.lock()) f(*d);
  }

  bool shouldGetStats_ = false;
  bool isEnableNetworkQuality_ = false;
  bool isEnableStatsReportServer_ = true;
  bool isEnableErrorInfoReportConfirm_ = false;
  bool isEnableDebugLog_ = false;
  bool isEnableMicphone_ = true;
  bool isEnableCamera_ = true;
  bool isEnableHighProfile_ = false;
  bool isEnableMultiStream_ = false;
  bool audioLevelEnable_ = false;
  bool kcpEnableCrypto_ = true;
  bool isJoinedRoom_ = false;
  bool isEnableDataChannel_ = false;
  bool isEnableErrorInfoReport_ = true;
  bool isEnableMeidaChannel_ = false;
  int32_t audioJitterBufferSize_ = 0;
  int32_t audioBitrte_ = 0;
  int32_t audioLevelTopCount_ = 0;
  int32_t kcpServerPort_ = 10030;
  // Read by the tunnel task on its own queue while a release may run.
  std::atomic<int32_t> isRtcClientClosed_{-1};
  int32_t audioVIInterval_ = 300;
  // Written by the lastmile probe's thread, read by the statistics on the main queue.
  std::atomic<int32_t> mGatewayRtt_{0};
  std::atomic<int32_t> mWanRtt_{0};
  std::weak_ptr<RTCClientDelegate> delegate_;
  std::shared_ptr<RTCPeerConnectionFactory> factory_;
  // Whether the factory's audio is recorded and played by an audio device.
  bool audioThroughDevice_ = false;
  std::string qualityMonitorEnv_ = "online";
  int64_t keyExchangeMethod_ = 1;
  // Read by the signalling channel when it decides on a subscription.
  std::atomic<int64_t> systemScreenSharingUserId_{0};
  std::shared_ptr<LiveServerInfo> roomTransInfo_;
  std::shared_ptr<LiveServerInfo> anchorTransInfo_;
  std::optional<std::string> mixLayoutPositionIndex_;
  int64_t audioBitrateMode_ = 0;
  int64_t audioChannelTransport_ = 0;
  std::optional<std::string> mediaServerIp_;
  int64_t signalChannelMode_ = 0;
  std::string kcpServerDomain_ = kDefaultKcpServerHost;
  int64_t userId_ = 0;
  std::optional<std::string> nickName_;
  std::optional<std::string> roomName_;
  std::string appId_;
  std::string tokenStr_;
  // Owned by the main queue: the tunnel queue posts its set-up there.
  std::shared_ptr<RtcSignalChannel> signalingChannel_;
  std::optional<uint64_t> kcpTunnelRunId_;
  std::map<int64_t, std::shared_ptr<RtcJanusConnection>> peerConnectionDict_;
  std::optional<std::map<int64_t, bool>> remoteVideoStatsDict_;
  std::optional<std::map<int64_t, bool>> remoteAudioStatsDict_;
  std::map<int64_t, std::shared_ptr<RTCAudioTrack>> audioTrackList_;
  std::optional<std::vector<RtcNetworkStats>> networkQualityList_;
  std::optional<int64_t> publisherHandleId_;
  std::optional<int64_t> subscriberHandleId_;
  std::map<std::string, std::shared_ptr<RTCMediaStreamTrack>> mediaTrackDict_;
  std::map<std::string, std::shared_ptr<RTCRtpSender>> mediaSenderDict_;
  std::map<std::string, std::shared_ptr<RTCRtpTransceiver>> mediaTransceiverDict_;
  std::atomic<int64_t> mPeerConnecStates_{0};
  // Dropped on release; a released client makes no media.
  std::shared_ptr<RTCSettingContext> settings_;
  std::shared_ptr<RTCDataChannel> dcPubClientP2P_;
  std::shared_ptr<RTCDataChannel> dcPubClientBroadcast_;
  std::shared_ptr<RTCDataChannel> dcPubClientUBroadcast_;
  std::map<std::string, std::shared_ptr<RTCDataChannel>> dcPubRecvDict_;
  std::shared_ptr<RTCPeerConnection> publisherPeerConnection_;
  std::unique_ptr<RTCSDPUtils> subScriberOffer_;
  RTCSubscriberOfferQueue subscriberOffers_;
  std::unique_ptr<RTCSDPUtils> subScriberAnswer_;
  std::shared_ptr<RTCStatsBuilder> statsBuilder_;
  std::shared_ptr<RTCTimerProxy> statsTimerQISend_;
  RTCSendLossSequence sendLossSequence_;
  std::optional<std::map<int64_t, std::shared_ptr<RTCStatsBuilder>>> statsBuilderRecvDict_;
  std::optional<std::map<int64_t, std::shared_ptr<RTCTimerProxy>>> statsTimerQIRecvDict_;
  // Subscriber handle -> the random key of its network-down poll in statsTimerQIRecvDict_.
  std::map<int64_t, int64_t> networkDownPollKeys_;
  std::shared_ptr<RTCTimerProxy> statsTimerDI_;
  std::map<int64_t, std::shared_ptr<RTCTimerProxy>> audioLevelTimer_;
  std::optional<std::map<int64_t, std::string>> mediaServerIpDict_;
  uint64_t startJoinTime_ = 0;
  uint64_t joinSuccessTime_ = 0;
  std::shared_ptr<RTCTimerProxy> timerProxyE2EDelay_;
  SignalChannelFactory signalChannelFactory_;
  std::shared_ptr<RTCCaptureFactory> captureFactory_;
  std::function<int32_t()> kcpLocalPortPicker_;

  // ---- Remote users: tracks that arrive, users that leave or unpublish ----
 public:
  void onReceivingAudioOnlyStream(int64_t userId) override;
  // A publisher is no longer received on the subscriber handle: its tracks are removed.
  void onLeaving(std::optional<int64_t> handleId, int64_t feedId) override;
  // The subscriber handle is given up: its connection, timers and the user's state go.
  void onLeaving(std::optional<int64_t> handleId) override;
  void onRemotePublishStateChange(int64_t type, int64_t userId, bool streaming) override;
  // Forgets a remote user's per-user state; the facade is told first when `notify`. State
  // owned by the main queue is changed there (at once when already on it).
  void removeRemoteUser(std::optional<int64_t> handleId, int64_t userId, bool notify);
  // Raises a room event of the client's own through the same path as the channel's events.
  void postRoomEvent(int64_t type, std::shared_ptr<RtcRoomUserInfo> userInfo);
  // Learns the local address from the publisher connection's statistics (once it answers).
  void probeLocalIp();
  // RtcMediaChannelDelegate: the data-channel session's callbacks.
  void onReceiveRemoteTrack(int64_t userId, int64_t streamType, const std::string& nickName,
                            std::shared_ptr<RTCMediaStreamTrack> track) override;
  void onRemoveRemoteUser(int64_t userId, const std::optional<std::string>& nickName,
                          bool isSubscribed, bool isLeaving) override;
  void onUpdateEvent(int64_t userId, const std::string& nickName) override;
  void notifyRemotePublishResult(bool result, int64_t userId) override;
  void didNotifyMessageArrival(std::shared_ptr<RtcMessageInfo> message) override;
  // The levels go into the audio-level table on the main queue.
  void onAudioVolumeIndication(const std::vector<NSAudioLevel>& levels) override;
  // Sent on the calling thread as one binary buffer; dropped without a channel for the route.
  void onSendMessage(int64_t direction, int64_t type, const std::string& message) override;
  // The data channel that carries the session's texts of a direction and type (none for a
  // type outside 0 to 5 on the publisher side), and its replacement. Callable from any thread.
  std::shared_ptr<RTCDataChannel> dataChannelForMessage(int64_t direction, int64_t type) const;
  void setDataChannelForMessage(int64_t direction, int64_t type,
                                std::shared_ptr<RTCDataChannel> channel);
  const std::optional<std::string>& localIp() const { return localIp_; }
  std::map<int64_t, int64_t>& audioLevelsDict() { return audioLevelsDict_; }
  std::map<int64_t, std::shared_ptr<RTCTimerProxy>>& audioLevelTimer() { return audioLevelTimer_; }
  std::optional<std::map<int64_t, std::shared_ptr<RTCTimerProxy>>>& statsTimerQIRecvDict() {
    return statsTimerQIRecvDict_;
  }
  std::optional<std::map<int64_t, std::shared_ptr<RTCStatsBuilder>>>& statsBuilderRecvDict() {
    return statsBuilderRecvDict_;
  }
  void setSubscriberHandleId(std::optional<int64_t> v) { subscriberHandleId_ = v; }

 private:
  using DataChannelMember = std::shared_ptr<RTCDataChannel> RTCClient::*;
  static DataChannelMember dataChannelMember(int64_t direction, int64_t type);
  std::map<int64_t, int64_t> audioLevelsDict_;
  std::optional<std::string> localIp_;
  // Guards the data-channel slots, which the data-channel queue reads while the main queue
  // may set them.
  mutable std::mutex dataChannelsMutex_;
  std::shared_ptr<RTCDataChannel> dcPubInnerBroadcast_;
  std::shared_ptr<RTCDataChannel> dcPubInnerCtrl_;
  std::shared_ptr<RTCDataChannel> dcPubInnerP2P_;
  std::shared_ptr<RTCDataChannel> dcSubInnerCtrl_;

  // ---- Data-channel signalling mode ----
 public:
  // Enters the data-channel mode and prepares both connections before connecting: the
  // session, the publisher with its offer, the subscriber with its signalling channels.
  void allocatePeerConnection(int64_t subscribeMode, int32_t subscribeCount, bool enableFlexfec,
                              int64_t userId);
  void onSetRoomBaseData(std::optional<int64_t> roomId, std::optional<int64_t> publisherId,
                         std::optional<int64_t> subscriberId) override;
  void onMockRemoteSdp(int64_t kind, std::optional<int64_t> handleId,
                       const SyntheSdpParams& params) override;
  std::shared_ptr<RtcMediaChannel> mediaChannel() const { return mediaChannel_; }
  std::shared_ptr<RTCPeerConnection> subscriberPeerConnection() const {
    return subscriberPeerConnection_;
  }

 private:
  // The subscriber connection's own offer goes to the session, never applied locally.
  void decoctionSubscriberLocalSdp(const std::shared_ptr<RTCPeerConnection>& connection);
  void createPublisherSessionDataChannels();
  void createSubscriberDataChannels();
  void applySubscriberMockOffer(int64_t handleId, const SyntheSdpParams& params);
  // A receive track of the subscriber connection, for the session to give to a remote user.
  void handReceiveTrackToSession(const PC& pc,
                                 const std::shared_ptr<RTCRtpTransceiver>& transceiver);
  // The session's share of the release; connections never registered under a handle are
  // closed here, as nothing else knows them.
  void releaseDataChannelSession();
  std::shared_ptr<RtcMediaChannel> mediaChannel_;
  std::shared_ptr<RTCPeerConnection> subscriberPeerConnection_;
  std::shared_ptr<RTCDataChannel> dcSubClientUBroadcast_;
  std::shared_ptr<RTCDataChannel> dcSubInnerUBroadcast_;
  std::map<std::string, std::shared_ptr<RTCDataChannel>> dcSubRecvDict_;
  void noteReceivedChannel(const PC& pc, const std::shared_ptr<RTCDataChannel>& channel);
  // The connection of each data channel that the server opened on a subscriber connection.
  std::map<std::weak_ptr<RTCDataChannel>, std::weak_ptr<RTCPeerConnection>, std::owner_less<>>
      receivedChannelConnections_;

  // ---- Quality monitoring: service-level records and network-down states ----
 public:
  using SliRecords = std::map<int64_t, std::shared_ptr<SLIStreamInfo>>;
  using NetDownStates = std::map<int64_t, std::shared_ptr<RTCNetworkDownState>>;
  // SLIStreamInfoReporter: a record's finding becomes an error report for its user and handle;
  // its login event, the record's service-level report.
  void sliStreamInfo(SLIStreamInfo& record, int64_t code, const std::string& message,
                     std::optional<int64_t> value) override;
  void sliStreamInfo(SLIStreamInfo& record, const std::optional<std::string>& loginEvent) override;
  // RTCNetworkDownStateDelegate: with video pull demote on, the user's video is paused or
  // resumed and room event 80000 carries the level and the demote state.
  void onNetworkDownStateChanged(int64_t userId, int32_t netDownState,
                                 int32_t demoteState) override;
  // Renderer and audio-device events, from any thread; handled on the main queue.
  void isFirstFrameReceived(int64_t userId);
  void isVideoReceivedPauseStart(int64_t userId);
  void isVideoReceivedPauseStop(int64_t userId);
  void isAudioPlayPauseStart();
  void isAudioPlayPauseStop();
  // A subscription of the user was sent: the user's service-level record starts afresh.
  void onSubscribeStart(int64_t userId) override;
  const std::shared_ptr<SLIStreamInfo>& statsSLIPush() const { return statsSLIPush_; }
  const std::optional<SliRecords>& statsSLIRemote() const { return statsSLIRemote_; }
  std::shared_ptr<SLIStreamInfo> remoteSli(int64_t userId) const;
  const std::optional<NetDownStates>& userIdNetDownStateMap() const {
    return userIdNetDownStateMap_;
  }

 private:
  std::shared_ptr<SLIStreamInfo> newSli(int64_t userId);
  void startPublishSli();
  // The subscriber connection that carries the user's stream is known.
  void attachRemoteSli(int64_t userId, const std::shared_ptr<RTCPeerConnection>& connection);
  void releaseRemoteSli(int64_t userId);
  void resetNetDownState(int64_t userId);
  // Every record and network-down state, at release.
  void releaseQualityState();
  void routeNetworkDownLevel(const std::string& ssrc, int32_t level);

  // ---- Audio-level indication ----
 public:
  static constexpr int32_t kMinAudioVIIntervalMs = 100;
  // Turns the indication on (polls and the indication timer at the interval, never below
  // 100 ms) or off; the stored levels stay.
  void enableAudioVolumeIndication(bool enable, int32_t intervalMs);
  // The latest level of every user, the own microphone included; none without a channel.
  std::optional<std::vector<std::shared_ptr<RtcRoomAudioLevel>>> getRemoteAudioLevels() const;
  void startAudioLevelTimers();
  void startAudioVolumeIndicationTimer();
  void stopAudioVolumeIndicationTimer();
  void parseAudioLevels(const std::vector<RTCLegacyStatsReport>& reports, int64_t handleId);
  void notifyAudioLevels(const std::vector<std::shared_ptr<RtcRoomAudioLevel>>& levels);
  int32_t audioVIInterval() const { return audioVIInterval_; }
  const std::shared_ptr<RTCTimerProxy>& audioVITimer() const { return audioVITimer_; }

 private:
  void startAudioLevelPoll(const std::shared_ptr<RTCPeerConnection>& connection, int64_t handleId);
  std::optional<int64_t> audioLevelUser(const RTCLegacyStatsReport& report, int64_t handleId,
                                        bool publisher) const;

  std::shared_ptr<RTCTimerProxy> audioVITimer_;
  std::shared_ptr<SLIStreamInfo> statsSLIPush_;
  std::optional<SliRecords> statsSLIRemote_;
  std::optional<NetDownStates> userIdNetDownStateMap_;
};
