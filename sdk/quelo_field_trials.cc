/*
 * Turns room options into a map of WebRTC field-trial names and values, and finds the temporary
 * directory. Options that are off or unset leave their key out instead of writing a disabled
 * value, while the dump path and the path monitor are always written.
 */
#include <algorithm>
#include <cstdlib>

#include "sdk/model/rtc_video_encode_params.h"
#include "sdk/quelo_room_options.h"

namespace {

constexpr const char* kEnabled = "Enabled";

}  // namespace

std::map<std::string, std::string> buildFieldTrials(const QueloRoomOptions& options,
                                                    int64_t videoCodecType,
                                                    const std::string& temporaryDirectory) {
  std::map<std::string, std::string> trials;
  auto enableWhen = [&](bool condition, const char* key) {
    if (condition) trials[key] = kEnabled;
  };
  enableWhen(options.isEnableFec, "WebRTC-FlexFEC-03-Advertised");
  enableWhen(options.isEnableFec, "WebRTC-FlexFEC-03");
  std::string dumpPath = temporaryDirectory;
  // WebRTC field-trial strings use '/' as their separator, so the path must not contain one:
  // "/tmp/" becomes "@tmp@".
  std::replace(dumpPath.begin(), dumpPath.end(), '/', '@');
  trials["QRTC.DumpFilePath"] = dumpPath;
  trials["WebRTC-Network-UseNWPathMonitor"] = kEnabled;
  enableWhen(options.isEnableHighProfile, "WebRTC-H264HighProfile");
  enableWhen(options.enablePlayStereo, "QRTC.AudioDevice.PlayStereo");
  enableWhen(options.isEnableFixedResolution, "QRTC.Fixed.Resolution");
  enableWhen(options.isEnableJitterRetransmission, "QRTC.Jitter.Retransmission");
  // Needs both the option and codec type 3; with another codec the option has no effect here.
  enableWhen(
      videoCodecType == RtcVideoEncodeParams::kCodecTypeH263 && options.isEnableReportWatchSli,
      "QRTC.Extension.Sli");
  enableWhen(options.isVideoFramingEnhance, "QRTC.VideoFraming.Enhance");
  enableWhen(options.isSoftNSEnabel, "QRTC.Soft.NS.Enable");
  // -1 means unset, so 0 is a real value and is written as "0".
  if (options.palyoutDealyAudioOnly != -1) {
    trials["QRTC.Playout.Delay.AudioOnly"] = std::to_string(options.palyoutDealyAudioOnly);
  }
  if (options.audioCodeComplex != -1) {
    trials["QRTC.Audio.Codec.Complex"] = std::to_string(options.audioCodeComplex);
  }
  if (videoCodecType != 0) trials["QRTC.Video.Codec.Type"] = std::to_string(videoCodecType);
  if (options.networkDetectionMode != 0) {
    trials["QRTC.Network.Detection.Mode"] = std::to_string(options.networkDetectionMode);
  }
  if (!options.degradationPreference.empty()) {
    trials["QRTC-Video-Degradation-Preference"] = options.degradationPreference;
  }
  return trials;
}

std::string applicationTemporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, which also keeps back() below from being called on an empty
  // string.
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  // The result always ends in one added or existing slash, so "/tmp" becomes "/tmp/" and a file
  // name can be appended directly.
  if (dir.back() != '/') dir += '/';
  return dir;
}
