#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sdk/model/live_server_info.h"
#include "sdk/model/rtc_video_encode_params.h"

// The facade's own settings: written when the application applies settings or calls the
// matching operations, read when the next log-in builds its field trials and its client (unless
// a field says it acts at once).
struct QueloRoomOptions {
  // The system screen-share user id until the application names one.
  static constexpr int64_t kDefaultSystemScreenShareUserId = 2147483647;

  bool isMultiPersonsMode = false;  // acts at once
  bool isEnableMicphone = true;
  bool isEnableCamera = true;
  bool isEnableVideoDump = false;  // no effect
  bool isExternalVideoRender = false;
  bool isEnableDataChannel = true;
  bool isEnableFec = true;
  bool isEnableHighProfile = false;
  bool isEnableFixedResolution = false;
  bool isVideoFramingEnhance = false;
  bool enableMultiStream = false;
  bool isDisableSrtp = false;  // no effect
  bool enablePlayStereo = false;
  bool isEnableJitterRetransmission = false;
  bool isEnableReportWatchSli = true;
  bool disableAudioMixWithOthers = false;
  bool isSoftNSEnabel = false;
  bool audioLevelEnable = false;
  bool shouldGetStats = false;
  bool isEnableStatsReportServer = false;
  bool isEnableNetworkQuality = false;
  bool isEnableErrorInfoReportConfirm = false;
  bool enableThreadOptimize = false;  // read by the next log-in and log-out call
  bool kcpEnableCrypto = false;
  bool enableBeauty = false;
  bool enableAudioProcess = false;
  bool enableVideoProcess = false;
  bool isAppExtension = false;      // the system screen-share extension's own process
  int32_t audioSampleRate = 48000;  // Hz
  int32_t audioBitrate = -1;        // kbps; -1 leaves the engine's choice
  int32_t audioJitterBufferSize = -1;
  int32_t palyoutDealyAudioOnly = -1;
  int32_t audioCodeComplex = -1;
  int32_t audioLevelTopCount = 0;
  int32_t kcpServerPort = 0;
  int32_t subscribeCount = 4;
  uint64_t portOverride = 0;
  int64_t systemScreenShareUserId = kDefaultSystemScreenShareUserId;
  int64_t rtcSoundMode = 1;  // 0 loudspeaker, 1 default route
  int64_t networkDetectionMode = 0;
  std::string degradationPreference;
  int64_t audioBitrateMode = 1;  // 0 constant, 1 variable
  int64_t audioChannelTransport = 0;
  std::optional<std::map<std::string, RtcVideoEncodeParams>> videoEncodeParams;
  std::shared_ptr<LiveServerInfo> roomTransInfo;
  std::shared_ptr<LiveServerInfo> anchorTransInfo;
  std::optional<std::string> mixLayoutPosition;
  std::optional<std::string> janusIp;
  std::string qualityMonitorEnv;
  int64_t signalChannelMode = 0;  // 0 WebSocket, 1 KCP tunnel
  std::string kcpServerDomain;
  int64_t subscribeMode = 0;
  int64_t keyExchangeMethod = 1;
};

// The field trials a log-in installs, from the facade's settings, the video codec type of the
// session's encode parameters, and the application's temporary directory.
std::map<std::string, std::string> buildFieldTrials(const QueloRoomOptions& options,
                                                    int64_t videoCodecType,
                                                    const std::string& temporaryDirectory);

// The application's temporary directory: TMPDIR, or /tmp.
std::string applicationTemporaryDirectory();
