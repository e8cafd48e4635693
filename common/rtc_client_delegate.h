#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/rtc_client_signal_state.h"
#include "common/rtc_render_step.h"
#include "platform/webrtc/rtc_legacy_stats_report.h"
#include "platform/webrtc/rtc_media_stream_track.h"
#include "platform/webrtc/rtc_video_capturer.h"

class RTCClient;
struct RtcRoomEvents;
struct RtcMessageInfo;
struct RtcRoomAudioLevel;

// How the session client reports to its owner. The client holds its delegate weakly; an absent
// delegate receives nothing. Each callback does nothing unless overridden.
//
// Threads: every call arrives on the main queue, except the two that the media engine raises and
// the client passes on where it gets them, on the engine's signaling thread:
// didChangeMediaChannelState and didNotifyMessageArrival.
class RTCClientDelegate {
 public:
  virtual ~RTCClientDelegate() = default;

  // An RTCClientSignalState.
  virtual void didChangeSignalChannelState(RTCClient& /*client*/, int64_t /*state*/) {}
  // The raw ICE connection state (an RTCIceConnectionState) of whichever peer connection
  // changed; engine signaling thread.
  virtual void didChangeMediaChannelState(RTCClient& /*client*/, int64_t /*state*/) {}
  // No custom capturer unless overridden.
  virtual std::shared_ptr<QueloMediaCapturer> getCustomCapturerForMediaTarget(
      RTCClient& /*client*/, const std::string& /*mediaTarget*/) {
    return nullptr;
  }
  // The controller is none when the client has no capture factory.
  virtual void didCreateCapturer(
      RTCClient& /*client*/, std::shared_ptr<QueloVideoCapturer> /*capturer*/,
      std::shared_ptr<RTCCaptureControllerInterface> /*captureController*/,
      const std::string& /*mediaTarget*/) {}
  virtual void didReceiveLocalVideoTrack(RTCClient& /*client*/,
                                         std::shared_ptr<RTCVideoTrack> /*track*/) {}
  virtual void didReceiveRemoteVideoTrack(RTCClient& /*client*/,
                                          std::shared_ptr<RTCVideoTrack> /*track*/,
                                          const std::string& /*streamId*/,
                                          const std::optional<std::string>& /*desc*/,
                                          int64_t /*userId*/,
                                          const std::optional<std::string>& /*attribute*/) {}
  virtual void didLocalStreamingStates(RTCClient& /*client*/, bool /*publishing*/,
                                       int64_t /*userId*/, bool /*result*/) {}
  virtual void didRemotePublishStream(RTCClient& /*client*/, bool /*publishing*/,
                                      int64_t /*userId*/) {}
  virtual void didRemoteStreamingStates(RTCClient& /*client*/, bool /*subscribed*/,
                                        const std::string& /*streamId*/,
                                        const std::optional<std::string>& /*desc*/,
                                        int64_t /*userId*/, bool /*result*/) {}
  virtual void didReceiveRemoteAudioTrack(RTCClient& /*client*/,
                                          std::shared_ptr<RTCAudioTrack> /*track*/,
                                          const std::string& /*streamId*/, int64_t /*userId*/,
                                          const std::optional<std::string>& /*attribute*/) {}
  virtual void didRemoveRemoteVideoAudioTrackWithStreamID(RTCClient& /*client*/,
                                                          const std::string& /*streamId*/,
                                                          int64_t /*userId*/) {}
  virtual void didError(RTCClient& /*client*/, int64_t /*code*/) {}
  virtual void onNetworkQuality(RTCClient& /*client*/, uint64_t /*userId*/, uint64_t /*txQuality*/,
                                uint64_t /*rxQuality*/) {}
  virtual void didGetStats(RTCClient& /*client*/,
                           const std::vector<RTCLegacyStatsReport>& /*reports*/) {}
  virtual void didNotifyRoomEvents(RTCClient& /*client*/,
                                   std::shared_ptr<RtcRoomEvents> /*event*/) {}
  virtual void didNotifyMessageArrivalFromSignalChannel(
      RTCClient& /*client*/, std::shared_ptr<RtcMessageInfo> /*message*/) {}
  virtual void didNotifyMessageAttribute(RTCClient& /*client*/, int64_t /*userId*/,
                                         const std::optional<std::string>& /*attribute*/) {}
  // An RtcRenderStep.
  virtual void didNotifyRenderStepEvent(RTCClient& /*client*/, int32_t /*step*/) {}
  virtual void updateSubscribedUsers(RTCClient& /*client*/, int64_t /*userId*/) {}
  // Always called; only onAudioLevelIndication waits for an implements check. Engine signaling
  // thread.
  virtual void didNotifyMessageArrival(RTCClient& /*client*/,
                                       std::shared_ptr<RtcMessageInfo> /*message*/) {}
  // Called only when implementsOnAudioLevelIndication() says so.
  virtual bool implementsOnAudioLevelIndication() const { return false; }
  virtual void onAudioLevelIndication(
      RTCClient& client, const std::vector<std::shared_ptr<RtcRoomAudioLevel>>& levels) {
    (void)client, (void)levels;
  }
};
