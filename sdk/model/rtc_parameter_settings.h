/*
 * Pairs numbered parameter types with one plain settings object. Nothing here applies a setting:
 * writing a field only stores it, and a type number tells which part is to be read. The struct
 * checks no ranges and keeps no fields in step, so two fields about the same thing can hold
 * different values. Copies share the live-transfer targets and own their other fields.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sdk/model/live_server_info.h"
#include "sdk/model/rtc_video_base_params.h"
#include "sdk/model/rtc_video_encode_params.h"

// The parameter type that applies a part of RtcParameterSettings. Several types may read the
// same properties; types without a name apply nothing. RtcParameterTypeAll applies types 0 to
// 67 in ascending order.
enum RtcParameterType : int64_t {
  // Keep each number explicit: an enumerator added without one takes the previous value plus one,
  // so after RtcParameterTypeHasVideo it would become 3, which is already in use.
  RtcParameterTypeHasAudio = 0,
  RtcParameterTypeHasRemoteAudio = 1,
  RtcParameterTypeHasVideo = 2,  // 3, 4 and 10 have the same effect
  RtcParameterTypeIsExportAudioRecord = 5,
  RtcParameterTypeIsExportAudioPlayout = 6,
  RtcParameterTypeIsExportAudioRecordPlayoutMix = 7,
  RtcParameterTypeIsEnableExternalAudioDevice = 8,
  RtcParameterTypeEnablePlayStereo = 9,
  RtcParameterTypeHasRemoteVideo = 11,
  RtcParameterTypeVideoFps = 12,
  RtcParameterTypeVideoResolution = 13,
  RtcParameterTypeVideoBitrate = 14,
  // The codec is text in videoCodecType but an integer in RtcVideoEncodeParams. Both use 3 for
  // H.263, so "3" corresponds to kCodecTypeH263.
  RtcParameterTypeVideoCodecType = 15,
  RtcParameterTypeVideoCaptureParams = 16,
  RtcParameterTypeVideoEncodeParams = 17,
  RtcParameterTypeDegradationPreference = 18,
  RtcParameterTypeIsMultiPlayerModel = 19,
  // 20 and 21 have no enumerator. The fixed int64_t base still lets a variable of this type hold
  // them, so counting through the numbers is valid across the gap.
  RtcParameterTypeEnableBeauty = 22,
  RtcParameterTypeEnableAudioProcess = 23,
  RtcParameterTypeEnableVideoProcess = 24,
  RtcParameterTypeIsAutoPublish = 25,
  RtcParameterTypeIsAutoSubscribe = 26,
  RtcParameterTypeIsEnableDataChannel = 27,
  RtcParameterTypeAnchorTransInfo = 28,
  RtcParameterTypeRoomTransInfo = 29,
  RtcParameterTypeNetworkDetectionMode = 30,
  RtcParameterTypeAudioCodecType = 31,
  RtcParameterTypeVideoMinBitrate = 32,
  RtcParameterTypeVideoMaxBitrate = 33,
  RtcParameterTypeIsEnableHighProfile = 34,
  RtcParameterTypeIsEnableFixedResolution = 35,
  RtcParameterTypeDisableAudioMixWithOthers = 36,
  RtcParameterTypeIsEnableVideoDump = 37,
  RtcParameterTypeAudioSampleRate = 38,
  RtcParameterTypeIsVideoFramingEnhance = 39,
  RtcParameterTypeAudioBitrate = 40,
  RtcParameterTypeAudioBitrateMode = 41,
  RtcParameterTypeAudioChannelTransport = 42,
  RtcParameterTypeIsSoftNsEnable = 43,
  RtcParameterTypeAudioJitterBufferSize = 44,
  RtcParameterTypePlayoutDelayAudioOnly = 45,
  RtcParameterTypeAudioCodeComplex = 46,
  RtcParameterTypeEnableThreadOptimize = 47,
  RtcParameterTypeEnableMultiStream = 48,
  RtcParameterTypeAudioLevelEnable = 49,
  RtcParameterTypeAudioLevelTopCount = 50,
  RtcParameterTypeIsEnableJitterRetransmission = 51,
  RtcParameterTypeIsEnableReportWatchSli = 52,
  RtcParameterTypeDisableSrtp = 53,
  RtcParameterTypeSystemScreenShareUserId = 54,
  // 55 is another number without an enumerator.
  RtcParameterTypeSignalChannel = 56,
  RtcParameterTypeVideoBgPushMode = 57,
  RtcParameterTypeIsEnableVideoPullDemote = 58,
  RtcParameterTypeLogQuality = 59,
  RtcParameterTypeIsOnlineMode = 60,
  RtcParameterTypeEnablePruneSignal = 61,
  RtcParameterTypeSubscribeMode = 62,
  RtcParameterTypeSubscribeCount = 63,
  RtcParameterTypeKeyExchangeMethod = 64,
  RtcParameterTypeIsEnableFec = 65,
  RtcParameterTypeIsEnableNetworkQuality = 66,
  // Sits just past the range it covers, so that range does not contain the type itself. A new type
  // numbered above 68 would fall outside 0 to 67.
  RtcParameterTypeAll = 68,
};

// The settings object that the application fills and applies one parameter type at a time.
// Everything starts at its zero value except isOnlineMode.
struct RtcParameterSettings {
  bool hasAudio = false;
  bool hasRemoteAudio = false;
  bool isCreatingAecDump = false;
  bool isUsingLevelControl = false;
  bool isUsingManualConfig = false;
  bool isExportAudioRecord = false;
  bool isExportAudioPlayout = false;
  bool isExportAudioRecordPlayoutMix = false;
  bool isEnableExternalAudioDevice = false;
  bool disableAudioMixWithOthers = false;
  int32_t audioSampleRate = 0;  // Hz
  int32_t audioBitrate = 0;     // kbps
  int64_t audioBitrateMode = 0;
  int64_t audioChannelTransport = 0;
  bool isSoftNsEnable = false;
  int32_t audioJitterBufferSize = 0;
  // buildFieldTrials treats -1, not 0, as unset for its playout delay and codec complexity
  // options, so a zero passed on unchanged from here counts there as a real value.
  int32_t playoutDelayAudioOnly = 0;
  int32_t audioCodeComplex = 0;
  bool audioLevelEnable = false;
  int32_t audioLevelTopCount = 0;
  int64_t audioCodecType = 0;  // 0 opus, 1 aac, 4 pcmu, 5 pcma, 6 g722
  // 0 is the value for which buildFieldTrials leaves the detection mode out.
  int64_t networkDetectionMode = 0;
  int64_t audioProfileType = 0;
  int64_t audioScenario = 0;
  bool hasVideo = false;
  bool hasRemoteVideo = false;
  // Separate from the videoMinBitrate inside each videoEncodeParams entry; setting one leaves the
  // other as it was.
  int32_t videoMinBitrate = 0;  // kbps
  int32_t videoMaxBitrate = 0;  // kbps
  int32_t subscribeCount = 0;
  int64_t subscribeMode = 0;
  bool isEnableExternalRender = false;
  bool isEnableHighProfile = false;
  bool isEnableFixedResolution = false;
  bool isEnableVideoDump = false;
  bool isVideoFramingEnhance = false;
  bool isEnableJitterRetransmission = false;
  int64_t videoBgPushMode = 0;  // 0 off, 1 black frames, 2 copies of the last frame
  bool isEnableReportWatchSli = false;
  bool isEnableVideoPullDemote = false;
  bool isEnableFec = false;
  bool isEnableNetworkQuality = false;
  // The starting 0 is none of the three listed methods.
  int64_t keyExchangeMethod = 0;  // 1 DTLS, 2 SDES, 3 none
  // "MAINTAIN_FRAMERATE", "MAINTAIN_RESOLUTION" or "BALANCED".
  std::string degradationPreference;
  // Absent is not the same as zero: an empty optional holds no format, while a default
  // RtcVideoBaseParams is a format of 0 by 0 at 0 fps.
  std::optional<RtcVideoBaseParams> videoCaptureParams;
  // Encode parameters per media target ("video", "video_screen").
  std::optional<std::map<std::string, RtcVideoEncodeParams>> videoEncodeParams;
  bool isAutoPublish = false;
  bool isAutoSubscribe = false;
  bool isMultiPlayerModel = false;
  bool isEnableDataChannel = false;
  bool enableThreadOptimize = false;
  bool enableMultiStream = false;
  bool enablePlayStereo = false;
  bool enableBeauty = false;
  bool enableAudioProcess = false;
  bool enableVideoProcess = false;
  bool disableSrtp = false;
  // Null until set. Copying the settings copies only the pointer, so a change to the target
  // through one copy shows in the other. A target with an empty url gives no log-in entry.
  std::shared_ptr<LiveServerInfo> roomTransInfo;
  std::shared_ptr<LiveServerInfo> anchorTransInfo;
  bool isMixing = false;
  std::string rtmpUrl;
  int64_t liveTransferMode = 0;
  int64_t signalChannelMode = 0;  // 0 WebSocket, 1 KCP tunnel
  std::string kcpServerDomain;
  std::string kcpSignalServerDomain;
  bool isOnlineMode = true;
  bool enablePruneSignal = false;
  std::string signalServerUrl;
  // 0 is the starting value, so the field alone cannot tell an unset id from an id of 0.
  int64_t systemScreenShareUserId = 0;
  std::string systemScreenShareDisplayName;
  int32_t kcpServerPort = 0;
  bool kcpEnableCrypto = false;
  bool enableLogQualityMonitor = false;
  bool enableLogWeakNetQuality = false;
  // The format and bitrate fields from here on can also be held by videoCaptureParams and
  // videoEncodeParams, and the struct copies nothing between them. Setting videoFps to 30, for
  // example, leaves videoCaptureParams->videoFps unchanged.
  int32_t videoFps = 0;
  int32_t videoWidth = 0;
  int32_t videoHeight = 0;
  int32_t videoBitrate = 0;  // kbps
  // Decimal text: "3" selects H.263, anything else H.264.
  std::string videoCodecType;
  bool isEnableExternalCapturer = false;
};
