#pragma once

#include <cstdint>

// The signalling state the session client reports to its delegate; the integers are what
// didChangeSignalChannelState carries.
enum RTCClientSignalState : int64_t {
  RTCClientSignalStateConnecting = 100,
  RTCClientSignalStateConnected = 101,
  RTCClientSignalStateFailed = 102,
  RTCClientSignalStateClosed = 103,
  RTCClientSignalStateLost = 104,
};

// "connecting", "connected", "connection failed", "closed" or "connection lost"; "unknown" for
// any other value.
inline const char* rtcClientSignalStateName(int64_t state) {
  switch (state) {
    case RTCClientSignalStateConnecting:
      return "connecting";
    case RTCClientSignalStateConnected:
      return "connected";
    case RTCClientSignalStateFailed:
      return "connection failed";
    case RTCClientSignalStateClosed:
      return "closed";
    case RTCClientSignalStateLost:
      return "connection lost";
    default:
      return "unknown";
  }
}
