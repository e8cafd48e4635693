#include "sdk/model/qrtc_screen_share_params.h"

#include <limits>
#include <optional>
#include <string_view>

#include "platform/foundation/json.h"

namespace {

// A boolean flag; numbers count as their truth value.
bool readFlag(const Json::Value& dict, std::string_view key) {
  if (auto b = platform::jsonBool(dict, key)) return *b;
  if (auto n = platform::jsonInt64(dict, key)) return *n != 0;
  return false;
}

// An int32 value; missing, of another type or out of range reads as 0.
int32_t readInt32(const Json::Value& dict, std::string_view key) {
  auto n = platform::jsonInt64(dict, key);
  if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) {
    return 0;
  }
  return static_cast<int32_t>(*n);
}

}  // namespace

QRTCScreenShareAudioParams QRTCScreenShareAudioParams::initWithDict(const Json::Value& dict) {
  QRTCScreenShareAudioParams params;
  params.volume = platform::jsonInt64(dict, "volume").value_or(0);
  return params;
}

QRTCScreenShareVideoParams QRTCScreenShareVideoParams::initWithDict(const Json::Value& dict) {
  QRTCScreenShareVideoParams params;
  params.videoFps = readInt32(dict, "videoFps");
  params.videoWidth = readInt32(dict, "videoWidth");
  params.videoHeight = readInt32(dict, "videoHeight");
  params.videoBitrate = readInt32(dict, "videoBitrate");
  params.videoMinBitrate = readInt32(dict, "videoMinBitrate");
  return params;
}

QRTCScreenShareParams QRTCScreenShareParams::initWithDict(const Json::Value& dict) {
  QRTCScreenShareParams params;
  params.enableAudioCapture = readFlag(dict, "enableAudioCapture");
  params.enableVideoCapture = readFlag(dict, "enableVideoCapture");
  // The nested parameters are always read from their dictionary, so a missing one gives
  // zero values (volume 0), not the defaults of a new object.
  static const Json::Value kEmpty(Json::objectValue);
  const Json::Value* audio = platform::jsonObject(dict, "audioCaptureParams");
  params.audioCaptureParams = QRTCScreenShareAudioParams::initWithDict(audio ? *audio : kEmpty);
  const Json::Value* video = platform::jsonObject(dict, "videoCaptureParams");
  params.videoCaptureParams = QRTCScreenShareVideoParams::initWithDict(video ? *video : kEmpty);
  return params;
}
