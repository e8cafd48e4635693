#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/rtc_legacy_stats_report.h"
#include "sdk/model/rtc_message_info.h"
#include "sdk/model/rtc_room_audio_level.h"
#include "sdk/model/rtc_room_events.h"
#include "sdk/model/rtc_stream_info.h"

// The kinds of connection state that onPeerConnectStateUpdateWithType reports.
enum RtcPeerConnectStateType : int64_t {
  RtcPeerConnectStateTypeSignal = 1,
  RtcPeerConnectStateTypeMedia = 2,
};

// Connection states as the application receives them.
enum RtcPeerConnectStateCode : int32_t {
  RtcPeerConnectStateSignalConnecting = 150,
  RtcPeerConnectStateSignalOpen = 151,
  RtcPeerConnectStateSignalClosed = 152,
  RtcPeerConnectStateSignalFailed = 153,
  RtcPeerConnectStateSignalLost = 154,
  RtcPeerConnectStateSignalOther = 155,
  RtcPeerConnectStateMediaChecking = 200,
  RtcPeerConnectStateMediaConnected = 201,
  RtcPeerConnectStateMediaDisconnected = 202,
  RtcPeerConnectStateMediaFailed = 203,
  RtcPeerConnectStateMediaOther = 204,
};

// The session client's signalling state (100 to 104) as the application receives it.
int32_t rtcPeerConnectStateForSignalState(int64_t signalState);
// An ICE connection state (0 new to 6 closed) as the application receives it.
int32_t rtcPeerConnectStateForIceState(int64_t iceState);

// Error codes the facade raises itself.
enum RtcFacadeErrorCode : int64_t {
  // A log-in with an empty room name, the room "0" or a user id below 1.
  RtcFacadeErrorCodeLoginRefused = 437,
};

// What the application hears of the room. The first five methods must be implemented; the
// others do nothing unless overridden.
//
// Threads: each call arrives synchronously on the thread on which the session reported the event
// (the main queue for signalling events and timers, the media engine's signaling thread for ICE
// states and data-channel messages), except onStreamInfoUpdate, which always arrives on the main
// queue and only while the facade is still logged in; audio notifications arrive on the thread
// that posted them.
class QueloRtcRoomDelegate {
 public:
  virtual ~QueloRtcRoomDelegate() = default;

  virtual void onRoomEventUpdate(std::shared_ptr<RtcRoomEvents> event) = 0;
  // `type` is an RtcPeerConnectStateType, `stats` an RtcPeerConnectStateCode.
  virtual void onPeerConnectStateUpdateWithType(int64_t type, int32_t stats) = 0;
  virtual void onStreamInfoUpdate(std::shared_ptr<RtcStreamInfo> info) = 0;
  virtual void onErrorInfoUpdate(int64_t code) = 0;
  virtual void onEngineStatisticsInfo(const std::vector<RTCLegacyStatsReport>& reports) = 0;

  // User 0 is the local user; qualities 0 to 5.
  virtual void onNetworkQuality(uint64_t /*userId*/, uint64_t /*txQuality*/,
                                uint64_t /*rxQuality*/) {}
  virtual void onAudioVolumeIndication(
      const std::vector<std::shared_ptr<RtcRoomAudioLevel>>& /*levels*/) {}
  // A message received on a data channel.
  virtual void onTextMessageArrival(std::shared_ptr<RtcMessageInfo> /*message*/) {}
  // A message received through the signalling channel.
  virtual void onTextMessageArrival2(std::shared_ptr<RtcMessageInfo> /*message*/) {}
  virtual void onTextMessageAttribute(int64_t /*userId*/,
                                      const std::optional<std::string>& /*attribute*/) {}
  virtual void onShareScreenStartComplete(int32_t /*result*/) {}
  virtual void onShareScreenStopped(int32_t /*code*/) {}
};
