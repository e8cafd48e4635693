#pragma once

#include <cstdint>

// The code of an error-information report; the integers are what the log collector receives.
// Several codes have more than one name text (room or anchor, audio or video); the texts stay
// with the place that raises them.
enum RtcErrorInfoCode : int64_t {
  RtcErrorInfoCodeLoginError = 102,                   // "LOGIN_ERROR"
  RtcErrorInfoCodeSignalChannelConnectionLost = 103,  // "SIGNAL_CHANNEL_CONNECTION_LOST"
  RtcErrorInfoCodeLivePublishFail = 117,              // "ROOM_/ANCHOR_LIVE_PUBLISH_FAIL"
  RtcErrorInfoCodeLiveInterrupt = 118,                // "ROOM_/ANCHOR_LIVE_INTRERRUPT"
  RtcErrorInfoCodeSendingMediaFailed = 201,           // "AUDIO_/VIDEO_SENDING_MEDIA_FAILED"
  RtcErrorInfoCodeMediaChannelConnectionLost = 203,   // "MEDIA_CHANNEL_CONNECTION_LOST"
  RtcErrorInfoCodeKeepaliveTimeout = 402,             // "KEEPALIVE_TIMEOUT"
  RtcErrorInfoCodeUserAlreadyExist = 436,             // "USR_ALREADY_EXIST"
  RtcErrorInfoCodeHangUp = 440,                       // "HANG_UP"
  RtcErrorInfoCodeOtherError = 700,                   // "OTHER_ERROR_%ld"
  RtcErrorInfoCodeEnterFailed = 7000,                 // "ENTER_FAILED" or "ENTER_TIMEOUT"
  RtcErrorInfoCodeAudioStuck = 7001,                  // "AUDIO_STUCK"
  RtcErrorInfoCodeVideoStuck = 7002,                  // "VIDEO_STUCK"
  RtcErrorInfoCodeBadEndToEndDelay = 7003,            // "BAD_END_TO_END_DELAY"
  RtcErrorInfoCodeBadFirstFrameTime = 7004,           // "BAD_FIRST_FRAME_TIME"
};
