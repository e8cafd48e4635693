/*
 * Maps stream types, descriptions and local track ids to media targets by plain string comparison,
 * with no state kept between calls.
 */
#include "signal/media_target.h"

std::optional<std::string> mediaTargetForStream(const std::optional<std::string>& type,
                                                const std::optional<std::string>& desc) {
  // An absent type equals neither name and falls through to the last return. A description of the
  // other kind is ignored: "video" with "audio_screen" gives "video".
  if (type == kMediaTargetVideo) {
    return std::string(desc == kMediaTargetVideoScreen ? kMediaTargetVideoScreen
                                                       : kMediaTargetVideo);
  }
  if (type == kMediaTargetAudio) {
    return std::string(desc == kMediaTargetAudioScreen ? kMediaTargetAudioScreen
                                                       : kMediaTargetAudio);
  }
  return desc;
}

std::string mediaTargetForTrackId(std::string_view trackId) {
  if (trackId == kLocalAudioTrackId) return kMediaTargetAudio;
  if (trackId == kLocalVideoTrackId) return kMediaTargetVideo;
  if (trackId == kLocalAudioScreenTrackId) return kMediaTargetAudioScreen;
  if (trackId == kLocalVideoScreenTrackId) return kMediaTargetVideoScreen;
  return std::string();
}
