/*
 * Translates the session's signalling states and WebRTC's ICE states into the separate code
 * ranges, 150 and 200 upwards, that the application receives.
 */
#include "sdk/quelo_rtc_room_delegate.h"

#include "common/rtc_client_signal_state.h"
#include "platform/webrtc/rtc_peer_connection.h"

int32_t rtcPeerConnectStateForSignalState(int64_t signalState) {
  switch (signalState) {
    case RTCClientSignalStateConnecting:
      return RtcPeerConnectStateSignalConnecting;
    case RTCClientSignalStateConnected:
      return RtcPeerConnectStateSignalOpen;
    case RTCClientSignalStateFailed:
      return RtcPeerConnectStateSignalFailed;
    case RTCClientSignalStateClosed:
      return RtcPeerConnectStateSignalClosed;
    case RTCClientSignalStateLost:
      return RtcPeerConnectStateSignalLost;
    // An unknown state still yields a code, so callers need no error path.
    default:
      return RtcPeerConnectStateSignalOther;
  }
}

// The numbers follow a different order, so an offset would not do: ICE state 4 (failed) gives 203,
// but 5 (disconnected) gives 202.
int32_t rtcPeerConnectStateForIceState(int64_t iceState) {
  switch (iceState) {
    case static_cast<int64_t>(RTCIceConnectionState::Checking):
      return RtcPeerConnectStateMediaChecking;
    case static_cast<int64_t>(RTCIceConnectionState::Connected):
      return RtcPeerConnectStateMediaConnected;
    case static_cast<int64_t>(RTCIceConnectionState::Failed):
      return RtcPeerConnectStateMediaFailed;
    case static_cast<int64_t>(RTCIceConnectionState::Disconnected):
      return RtcPeerConnectStateMediaDisconnected;
    default:  // new, completed, closed and anything else
      return RtcPeerConnectStateMediaOther;
  }
}
