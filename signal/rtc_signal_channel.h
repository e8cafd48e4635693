#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/rtc_sdp_parser_result.h"
#include "signal/rtc_signal_channel_delegate.h"
#include "signal/rtc_signal_settings.h"

struct RtcRoomUserInfo;
struct LiveServerInfo;
struct RtcSubscribingStreamInfoMS;
class RTCSessionDescription;
class RTCIceCandidate;

// What sendSignalingWithType sends; every other type is ignored.
enum RtcSignalingType : int64_t {
  RtcSignalingTypeLeave = 109,
};

using RtcRoomUserList = std::vector<std::shared_ptr<RtcRoomUserInfo>>;
using RtcRemoteStreamList = std::vector<std::shared_ptr<RtcSubscribingStreamInfoMS>>;

// The room signalling channel as its owner sees it. Strings given empty count as absent; ids
// that the server hands out are absent until it has. Requests and queries may be made from any
// thread; what the channel learns arrives through RtcSignalChannelDelegate, each call on the
// thread that the delegate's method names.
class RtcSignalChannel {
 public:
  virtual ~RtcSignalChannel() = default;

  virtual void setupWithURL(const std::string& url,
                            std::weak_ptr<RtcSignalChannelDelegate> delegate,
                            const std::string& appId, const std::string& tokenStr,
                            const std::string& roomName, int64_t userId,
                            const std::string& userNick,
                            std::shared_ptr<RtcSignalSettings> settings) = 0;
  virtual void setAudioLevelEnable(bool enable, int32_t topCount) = 0;
  virtual void publisherCreateOffer(std::optional<int64_t> handleId,
                                    std::shared_ptr<RtcSubscribingStreamInfoMS> streamInfo,
                                    std::shared_ptr<RTCSessionDescription> sdp) = 0;
  virtual void subscriberCreateAnswer(std::optional<int64_t> handleId, const std::string& sdp,
                                      bool partialAnswer) = 0;
  // The last subscriber offer handed over cannot be answered (its streams are reported by the
  // caller): its round ends at once and the queue goes on.
  virtual void subscriberAnswerFailed(std::optional<int64_t> handleId) = 0;
  // No candidate travels over the signalling channel: both send nothing.
  virtual void trickleCandidate(std::optional<int64_t> handleId,
                                std::shared_ptr<RTCIceCandidate> candidate) = 0;
  virtual void trickleCandidateComplete(std::optional<int64_t> handleId) = 0;
  virtual void sendSignalingWithType(int64_t type) = 0;
  virtual void setupSignaleChannel() = 0;
  virtual void destroySignalingChannel() = 0;
  virtual std::optional<std::string> getStreamDescByMidID(const std::string& mid) = 0;
  virtual std::optional<int64_t> getUserIDByMidID(const std::string& mid) = 0;
  virtual std::optional<int64_t> getHandleIDByUserID(std::optional<int64_t> userId) = 0;
  virtual std::optional<int64_t> getUserIDBySSRC(const std::string& ssrc) = 0;
  virtual std::optional<int64_t> getUserIDWithHandleID(std::optional<int64_t> handleId) = 0;
  virtual std::vector<int64_t> getUserIDSubscribed() = 0;
  virtual std::vector<int64_t> getUserIDUnSubscribed() = 0;
  virtual std::shared_ptr<RtcRoomUserInfo> getUserWithID(std::optional<int64_t> userId) = 0;
  virtual std::shared_ptr<RtcRoomUserInfo> setUserStreamState(bool state,
                                                              std::optional<int64_t> userId) = 0;
  virtual std::shared_ptr<RtcRoomUserInfo> setUserStreamState(
      bool state, std::optional<int64_t> userId, const std::optional<std::string>& streamType) = 0;
  virtual std::shared_ptr<RtcRoomUserInfo> getUserInfoByUserId(int64_t userId) = 0;
  virtual void removeUserInfo(const std::shared_ptr<RtcRoomUserInfo>& userInfo) = 0;
  virtual std::optional<int64_t> getRoomID() = 0;
  virtual std::optional<int64_t> getSessionID() = 0;
  virtual void enableDebugLog(bool enable) = 0;
  virtual void setKeyExchangeMethod(int32_t method) = 0;
  virtual int64_t getSdpSemantics() = 0;
  virtual void setSubscribeState(bool subscribe, bool audioState, bool videoState,
                                 const std::vector<int64_t>& userIds) = 0;
  virtual void unpublishWithHandleId(std::optional<int64_t> handleId) = 0;
  virtual void setRemoteStreamPlayState(bool video, bool audioStats, int64_t userId) = 0;
  virtual int32_t sendData(const std::string& data, bool internal) = 0;
  virtual int32_t sendDataWithUserId(const std::string& data, std::optional<int64_t> userId,
                                     bool internal) = 0;
  virtual void setAttribute(const std::string& attribute) = 0;
  virtual int32_t getAttribute(std::optional<int64_t> userId) = 0;
  virtual void startLiveServerStreaming(const std::string& url, bool isMix, bool isRecording,
                                        const std::string& mixTemplate, int64_t transferMode) = 0;
  virtual void stopLiveServerStreaming(int64_t transferMode) = 0;
  virtual bool setMixLayoutPositionIndex(const std::string& index) = 0;
  virtual void setMediaServerIp(const std::string& ip) = 0;
  virtual void setServerUrl(const std::string& url) = 0;
  virtual void setKcpMode(bool kcpMode) = 0;
  virtual bool isSocketOpen() = 0;
  virtual void signalShutupUser(int64_t userId, bool isDisable) = 0;
  virtual void signalKickoffUser(int64_t userId) = 0;
  virtual void signalDisbandRoom() = 0;
  virtual void startRoomMediaRelay(const std::string& destRoomName, int64_t userId,
                                   const std::optional<std::string>& token) = 0;
  virtual void stopRoomMediaRelay(const std::string& destRoomName, int64_t userId) = 0;
  virtual void stopRoomMediaRelayAll() = 0;
  virtual bool addRoomUserInfo(int64_t userId, const std::string& userName, bool isRemote,
                               int32_t streamType, bool isStreaming) = 0;
  virtual std::shared_ptr<RtcRoomUserInfo> allocRoomUserInfo(std::optional<int64_t> userId,
                                                             const std::string& userName,
                                                             bool isRemote, bool isStreaming) = 0;
  virtual void onRemoteUserStreaming(const std::shared_ptr<RtcRoomUserInfo>& userInfo,
                                     int32_t streamType) = 0;
  virtual void triggerUserJoined(int64_t userId) = 0;
  virtual void triggerUserJoinedEvents(const std::shared_ptr<RtcRoomUserInfo>& userInfo,
                                       bool allEvents) = 0;
  virtual bool isCreateRoom() = 0;
  virtual void setIsCreateRoom(bool isCreateRoom) = 0;
  virtual std::shared_ptr<RtcSignalChannelDelegate> delegate() = 0;
  virtual void setDelegate(std::weak_ptr<RtcSignalChannelDelegate> delegate) = 0;
  virtual int64_t signalChannelStates() = 0;
  virtual void setSignalChannelStates(int64_t state) = 0;
  // The records themselves (shared with the channel), in list order.
  virtual RtcRoomUserList rtcRoomUserList() = 0;
  virtual void setRtcRoomUserList(RtcRoomUserList list) = 0;
  virtual RtcRemoteStreamList remoteUserInfoList() = 0;
  virtual void setRemoteUserInfoList(RtcRemoteStreamList list) = 0;
  virtual std::shared_ptr<LiveServerInfo> roomTransInfo() = 0;
  virtual void setRoomTransInfo(std::shared_ptr<LiveServerInfo> info) = 0;
  virtual std::shared_ptr<LiveServerInfo> anchorTransInfo() = 0;
  virtual void setAnchorTransInfo(std::shared_ptr<LiveServerInfo> info) = 0;
  // The single-message join of the data-channel mode: the local facts of the publisher and
  // (unless absent) the subscriber connection, and the subscriber streams prepared in advance,
  // paired by index. Nothing is sent without publisher facts or while the channel is not open.
  // Channels that have no data-channel mode ignore it.
  virtual void joinRtcRoomV4(const std::optional<RtcSdpParserResult>& publisherFacts,
                             const std::optional<RtcSdpParserResult>& subscriberFacts,
                             const std::string& subscribeMode,
                             const std::vector<int64_t>& videoSsrcs,
                             const std::vector<int64_t>& audioSsrcs,
                             const std::vector<int64_t>& flexfecSsrcs, bool screenShareing) {
    (void)publisherFacts, (void)subscriberFacts, (void)subscribeMode, (void)videoSsrcs;
    (void)audioSsrcs, (void)flexfecSsrcs, (void)screenShareing;
  }
};
