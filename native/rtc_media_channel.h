#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/rtc_media_channel_delegate.h"
#include "native/auric_core.h"
#include "native/auric_message.h"
#include "native/rtc_sdp_parser_result.h"
#include "native/synthe_sdp_params.h"
#include "platform/dispatch/owner_queue.h"
#include "signal/rtc_subscriber_sections.h"

class RtcSignalChannel;
class RtcSignalSettings;
class RTCMediaStreamTrack;
class RTCSessionDescription;
struct RtcRoomUserInfo;

// The client's side of the data-channel signalling mode: makes the single join from the local
// facts of both connections, synthesises the server side's descriptions, carries every later
// request and event over the data channels through the message bridge, and keeps the book of
// which remote user's stream each pre-allocated receive track carries.
//
// Threads: the book, the bridge and the room-user updates belong to the process-wide serial
// queue "qvrtc.ios.thread.datachannel". Operations that change them are carried there in the
// order they are called (at once when called there), so delegate calls they cause arrive on
// that queue. The facts, the join and the synthesis run on the caller's thread under their own
// lock; getUserIDBySSRC may be called from any thread. After releaseChannel nothing queued runs.
class RtcMediaChannel : public AuricMessageDelegate,
                        public std::enable_shared_from_this<RtcMediaChannel> {
 public:
  using UserId = int64_t;
  using TrackMap = std::map<std::string, std::shared_ptr<RTCMediaStreamTrack>>;
  using SubscribedMap = std::map<std::string, UserId>;

  RtcMediaChannel() = default;
  ~RtcMediaChannel() override = default;

  // The process-wide serial queue of every session, made on first use.
  static std::shared_ptr<platform::DispatchQueue> dataChannelQueue();

  void setupChannel(std::weak_ptr<RtcMediaChannelDelegate> delegate, int64_t subscribeMode,
                    int32_t allocatedStreams, bool enableFlexfec, const std::string& encryptMode,
                    std::shared_ptr<RtcSignalSettings> settings);
  void setWss(std::weak_ptr<RtcSignalChannel> signalChannel, int64_t userId,
              const std::string& nickName);
  void addVideoTrack(std::shared_ptr<RTCMediaStreamTrack> track, const std::string& mid);
  void addAudioTrack(std::shared_ptr<RTCMediaStreamTrack> track, const std::string& mid);

  // Kind 0: the publisher's local offer; kind 3: the subscriber connection's own offer.
  void synopsSdp(int64_t kind, const std::string& sdp);
  void setIsChannelOpened(bool opened);
  // Makes the join once both facts exist and the socket is open; at most once per set-up.
  void requestJoinRtcRoom();
  void setRoomBaseData(std::optional<int64_t> roomId, std::optional<int64_t> publisherId,
                       std::optional<int64_t> subscriberId);
  // Kind 1 the publisher's remote answer, 2 the subscriber's local answer, 3 its remote offer.
  std::optional<std::string> syntheSdp(int64_t kind, const SyntheSdpParams& params);
  // The subscriber's local answer with its own credentials; null when it cannot be made.
  std::shared_ptr<RTCSessionDescription> mockSubscriberAnswerSdp(
      const std::optional<std::string>& ip, int32_t port);
  void processMessage(const std::string& text);

  void setSubscribeState(bool subscribe, bool audio, bool video,
                         const std::vector<UserId>& userIds);
  void setRemoteAudioPlayState(bool receive, UserId userId);
  void setRemoteVideoPlayState(bool receive, UserId userId);
  void configPublishState(bool sending, bool audio, bool video);
  void broadcastEvent(int64_t type);
  void broadcastUserState(const std::string& state);
  void sendUserCustomMessage(const std::string& message, int64_t fromUserId, int64_t toUserId,
                             bool reliable);
  void setRemoteAudioPlayVolume(float volume);
  // The remote user whose stream a receive SSRC carries now; any thread.
  std::optional<UserId> getUserIDBySSRC(const std::string& ssrc) const;
  void releaseChannel();

  // AuricMessageDelegate (on the data-channel queue).
  void onSendMessage(int64_t direction, int64_t type, const std::string& message) override;
  void onRemotePublisherList(const std::vector<NSPublisherInfo>& publishers) override;
  void onRemotePublishingStream(const NSPublisherInfo& publisher) override;
  void onRemotePublishStreamAuto(int64_t handleId, const std::string& mid, const std::string& type,
                                 const std::string& feedMid, int64_t feedId) override;
  void onReceiveUserEvent(const NSUserEvent& event) override;
  void onRemoteUserLeaved(int64_t userId) override;
  void onRemoteUserJoined(const NSPublisherInfo& publisher) override;
  void onReceiveUserBroadcastState(const NSUserState& state) override;
  void onAudioVolumeIndication(const std::vector<NSAudioLevel>& levels) override;
  void onReceiveUserCustomMessage(int64_t fromUserId, int64_t toUserId, const std::string& message,
                                  bool broadcast) override;
  void onQRtcUp(int64_t handleId, const std::string& clientIp) override;
  void onSlowLink(int64_t handleId, bool uplink, const std::string& mid, const std::string& type,
                  int32_t nacks) override;

  // State, for the session client and tests (copies, any thread).
  bool isRequestedJoinRoom() const;
  bool isScreenSharing() const { return isScreenSharing_; }
  int32_t allocatedStreams() const { return mAllocatedStreams_; }
  int64_t subscribeMode() const { return mSubscribeMode_; }
  std::vector<int64_t> nsAudioSsrcs() const;
  std::vector<int64_t> nsVideoSsrcs() const;
  std::vector<int64_t> flexfecSsrcs() const;
  std::map<std::string, std::string> midSsrcDict() const;
  SubscribedMap subscribedVideoTrackDict() const;
  SubscribedMap subscribedAudioTrackDict() const;
  std::vector<UserId> subscribedUsers() const;
  bool isReleased() const { return released_.load(); }

  // The facts record of a facts text; absent when the text is not a JSON object.
  std::optional<RtcSdpParserResult> createSdpParserResult(const std::optional<std::string>& facts,
                                                          bool isPublisher) const;

 private:
  // Runs `step` on the data-channel queue unless the session has been released by then.
  void onQueue(std::function<void(RtcMediaChannel&)> step);
  std::shared_ptr<RtcMediaChannelDelegate> delegate() const { return delegate_.lock(); }
  std::shared_ptr<RtcSignalChannel> signalChannel() const { return signalChannel_.lock(); }
  RtcLocalMediaKinds localMediaKinds() const { return rtcLocalMediaKinds(settings_.get()); }
  int64_t randomSsrc();
  void allocateSubscriberSsrcs();

  // Subscriptions (data-channel queue).
  bool checkSubscribeable(int64_t streamType) const;
  bool isAutoSubscribe(int64_t streamType) const;
  void subscribeTrack(UserId userId, int64_t streamType);
  void manualSubscribeTrack(UserId userId, const std::string& feedMid, int64_t streamType);
  void subscribeFailed(UserId userId, int64_t streamType);
  void unsubscribeUserStreams(const std::vector<UserId>& userIds, bool audio, bool video);
  void addUnsubscribeableStreams(UserId userId, int64_t streamType,
                                 std::vector<NSConfiguredStreamInfo>& streams);
  void configureRemoteStream(bool receive, UserId userId, int64_t streamType);
  void onSubscribeResponse(const NSSignalStreamResponse& response, bool isSubscribe);
  std::shared_ptr<RtcRoomUserInfo> onResponseInfo(const NSSignalStreamResponse& response,
                                                  const std::string& tag, bool isStreaming);
  bool checkPublishedStreamState(const std::string& type, UserId userId,
                                 const std::shared_ptr<RtcRoomUserInfo>& userInfo);
  std::optional<std::string> usedTrackMid(int64_t streamType, UserId userId) const;
  // The user a receive mid of that kind carries now.
  std::optional<UserId> userOnMid(int64_t streamType, const std::optional<std::string>& mid) const;
  void removeUsedTrack(int64_t streamType, UserId userId);
  bool onSubscribedUsers(UserId userId, bool added, bool removed);
  NSConfiguredStreamInfo getSubscribedStream(int64_t streamType, UserId userId, bool receive) const;
  void saveFeedMid(UserId userId, const std::string& type, const std::string& feedMid);
  void saveUserInfo(UserId userId, const std::string& type, const std::string& feedMid,
                    const std::string& display);
  void removeRemoteUser(UserId userId, const std::optional<std::string>& nickName);
  std::string displayOf(UserId userId) const;

  std::shared_ptr<platform::DispatchQueue> queue_;
  std::atomic<bool> released_{false};

  // Set at set-up, read anywhere.
  bool isScreenSharing_ = false;
  bool enableFlexfec_ = false;
  int32_t mAllocatedStreams_ = 1;
  int64_t mSubscribeMode_ = 0;
  std::weak_ptr<RtcMediaChannelDelegate> delegate_;
  std::shared_ptr<RtcSignalSettings> settings_;
  std::weak_ptr<RtcSignalChannel> signalChannel_;
  int64_t userId_ = 0;
  std::string nickName_;
  std::shared_ptr<AuricMessage> jsonProxy_;

  // The facts, the join and the synthesis.
  mutable std::mutex sdpMutex_;
  std::unique_ptr<AuricCore> sdpProxy_;
  std::optional<std::string> offerSdpJson_;
  std::optional<std::string> answerSdpJson_;
  bool isChannelOpened_ = false;
  bool isRequestedJoinRoom_ = false;
  std::vector<int64_t> nsAudioSsrcs_, nsVideoSsrcs_, flexfecSsrcs_;
  std::mt19937 random_{std::random_device{}()};

  // The book: written on the data-channel queue; the lock lets other threads read it.
  mutable std::mutex bookMutex_;
  TrackMap allocatedVideoTrackDict_, allocatedAudioTrackDict_;
  SubscribedMap subscribedVideoTrackDict_, subscribedAudioTrackDict_;
  std::map<std::string, std::string> midSsrcDict_;
  std::map<UserId, std::string> videoFeedMidDict_, audioFeedMidDict_;
  std::map<UserId, std::string> userDisplayDict_;
  std::vector<UserId> subscribedUsers_;
};
