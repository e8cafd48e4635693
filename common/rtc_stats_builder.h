#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/rtc_render_step.h"
#include "platform/webrtc/rtc_legacy_stats_report.h"

// Per-key state of a bitrate tracker.
struct StructBitrate {
  double _prevTime = 0;  // monotonic seconds of the last accepted sample; 0 means none
  int64_t _prevByteCount = 0;
  double _bitrateCur = 0;  // bits per second between the last two accepted samples
};

// Bitrates from successive byte counters, one entry per report id.
class RTCBitrateTracker {
 public:
  void updateBitrateWithCurrentByteCount(const std::string& key, int64_t count);
  // Sums the current bitrate of every key, keeps the sum in bitrate() and returns its text.
  std::string bitrateString();
  double bitrate() const { return bitrate_; }
  const std::map<std::string, StructBitrate>& mutableDicts() const { return mutableDicts_; }
  void setMutableDicts(std::map<std::string, StructBitrate> dicts) {
    mutableDicts_ = std::move(dicts);
  }

  // "%.2fMbps", "%.0fKbps" or "%.0fbps".
  static std::string bitrateStringForBitrate(double bitrate);
  // The inverse of bitrateStringForBitrate(); absent for an absent text.
  static std::optional<double> bitrateStringToInt(const std::optional<std::string>& text);

 private:
  double bitrate_ = 0;
  std::map<std::string, StructBitrate> mutableDicts_;
};

using StatsText = std::optional<std::string>;

// The values of one received video stream as the engine reports them (bitrate as a text).
struct RTCStatsRecvVideo {
  StatsText pVideoDecodeMs, pVideoDecodedFps, pVideoOutputFps, pVideoRecvBitrate, pVideoRecvFps,
      pVideoRecvHeight, pVideoRecvWidth, pVideoRecvPacket, pVideoRecvPacketLost,
      pVideoRecvEndToEndDelay, pVideoRecvFrameAssembleDelay, pVideoRecvFrameRenderDelay,
      pVideoRecvFrameInterDelay, pVideoRecvFrameInterRelDelay, pVideoRecvFrameFrozenPercent;
  StatsText pWatchSource, pWatchFfPlay, pWatchJoinCost, pWatchCpuPercent, pWatchMemPercent,
      pWatchEncodeCost, pWatchEtoS1Rtt, pWatchS1toS2Rtt, pWatchS2toERtt;
  StatsText pPhoneEncodeCost, pPhoneEtoS1Rtt, pPhoneS1toS2Rtt, pPhoneS2toERtt;
};

// What a builder has learnt about one peer connection.
struct RTCStatsInfo {
  StatsText pConnRecvBitrate, pConnRtt, pConnSendBitrate;
  StatsText pLocalCandType, pRemoteCandType, pTransportType, pLocalAddress;
  StatsText pActualEncBitrate, pAvailableRecvBw, pAvailableSendBw, pTargetEncBitrate;
  StatsText pVideoEncodeMs, pVideoInputFps, pVideoInputHeight, pVideoInputWidth;
  StatsText pVideoSendCodec, pVideoSendBitrate, pVideoSendFps, pVideoSendHeight, pVideoSendWidth;
  StatsText pVideoSendPacketsLost, pVideoSendPacket;
  // Received video streams by SSRC; entries are never removed.
  std::map<std::string, std::shared_ptr<RTCStatsRecvVideo>> statsRecvVideoDic;
  int32_t iVideoQPSum = 0, iFramesEncoded = 0, iOldVideoQPSum = 0, iOldFramesEncoded = 0;
  StatsText pAudioSendBitrate, pAudioSendCodec;
  int32_t audioJitterMs = 0;
  StatsText pAudioCurrentDelay, pAudioExpandRate, pAudioRecvBitrate, pAudioRecvCodec;
};

// The network quality of one user.
struct RtcNetworkStats {
  int64_t nsUserId = 0;
  uint64_t txQuality = 0;
  uint64_t rxQuality = 0;
};

using LegacyStatsArray = std::vector<RTCLegacyStatsReport>;

// Turns the engine's legacy report arrays into RTCStatsInfo, keeping rates and deltas between
// polls. Used by one thread at a time.
class RTCStatsBuilder {
 public:
  RTCStatsBuilder();

  static std::shared_ptr<RTCStatsBuilder> builderWithArray(const LegacyStatsArray& reports);

  void parseStatsArray(const LegacyStatsArray& reports);
  void parseStatsReport(const RTCLegacyStatsReport& report, bool isPublisher);
  // The multi-line debugging text; refreshes statsInfo().
  std::string statsString();
  std::shared_ptr<RTCStatsInfo> statsInfo();
  int32_t getSendPacketsLostRate() const;

  // Reports the network-down level of every received video stream in `reports`; the builder's
  // own state is not touched.
  void parseNetworkDownState(const LegacyStatsArray& reports,
                             const std::function<void(const std::string&, int32_t)>& handler);

  void setRenderStepTs(int32_t step, int32_t result, uint64_t time);
  void setNetworkDemoteState(std::optional<std::string> state);
  void startRecvStats();
  void resetRecvStats();

  // Where the text's CPU line comes from; defaults to the process's own usage.
  void setCpuUsageSource(std::function<long()> source) { cpuUsage_ = std::move(source); }

 private:
  void parseVideoSend(const RTCLegacyStatsReport& report);
  void parseAudioSend(const RTCLegacyStatsReport& report);
  void parseVideoRecv(const RTCLegacyStatsReport& report);
  void parseAudioRecv(const RTCLegacyStatsReport& report);
  void parseBandwidth(const RTCLegacyStatsReport& report, bool isPublisher);
  void parseConnection(const RTCLegacyStatsReport& report);
  void refreshStatsInfo();

  StatsText _connRecvBitrate, _connRtt, _connSendBitrate, _googLocalAddress, _localCandType,
      _remoteCandType, _transportType;
  StatsText _actualEncBitrate, _availableRecvBw, _availableSendBw, _targetEncBitrate;
  StatsText _sendLostRatio;
  StatsText _videoEncodeMs, _videoInputFps, _videoInputHeight, _videoInputWidth, _videoSendCodec,
      _videoSendBitrate, _videoSendFps, _videoSendHeight, _videoSendWidth, _videoSendPacketsLost,
      _videoPacketSend;
  int32_t _videoQPSum = 0, _framesEncoded = 0, _oldVideoQPSum = 0, _oldFramesEncoded = 0;
  std::map<std::string, std::shared_ptr<RTCStatsRecvVideo>> _statsRecvVideoDic;
  StatsText _audioSendBitrate, _audioSendCodec;
  int32_t _audioJitterMs = 0;
  StatsText _audioCurrentDelay, _audioExpandRate, _audioRecvBitrate, _audioRecvCodec;
  RTCBitrateTracker _audioRecvBitrateTracker, _audioSendBitrateTracker, _connRecvBitrateTracker,
      _connSendBitrateTracker, _videoSendBitrateTracker;
  std::map<std::string, RTCBitrateTracker> _videoRecvBitrateTrackerDic;
  float _recvVideoFrozenRate = 0;
  int64_t _recvVideoRenderMs = 0;
  int32_t _recvVideoPacketsLostRate = 0;
  int32_t _videoRenderFps = 0, _videoDecodeFps = 0, _videoNetworkFps = 0;
  bool _isStartRecvStats = false;
  uint64_t _tsEnterBegin = 0;
  std::array<int32_t, RtcRenderStepRender + 1> _deltaResult{};
  std::array<uint64_t, RtcRenderStepRender + 1> _deltaStateMs{};
  StatsText _networkDemoteState;
  std::shared_ptr<RTCStatsInfo> _statsInfo;
  std::function<long()> cpuUsage_;
};

namespace platform {

// Leading-number readings of a report's value text: optional blanks, a sign, digits; 0 when the
// text does not begin with a number; out-of-range values saturate.
int32_t statsInt32(const std::optional<std::string>& text);
int64_t statsInt64(const std::optional<std::string>& text);
double statsDouble(const std::optional<std::string>& text);

// The process's CPU usage in percent (100 for one fully used core), rounded; -1 when it cannot
// be read.
long appUsedCPURatio();

}  // namespace platform
