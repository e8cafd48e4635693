#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/auric_message_models.h"

class RTCMediaStreamTrack;
class RTCAudioTrack;
struct RtcMessageInfo;

// What the data-channel signalling session reports to the session client. Every method is
// required. The session calls them on its data-channel queue; the client moves to the main
// queue what belongs there.
class RtcMediaChannelDelegate {
 public:
  virtual ~RtcMediaChannelDelegate() = default;

  // A text the session wants sent: direction 0 on the publisher's channel chosen by `type`
  // (0 to 5), 1 on the subscriber's "QRTC_CLIENT_SIGNAL" channel.
  virtual void onSendMessage(int64_t direction, int64_t type, const std::string& message) = 0;
  virtual void didNotifyMessageArrival(std::shared_ptr<RtcMessageInfo> message) = 0;
  virtual void onAudioVolumeIndication(const std::vector<NSAudioLevel>& levels) = 0;
  virtual void onReceiveRemoteTrack(int64_t userId, int64_t streamType, const std::string& nickName,
                                    std::shared_ptr<RTCMediaStreamTrack> track) = 0;
  virtual void onRemotePublishStateChange(int64_t type, int64_t userId, bool streaming) = 0;
  virtual void onRemoveRemoteUser(int64_t userId, const std::optional<std::string>& nickName,
                                  bool isSubscribed, bool isLeaving) = 0;
  virtual void onLeaving(std::optional<int64_t> handleId, int64_t feedId) = 0;
  virtual void onUpdateEvent(int64_t userId, const std::string& nickName) = 0;
  virtual void onQRtcUp(int64_t kind, const std::string& clientIp) = 0;
  virtual void setVolume(float volume, const std::shared_ptr<RTCAudioTrack>& track) = 0;
  virtual void notifyRemotePublishResult(bool result, int64_t userId) = 0;
  // Asked before each subscription of the user's stream: false refuses it, absent allows it.
  // The same question the signalling channel asks, so one answer serves both.
  virtual std::optional<bool> enableSubscribeRemoteUserId(int64_t userId) {
    (void)userId;
    return std::nullopt;
  }
  // The broadcast state text of another client, the user `senderId`; the answer is not used.
  virtual bool onReceivedBroadcastMessage(int64_t senderId, const std::string& message) {
    (void)senderId, (void)message;
    return false;
  }
};
