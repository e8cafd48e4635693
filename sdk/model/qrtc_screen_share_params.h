#pragma once

#include <json/json.h>

#include <cstdint>

#include "sdk/model/rtc_video_encode_params.h"

// Audio of a screen share.
struct QRTCScreenShareAudioParams {
  int64_t volume = 100;

  // "volume" as an integer; 0 when missing (the default above does not apply).
  static QRTCScreenShareAudioParams initWithDict(const Json::Value& dict);
};

// Video of a screen share. The codec type is not taken from a dictionary: it stays 0 (H.264).
struct QRTCScreenShareVideoParams : RtcVideoEncodeParams {
  // "videoFps", "videoWidth", "videoHeight", "videoBitrate", "videoMinBitrate"; 0 when missing.
  static QRTCScreenShareVideoParams initWithDict(const Json::Value& dict);
};

// What the screen capturer plug-in is to capture. Copies carry every field.
struct QRTCScreenShareParams {
  bool enableAudioCapture = true;
  QRTCScreenShareAudioParams audioCaptureParams;
  bool enableVideoCapture = true;
  QRTCScreenShareVideoParams videoCaptureParams;

  // "enableAudioCapture" and "enableVideoCapture" (NO when missing), "audioCaptureParams" and
  // "videoCaptureParams" through their own initWithDict (zero values when missing).
  static QRTCScreenShareParams initWithDict(const Json::Value& dict);
};
