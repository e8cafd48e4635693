#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/rtc_legacy_stats_report.h"
#include "platform/webrtc/rtc_media_stream_track.h"
#include "platform/webrtc/rtc_video_capturer.h"

class RTCClient;
struct RtcRoomEvents;
struct RtcMessageInfo;
struct RtcRoomAudioLevel;

// How the session client reports to its owner. The client holds its delegate weakly; an absent
// delegate receives nothing. Where a thread is named, the call is made on it.
class RTCClientDelegate {
 public:
  virtual ~RTCClientDelegate() = default;

  // 100 connecting, 101 connected, 102 connection failed, 103 closed, 104 connection lost;
  // main thread.
  virtual void didChangeSignalChannelState(RTCClient& client, int64_t state) = 0;
  // The raw ICE connection state of whichever peer connection changed; engine thread.
  virtual void didChangeMediaChannelState(RTCClient& client, int64_t state) = 0;
  virtual std::shared_ptr<QueloMediaCapturer> getCustomCapturerForMediaTarget(
      RTCClient& client, const std::string& mediaTarget) = 0;
  virtual void didCreateCapturer(RTCClient& client, std::shared_ptr<QueloVideoCapturer> capturer,
                                 std::shared_ptr<RTCCaptureController> captureController,
                                 const std::string& mediaTarget) = 0;
  virtual void didReceiveLocalVideoTrack(RTCClient& client,
                                         std::shared_ptr<RTCVideoTrack> track) = 0;
  // Main thread.
  virtual void didReceiveRemoteVideoTrack(RTCClient& client, std::shared_ptr<RTCVideoTrack> track,
                                          const std::string& streamId,
                                          const std::optional<std::string>& desc, int64_t userId,
                                          const std::optional<std::string>& attribute) = 0;
  virtual void didLocalStreamingStates(RTCClient& client, bool publishing, int64_t userId,
                                       bool result) = 0;
  virtual void didRemotePublishStream(RTCClient& client, bool publishing, int64_t userId) = 0;
  virtual void didRemoteStreamingStates(RTCClient& client, bool subscribed,
                                        const std::string& streamId,
                                        const std::optional<std::string>& desc, int64_t userId,
                                        bool result) = 0;
  virtual void didReceiveRemoteAudioTrack(RTCClient& client, std::shared_ptr<RTCAudioTrack> track,
                                          const std::string& streamId, int64_t userId,
                                          const std::optional<std::string>& attribute) = 0;
  virtual void didRemoveRemoteVideoAudioTrackWithStreamID(RTCClient& client,
                                                          const std::string& streamId,
                                                          int64_t userId) = 0;
  virtual void didError(RTCClient& client, int64_t code) = 0;
  virtual void onNetworkQuality(RTCClient& client, uint64_t userId, uint64_t txQuality,
                                uint64_t rxQuality) = 0;
  virtual void didGetStats(RTCClient& client, const std::vector<RTCLegacyStatsReport>& reports) = 0;
  virtual void didNotifyRoomEvents(RTCClient& client, std::shared_ptr<RtcRoomEvents> event) = 0;
  virtual void didNotifyMessageArrivalFromSignalChannel(
      RTCClient& client, std::shared_ptr<RtcMessageInfo> message) = 0;
  virtual void didNotifyMessageAttribute(RTCClient& client, int64_t userId,
                                         const std::optional<std::string>& attribute) = 0;
  virtual void didNotifyRenderStepEvent(RTCClient& client, int32_t step) = 0;
  virtual void updateSubscribedUsers(RTCClient& client, int64_t userId) = 0;
  // Called unconditionally: every implementation provides it (an empty one will do).
  virtual void didNotifyMessageArrival(RTCClient& client,
                                       std::shared_ptr<RtcMessageInfo> message) = 0;
  // Called only when implementsOnAudioLevelIndication() says so.
  virtual bool implementsOnAudioLevelIndication() const { return false; }
  virtual void onAudioLevelIndication(
      RTCClient& client, const std::vector<std::shared_ptr<RtcRoomAudioLevel>>& levels) {
    (void)client, (void)levels;
  }
};
