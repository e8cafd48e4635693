/*
 * Spreads the application's parameter record over the places that use it: the facade's options_,
 * the session context in settings_, and the shared audio session with its extensions.
 * setParamSettings stores the record and applies one parameter type, or each number below
 * RtcParameterTypeAll in turn. Every type passes through the copy tables and three switches, and
 * those that do not know it ignore it, so one type may act in several places. Writes to options_
 * happen under stateMutex_; the context and device steps run after it is released.
 */
#include <array>

#include "platform/webrtc/field_trial.h"
#include "sdk/extension/quelo_plugins.h"
#include "sdk/quelo_rtc_room_api.h"

namespace {

using S = RtcParameterSettings;
using O = QueloRoomOptions;

// One audio profile: session sample rate, opus bitrate and channels.
struct RtcAudioProfileEntry {
  int32_t sampleRate;
  int32_t bitrate;
  int64_t channelTransport;
};

// The row number is the profile number, so the order is part of the interface. Profile 4, for
// example, gives 48000, 96 and 1.
constexpr std::array<RtcAudioProfileEntry, 7> kAudioProfiles = {{
    {48000, 12, 0},
    {8000, 12, 0},
    {16000, 32, 0},
    {48000, 48, 0},
    {48000, 96, 1},
    {48000, 128, 0},
    {48000, 128, 1},
}};

// A parameter type that copies one property into the facade field of the same meaning.
template <typename T>
struct FieldCopy {
  // The type number that triggers the copy, followed by pointers to the source and target members.
  // Both members must have the same type T, which is why there is one table for each value type.
  int64_t type;
  T S::*from;
  T O::*to;
};

// The two sides do not always share a name (isMultiPlayerModel goes to isMultiPersonsMode), so a
// new row has to be paired by meaning. A parameter missing from the tables and the switches is
// silently ignored.
constexpr FieldCopy<bool> kFlagCopies[] = {
    {RtcParameterTypeEnablePlayStereo, &S::enablePlayStereo, &O::enablePlayStereo},
    {RtcParameterTypeIsMultiPlayerModel, &S::isMultiPlayerModel, &O::isMultiPersonsMode},
    {RtcParameterTypeIsEnableDataChannel, &S::isEnableDataChannel, &O::isEnableDataChannel},
    {RtcParameterTypeIsEnableHighProfile, &S::isEnableHighProfile, &O::isEnableHighProfile},
    {RtcParameterTypeIsEnableFixedResolution, &S::isEnableFixedResolution,
     &O::isEnableFixedResolution},
    {RtcParameterTypeDisableAudioMixWithOthers, &S::disableAudioMixWithOthers,
     &O::disableAudioMixWithOthers},
    {RtcParameterTypeIsEnableVideoDump, &S::isEnableVideoDump, &O::isEnableVideoDump},
    {RtcParameterTypeIsVideoFramingEnhance, &S::isVideoFramingEnhance, &O::isVideoFramingEnhance},
    {RtcParameterTypeIsSoftNsEnable, &S::isSoftNsEnable, &O::isSoftNSEnabel},
    {RtcParameterTypeEnableThreadOptimize, &S::enableThreadOptimize, &O::enableThreadOptimize},
    {RtcParameterTypeEnableMultiStream, &S::enableMultiStream, &O::enableMultiStream},
    {RtcParameterTypeAudioLevelEnable, &S::audioLevelEnable, &O::audioLevelEnable},
    {RtcParameterTypeIsEnableJitterRetransmission, &S::isEnableJitterRetransmission,
     &O::isEnableJitterRetransmission},
    {RtcParameterTypeIsEnableReportWatchSli, &S::isEnableReportWatchSli,
     &O::isEnableReportWatchSli},
    {RtcParameterTypeDisableSrtp, &S::disableSrtp, &O::isDisableSrtp},
    {RtcParameterTypeIsEnableFec, &S::isEnableFec, &O::isEnableFec},
    {RtcParameterTypeIsEnableNetworkQuality, &S::isEnableNetworkQuality,
     &O::isEnableNetworkQuality},
};

// Copied without a range check: zero or a negative number reaches the options as given.
constexpr FieldCopy<int32_t> kInt32Copies[] = {
    {RtcParameterTypeAudioSampleRate, &S::audioSampleRate, &O::audioSampleRate},
    {RtcParameterTypeAudioBitrate, &S::audioBitrate, &O::audioBitrate},
    {RtcParameterTypeAudioJitterBufferSize, &S::audioJitterBufferSize, &O::audioJitterBufferSize},
    {RtcParameterTypePlayoutDelayAudioOnly, &S::playoutDelayAudioOnly, &O::palyoutDealyAudioOnly},
    {RtcParameterTypeAudioCodeComplex, &S::audioCodeComplex, &O::audioCodeComplex},
    {RtcParameterTypeAudioLevelTopCount, &S::audioLevelTopCount, &O::audioLevelTopCount},
    {RtcParameterTypeSubscribeCount, &S::subscribeCount, &O::subscribeCount},
};

constexpr FieldCopy<int64_t> kInt64Copies[] = {
    {RtcParameterTypeNetworkDetectionMode, &S::networkDetectionMode, &O::networkDetectionMode},
    {RtcParameterTypeAudioBitrateMode, &S::audioBitrateMode, &O::audioBitrateMode},
    {RtcParameterTypeAudioChannelTransport, &S::audioChannelTransport, &O::audioChannelTransport},
    {RtcParameterTypeSubscribeMode, &S::subscribeMode, &O::subscribeMode},
    {RtcParameterTypeKeyExchangeMethod, &S::keyExchangeMethod, &O::keyExchangeMethod},
};

constexpr FieldCopy<std::string> kTextCopies[] = {
    {RtcParameterTypeDegradationPreference, &S::degradationPreference, &O::degradationPreference},
};

// Goes through the whole table and copies each row whose type matches; a type without a row leaves
// the options as they were. N is deduced from the array, so a table can grow without other
// changes.
template <typename T, size_t N>
void copyFields(const FieldCopy<T> (&copies)[N], const S& from, int64_t type, O& to) {
  for (const auto& copy : copies) {
    if (copy.type == type) to.*copy.to = from.*copy.from;
  }
}

}  // namespace

// Keeps the caller's record itself, not a copy, and setAudioProfile later writes into that same
// object. A null record replaces the stored one but applies nothing, so values applied earlier
// stay in force.
void QueloRtcRoomApi::setParamSettings(std::shared_ptr<RtcParameterSettings> settings,
                                       int64_t paramType) {
  {
    std::lock_guard lock(stateMutex_);
    rtcParamSettings_ = settings;
  }
  if (!settings) return;
  if (paramType == RtcParameterTypeAll) {
    // RtcParameterTypeAll is an exclusive upper bound, so a new type must be numbered below it to
    // be included. Types are applied in ascending order, and where two of them write the same
    // value the higher number has the last word.
    for (int64_t type = 0; type < RtcParameterTypeAll; ++type) applyParameterType(*settings, type);
    return;
  }
  applyParameterType(*settings, paramType);
}

// Some types need more than one of these steps. RtcParameterTypeEnableBeauty, for instance, sets
// the option here and builds its extension in applyDeviceParameterType.
void QueloRtcRoomApi::applyParameterType(const RtcParameterSettings& s, int64_t type) {
  {
    // The scope ends before the context and device steps, so the session and the extension factory
    // are not called with the lock held.
    std::lock_guard lock(stateMutex_);
    copyFields(kFlagCopies, s, type, options_);
    copyFields(kInt32Copies, s, type, options_);
    copyFields(kInt64Copies, s, type, options_);
    copyFields(kTextCopies, s, type, options_);
    applyConditionalOptions(s, type);
  }
  applyContextParameterType(s, type);
  applyDeviceParameterType(s, type);
}

// Handles options that need a condition or carry several fields. The caller must hold stateMutex_,
// because options_ is written here without locking.
void QueloRtcRoomApi::applyConditionalOptions(const RtcParameterSettings& s, int64_t type) {
  auto& o = options_;
  switch (type) {
    case RtcParameterTypeAnchorTransInfo:
      // A missing or disabled record leaves the earlier one in place. An enabled one is copied
      // into a new object, so swapping or editing the caller's record later does not alter the
      // option.
      if (s.anchorTransInfo && s.anchorTransInfo->isEnable) {
        o.anchorTransInfo = std::make_shared<LiveServerInfo>(*s.anchorTransInfo);
      }
      break;
    case RtcParameterTypeRoomTransInfo:
      if (s.roomTransInfo && s.roomTransInfo->isEnable) {
        o.roomTransInfo = std::make_shared<LiveServerInfo>(*s.roomTransInfo);
      }
      break;
    case RtcParameterTypeSystemScreenShareUserId:
      // User ids start at 1; zero or a negative id keeps the previous value.
      if (s.systemScreenShareUserId >= 1) o.systemScreenShareUserId = s.systemScreenShareUserId;
      break;
    case RtcParameterTypeSignalChannel:
      o.signalChannelMode = s.signalChannelMode;
      // The mode above is always taken, but the server's domain, port and crypto flag change only
      // together. Without a domain, a port given alone has no effect.
      if (!s.kcpServerDomain.empty()) {
        o.kcpServerDomain = s.kcpServerDomain;
        o.kcpServerPort = s.kcpServerPort;
        o.kcpEnableCrypto = s.kcpEnableCrypto;
      }
      break;
    case RtcParameterTypeVideoEncodeParams:
      // Taken over even when empty, unlike in applyEncodeParams, which then leaves the session
      // context alone.
      o.videoEncodeParams = s.videoEncodeParams;
      break;
    case RtcParameterTypeEnableBeauty:
      o.enableBeauty = s.enableBeauty;
      break;
    case RtcParameterTypeEnableAudioProcess:
      o.enableAudioProcess = s.enableAudioProcess;
      break;
    case RtcParameterTypeEnableVideoProcess:
      o.enableVideoProcess = s.enableVideoProcess;
      break;
    default:
      break;
  }
}

// Writes to the session context through its setters and takes no lock of its own.
void QueloRtcRoomApi::applyContextParameterType(const RtcParameterSettings& s, int64_t type) {
  auto& ctx = *settings_;
  switch (type) {
    case RtcParameterTypeHasAudio:
      ctx.setHasAudio(s.hasAudio);
      break;
    case RtcParameterTypeHasRemoteAudio:
      ctx.setHasRemoteAudio(s.hasRemoteAudio);
      break;
    case RtcParameterTypeHasVideo:
    // These three numbers also refresh the video flag, and nothing else in this switch.
    case 3:
    case 4:
    case 10:
      ctx.setHasVideo(s.hasVideo);
      break;
    case RtcParameterTypeHasRemoteVideo:
      ctx.setHasRemoteVideo(s.hasRemoteVideo);
      break;
    case RtcParameterTypeVideoFps:
      // Capture and encoding both carry a frame rate, so both are updated to keep them in step.
      // The resolution below is handled the same way, while the bitrate exists for encoding alone.
      ctx.updateVideoCaptureParams([&](RtcVideoBaseParams& p) { p.videoFps = s.videoFps; });
      ctx.updateVideoEncodeParams([&](RtcVideoEncodeParams& p) { p.videoFps = s.videoFps; });
      break;
    case RtcParameterTypeVideoResolution:
      ctx.updateVideoCaptureParams([&](RtcVideoBaseParams& p) {
        p.videoWidth = s.videoWidth;
        p.videoHeight = s.videoHeight;
      });
      ctx.updateVideoEncodeParams([&](RtcVideoEncodeParams& p) {
        p.videoWidth = s.videoWidth;
        p.videoHeight = s.videoHeight;
      });
      break;
    case RtcParameterTypeVideoBitrate:
      ctx.updateVideoEncodeParams(
          [&](RtcVideoEncodeParams& p) { p.videoBitrate = s.videoBitrate; });
      break;
    case RtcParameterTypeVideoCodecType:
      ctx.updateVideoEncodeParams([&](RtcVideoEncodeParams& p) {
        p.videoCodecType = field_trial::decimalOf(s.videoCodecType);
      });
      break;
    case RtcParameterTypeVideoCaptureParams:
      // A missing record is copied too: the session then has no capture parameters.
      if (s.videoCaptureParams) {
        ctx.setVideoCaptureParams(*s.videoCaptureParams);
      } else {
        ctx.clearVideoCaptureParams();
      }
      break;
    case RtcParameterTypeVideoEncodeParams:
      applyEncodeParams(s);
      break;
    case RtcParameterTypeIsAutoPublish:
      ctx.setIsAutoPublish(s.isAutoPublish);
      break;
    case RtcParameterTypeIsAutoSubscribe:
      ctx.setIsAutoSubscribe(s.isAutoSubscribe);
      break;
    case RtcParameterTypeAudioCodecType:
      ctx.setAudioCodecType(s.audioCodecType);
      break;
    case RtcParameterTypeVideoMinBitrate:
      ctx.setVideoMinBitrate(s.videoMinBitrate);
      break;
    case RtcParameterTypeVideoMaxBitrate:
      ctx.setVideoMaxBitrate(s.videoMaxBitrate);
      break;
    case RtcParameterTypeVideoBgPushMode:
      ctx.setVideoBgPushMode(s.videoBgPushMode);
      break;
    case RtcParameterTypeIsEnableVideoPullDemote:
      ctx.setIsVideoPullDemote(s.isEnableVideoPullDemote);
      break;
    case RtcParameterTypeLogQuality:
      // One parameter type covers two flags, so both are written whenever it is applied.
      ctx.setLogQualityMonitor(s.enableLogQualityMonitor);
      ctx.setLogWeakNetQualityReport(s.enableLogWeakNetQuality);
      break;
    case RtcParameterTypeIsOnlineMode:
      ctx.setIsOnlineMode(s.isOnlineMode);
      break;
    case RtcParameterTypeEnablePruneSignal:
      ctx.setEnablePruneSignal(s.enablePruneSignal);
      break;
    default:
      break;
  }
}

// Takes the encoding record apart by media target. A target missing from the map keeps its present
// settings, and without a map nothing changes.
void QueloRtcRoomApi::applyEncodeParams(const RtcParameterSettings& s) {
  if (!s.videoEncodeParams) return;
  const auto& perTarget = *s.videoEncodeParams;
  if (auto video = perTarget.find("video"); video != perTarget.end()) {
    settings_->setVideoEncodeParams(video->second);
  }
  if (auto screen = perTarget.find("video_screen"); screen != perTarget.end()) {
    // The context has no single screen-share record, so the values go to three separate setters.
    const RtcVideoEncodeParams& p = screen->second;
    settings_->setScreenShareVideoFps(p.videoFps);
    settings_->setScreenShareBitrate(p.videoBitrate);
    // The size is passed as text: width 1280 and height 720 become "1280x720".
    settings_->setScreenShareVideoResolution(std::to_string(p.videoWidth) + "x" +
                                             std::to_string(p.videoHeight));
  }
}

// Acts on the shared audio session, so the effect is not limited to this facade object.
void QueloRtcRoomApi::applyDeviceParameterType(const RtcParameterSettings& s, int64_t type) {
  auto& session = RTCAudioSession::sharedInstance();
  switch (type) {
    case RtcParameterTypeIsExportAudioRecord:
      // Only a true flag makes a call here and in the next two cases. A false one does not undo a
      // frame type chosen earlier.
      if (s.isExportAudioRecord) session.setAudioFrameType(RTCAudioFrameTypeRecord);
      break;
    case RtcParameterTypeIsExportAudioPlayout:
      if (s.isExportAudioPlayout) session.setAudioFrameType(RTCAudioFrameTypePlayout);
      break;
    case RtcParameterTypeIsExportAudioRecordPlayoutMix:
      if (s.isExportAudioRecordPlayoutMix) {
        session.setAudioFrameType(RTCAudioFrameTypeRecordPlayoutMix);
      }
      break;
    case RtcParameterTypeIsEnableExternalAudioDevice:
      // The session gets a weak pointer and so does not keep the facade alive. Turning the flag
      // off passes an empty one, which takes the place of the earlier delegate.
      session.setExternalAudioDelegate(
          s.isEnableExternalAudioDevice
              ? std::weak_ptr<RTCAudioSessionExternalAudioDeleagte>(weak_from_this())
              : std::weak_ptr<RTCAudioSessionExternalAudioDeleagte>());
      break;
    // The extensions are built whatever the flag says; the flag decides whether they are used.
    case RtcParameterTypeEnableBeauty:
      extFactory()->buildInstanceForExtType(kQueloRtcBeautyManager);
      break;
    case RtcParameterTypeEnableVideoProcess:
      extFactory()->buildInstanceForExtType(kQueloRtcVideoProcessManager);
      break;
    case RtcParameterTypeEnableAudioProcess:
      // The extension is built before the delegate is registered, so it already exists when the
      // session learns whom to call.
      extFactory()->buildInstanceForExtType(kQueloRtcAudioProcessManager);
      session.setExternalAudioProcessDelegate(
          s.enableAudioProcess
              ? std::weak_ptr<RTCAudioSessionExternalAudioProcessDeleagte>(weak_from_this())
              : std::weak_ptr<RTCAudioSessionExternalAudioProcessDeleagte>());
      break;
    default:
      break;
  }
}

// Sets sample rate, bitrate and channels from the profile table. The stored record receives only
// the profile and scenario numbers, so applying its own audio parameters later overrides the
// values chosen here. Returns 0 for unknown profiles as well.
int32_t QueloRtcRoomApi::setAudioProfile(int64_t profile, int64_t scenrio) {
  std::lock_guard lock(stateMutex_);
  if (rtcParamSettings_) {
    rtcParamSettings_->audioProfileType = profile;
    rtcParamSettings_->audioScenario = scenrio;
  }
  // Scenarios 2 and 3 turn stereo playout on, whatever the profile; other scenarios leave the flag
  // untouched and do not turn it off.
  if (scenrio == 2 || scenrio == 3) options_.enablePlayStereo = true;
  // The test for negatives comes before the cast, which would turn -1 into a huge index. Profile 2
  // sets 16000, 32 and 0; profile 7 is past the table and leaves these three options unchanged.
  if (profile >= 0 && profile < static_cast<int64_t>(kAudioProfiles.size())) {
    const auto& entry = kAudioProfiles[static_cast<size_t>(profile)];
    options_.audioSampleRate = entry.sampleRate;
    options_.audioBitrate = entry.bitrate;
    options_.audioChannelTransport = entry.channelTransport;
  }
  return 0;
}
