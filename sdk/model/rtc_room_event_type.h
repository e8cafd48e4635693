#pragma once

#include <cstdint>

// What a room event reports (RtcRoomEvents::rtcRoomEventType); the integers are what the
// application receives.
enum RtcRoomEventType : int64_t {
  RtcRoomEventTypeNone = 0,  // never raised: raising it raises nothing
  RtcRoomEventTypeLocalJoined = 100,
  RtcRoomEventTypeLocalJoinedCopy = 101,  // right after every LocalJoined, a copy of the record
  RtcRoomEventTypeRemotePublishing = 102,
  RtcRoomEventTypeRemotePublisherLeft = 103,
  RtcRoomEventTypeHangUp = 104,
  RtcRoomEventTypeSessionTimeout = 105,
  RtcRoomEventTypeFirstRemoteVideoFrame = 106,
  RtcRoomEventTypeMediaReceiving = 108,  // the server receives the local media (again)
  RtcRoomEventTypeMediaNotReceiving = 109,
  RtcRoomEventTypeUserJoined = 111,
  RtcRoomEventTypeUserLeft = 112,
  RtcRoomEventTypeRoomDisbanded = 113,
  RtcRoomEventTypeForwardPartial = 114,  // a forward configuration without both audio and video
  RtcRoomEventTypeForwardFull = 115,     // a forward configuration with audio and video
  RtcRoomEventTypeKickedOut = 116,
  RtcRoomEventTypeBypassSucceeded = 117,
  RtcRoomEventTypeBypassFailed = 118,
  RtcRoomEventTypeBypassBroken = 119,
  RtcRoomEventTypeMediaRelayStarted = 120,
  RtcRoomEventTypeMediaRelayStopped = 122,
  RtcRoomEventTypeSubscribeAbnormal = 125,
  RtcRoomEventTypeUnsubscribeAbnormal = 126,
  RtcRoomEventTypeLocalUnpublished = 127,
  RtcRoomEventTypeRemoteUnpublished = 128,
  RtcRoomEventTypeUserUpdated = 129,
  // 19200 plus an RtcRenderStep (0 to 7): the progress of the join.
  RtcRoomEventTypeRenderStepFirst = 19200,
  RtcRoomEventTypeRenderStepLast = 19207,
  RtcRoomEventTypeAudioDeviceError = 40000,         // an audio device error notification
  RtcRoomEventTypeAudioSessionConfigError = 40001,  // an audio session configuration error
  RtcRoomEventTypeNetworkDown = 80000,              // a remote user's network-down state changed
};

// The room event that reports a render step of the join.
inline int64_t rtcRoomEventTypeForRenderStep(int32_t step) {
  return RtcRoomEventTypeRenderStepFirst + step;
}

// A short text for a room event type, "unknown" for a value that is not one.
inline const char* rtcRoomEventTypeName(int64_t type) {
  switch (type) {
    case RtcRoomEventTypeLocalJoined:
      return "local user joined";
    case RtcRoomEventTypeLocalJoinedCopy:
      return "local user joined (copy)";
    case RtcRoomEventTypeRemotePublishing:
      return "remote user publishing";
    case RtcRoomEventTypeRemotePublisherLeft:
      return "remote publisher left";
    case RtcRoomEventTypeHangUp:
      return "hung up";
    case RtcRoomEventTypeSessionTimeout:
      return "session timed out";
    case RtcRoomEventTypeFirstRemoteVideoFrame:
      return "first remote video frame";
    case RtcRoomEventTypeMediaReceiving:
      return "media received";
    case RtcRoomEventTypeMediaNotReceiving:
      return "media not received";
    case RtcRoomEventTypeUserJoined:
      return "user joined";
    case RtcRoomEventTypeUserLeft:
      return "user left";
    case RtcRoomEventTypeRoomDisbanded:
      return "room disbanded";
    case RtcRoomEventTypeForwardPartial:
      return "forwarding partly off";
    case RtcRoomEventTypeForwardFull:
      return "forwarding audio and video";
    case RtcRoomEventTypeKickedOut:
      return "kicked out";
    case RtcRoomEventTypeBypassSucceeded:
      return "live transfer started";
    case RtcRoomEventTypeBypassFailed:
      return "live transfer failed";
    case RtcRoomEventTypeBypassBroken:
      return "live transfer broke off";
    case RtcRoomEventTypeMediaRelayStarted:
      return "media relay started";
    case RtcRoomEventTypeMediaRelayStopped:
      return "media relay stopped";
    case RtcRoomEventTypeSubscribeAbnormal:
      return "subscribe went wrong";
    case RtcRoomEventTypeUnsubscribeAbnormal:
      return "unsubscribe went wrong";
    case RtcRoomEventTypeLocalUnpublished:
      return "local streams unpublished";
    case RtcRoomEventTypeRemoteUnpublished:
      return "remote user unpublished";
    case RtcRoomEventTypeUserUpdated:
      return "user updated";
    case RtcRoomEventTypeAudioDeviceError:
      return "audio device error";
    case RtcRoomEventTypeAudioSessionConfigError:
      return "audio session configuration error";
    case RtcRoomEventTypeNetworkDown:
      return "network-down state changed";
    default:
      if (type >= RtcRoomEventTypeRenderStepFirst && type <= RtcRoomEventTypeRenderStepLast) {
        return "render step";
      }
      return "unknown";
  }
}
