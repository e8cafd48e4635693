/*
 * Turns legacy WebRTC stats reports into stored fields, a shared snapshot and a printable text. An
 * array is first searched for a sent stream, then each report goes by type and id to a parser that
 * stores its values, with byte counts passing through bitrate trackers. Fields persist between
 * arrays, so a builder should be reused: rates need two samples, and a value missing from a later
 * report keeps its earlier text. The video parsers and statsString copy the fields into the
 * snapshot, while audio, bandwidth and connection values wait for the next such copy.
 */
#include "common/rtc_stats_builder.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "common/rtc_app_cpu_usage.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"

namespace platform {
namespace {

// Sign and digits at the start of `text` (after blanks), as a saturated 64-bit value.
int64_t leadingInteger(const std::string& text, int64_t low, int64_t high) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  // Steps over the sign while noting whether it is a minus. A lone sign leaves no digits and gives
  // 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (!negative) {
      // Tests before multiplying, so the arithmetic itself cannot overflow. With a high limit of
      // 2147483647 and 214748364 read so far, a next digit 7 passes and gives the limit exactly,
      // while 8 makes the bound 214748363 and returns the limit at once.
      if (value > (high - digit) / 10) return high;
      value = value * 10 + digit;
    } else {
      // Negative numbers are built downwards, because the lowest value has no positive counterpart
      // of the same width. For -2147483648 the last digit 8 still passes; a 9 would return the low
      // limit.
      if (value < (low + digit) / 10) return low;
      value = value * 10 - digit;
    }
  }
  return value;
}

}  // namespace

int32_t statsInt32(const std::optional<std::string>& text) {
  if (!text) return 0;
  // The cast loses nothing, since the limits passed in are those of the 32-bit type. A fraction is
  // cut off: "29.9" reads as 29.
  return static_cast<int32_t>(leadingInteger(*text, std::numeric_limits<int32_t>::min(),
                                             std::numeric_limits<int32_t>::max()));
}

int64_t statsInt64(const std::optional<std::string>& text) {
  if (!text) return 0;
  return leadingInteger(*text, std::numeric_limits<int64_t>::min(),
                        std::numeric_limits<int64_t>::max());
}

double statsDouble(const std::optional<std::string>& text) {
  if (!text) return 0;
  // Only a plain decimal number counts; "inf", "nan" and hexadecimal forms read as 0.
  size_t i = 0;
  const std::string& s = *text;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  size_t j = i;
  if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
  if (j >= s.size() || !(std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) return 0;
  // A hexadecimal number starts with a digit and so passes the test above, yet strtod would read
  // "0x10" as 16.
  if (s.compare(j, 2, "0x") == 0 || s.compare(j, 2, "0X") == 0) return 0;
  // Parsing starts at the sign, not behind it, so that a minus is kept. Text after the number is
  // ignored.
  const double value = std::strtod(s.c_str() + i, nullptr);
  // A number too large for a double comes back from strtod as infinity and is read as 0.
  return std::isfinite(value) ? value : 0;
}

// A sampler of its own, apart from the reports' (see RtcLogInfoReporter::appUsedCPURatio).
long appUsedCPURatio() {
  // The static sampler is created at the first call and shared by the builders that use this
  // function as their CPU source.
  static RTCAppCpuUsage statistics;
  return statistics.percent();
}

}  // namespace platform

namespace {

const char* text(const StatsText& value) { return value ? value->c_str() : "(null)"; }

bool contains(const std::string& haystack, const char* needle) {
  return haystack.find(needle) != std::string::npos;
}

bool hasValue(const RTCLegacyStatsReport& report, const char* name) {
  return report.values().count(name) != 0;
}

// The received-video record fields by the legacy value they hold.
using RecvField = StatsText RTCStatsRecvVideo::*;
// The table is built once, at first use. Pointers to members let parseVideoRecv store a value
// after a single lookup, so another value that is kept as plain text needs just one more row.
const std::map<std::string, RecvField>& recvVideoFields() {
  static const std::map<std::string, RecvField> fields = {
      {"googDecodeMs", &RTCStatsRecvVideo::pVideoDecodeMs},
      {"googFrameRateDecoded", &RTCStatsRecvVideo::pVideoDecodedFps},
      {"googFrameRateOutput", &RTCStatsRecvVideo::pVideoOutputFps},
      {"googFrameRateReceived", &RTCStatsRecvVideo::pVideoRecvFps},
      {"googFrameHeightReceived", &RTCStatsRecvVideo::pVideoRecvHeight},
      {"googFrameWidthReceived", &RTCStatsRecvVideo::pVideoRecvWidth},
      {"packetsReceived", &RTCStatsRecvVideo::pVideoRecvPacket},
      {"packetsLost", &RTCStatsRecvVideo::pVideoRecvPacketLost},
      {"googEndToEndTime", &RTCStatsRecvVideo::pVideoRecvEndToEndDelay},
      {"googVideoFrameAssembleDelay", &RTCStatsRecvVideo::pVideoRecvFrameAssembleDelay},
      {"googVideoFrameRenderDelay", &RTCStatsRecvVideo::pVideoRecvFrameRenderDelay},
      {"googVideoFrameInterDelay", &RTCStatsRecvVideo::pVideoRecvFrameInterDelay},
      {"googVideoFrameInterRelDelay", &RTCStatsRecvVideo::pVideoRecvFrameInterRelDelay},
      {"googVideoFrameFrozenPercent", &RTCStatsRecvVideo::pVideoRecvFrameFrozenPercent},
      {"watchSource", &RTCStatsRecvVideo::pWatchSource},
      {"watchFfPlay", &RTCStatsRecvVideo::pWatchFfPlay},
      {"watchJoinCost", &RTCStatsRecvVideo::pWatchJoinCost},
      {"watchCpuPercent", &RTCStatsRecvVideo::pWatchCpuPercent},
      {"watchMemPercent", &RTCStatsRecvVideo::pWatchMemPercent},
      {"watchEncodeCost", &RTCStatsRecvVideo::pWatchEncodeCost},
      {"watchEtoS1Rtt", &RTCStatsRecvVideo::pWatchEtoS1Rtt},
      {"watchS1toS2Rtt", &RTCStatsRecvVideo::pWatchS1toS2Rtt},
      {"watchS2toERtt", &RTCStatsRecvVideo::pWatchS2toERtt},
      {"phoneEncodeCost", &RTCStatsRecvVideo::pPhoneEncodeCost},
      {"phoneEtoS1Rtt", &RTCStatsRecvVideo::pPhoneEtoS1Rtt},
      {"phoneS1toS2Rtt", &RTCStatsRecvVideo::pPhoneS1toS2Rtt},
      {"phoneS2toERtt", &RTCStatsRecvVideo::pPhoneS2toERtt},
  };
  return fields;
}

// Records the byte count under `key` but returns the rate summed over every key of the tracker.
// Several streams that share a tracker therefore yield one total.
std::string track(RTCBitrateTracker& tracker, const std::string& key, const std::string& value) {
  tracker.updateBitrateWithCurrentByteCount(key, platform::statsInt64(value));
  return tracker.bitrateString();
}

}  // namespace

// ---- RTCBitrateTracker ----

void RTCBitrateTracker::updateBitrateWithCurrentByteCount(const std::string& key, int64_t count) {
  const double now = platform::Clock::current()->monotonicSeconds();
  auto it = mutableDicts_.find(key);
  // The first sample only sets the baseline, with a rate of 0.
  if (it == mutableDicts_.end()) {
    mutableDicts_[key] = StructBitrate{now, count, 0};
    return;
  }
  StructBitrate& entry = it->second;
  // A count that has not grown leaves the entry untouched, including its time. The last rate
  // stays, and the next growth is spread over the whole period since the last accepted sample.
  if (entry._prevTime == 0 || count <= entry._prevByteCount) return;
  const double elapsed = now - entry._prevTime;
  if (elapsed <= 0) return;  // two samples at one instant carry no rate
  // Bytes become bits, divided by seconds: growth from 1000 to 251000 bytes in 2 seconds is
  // 2000000 / 2, or 1000000 bits per second.
  entry._bitrateCur = static_cast<double>((count - entry._prevByteCount) * 8) / elapsed;
  entry._prevByteCount = count;
  entry._prevTime = now;
}

std::string RTCBitrateTracker::bitrateString() {
  double sum = 0;
  // Each key adds its latest rate, even if it got no sample this time.
  for (const auto& [key, entry] : mutableDicts_) sum += entry._bitrateCur;
  bitrate_ = sum;
  return bitrateStringForBitrate(sum);
}

std::string RTCBitrateTracker::bitrateStringForBitrate(double bitrate) {
  // The limits are exclusive: 1000000 prints as "1000Kbps" and 1000 as "1000bps", while 2500000
  // prints as "2.50Mbps".
  if (bitrate > 1000000) return platform::log::format("%.2fMbps", bitrate * 0.000001);
  if (bitrate > 1000) return platform::log::format("%.0fKbps", bitrate * 0.001);
  return platform::log::format("%.0fbps", bitrate);
}

std::optional<double> RTCBitrateTracker::bitrateStringToInt(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Reverses bitrateStringForBitrate at the precision that was printed, so "2.50Mbps" gives
  // 2500000 and "800Kbps" gives 800000. The longer units must be tried first, because both also
  // contain "bps".
  if (auto at = text->find("Mbps"); at != std::string::npos) {
    return static_cast<double>(static_cast<float>(platform::statsDouble(text->substr(0, at)))) *
           1000000;
  }
  if (auto at = text->find("Kbps"); at != std::string::npos) {
    return static_cast<double>(platform::statsInt32(text->substr(0, at))) * 1000;
  }
  // Without a unit, find returns npos and substr takes the whole text, so a bare "640" gives 640.
  return static_cast<double>(platform::statsInt32(text->substr(0, text->find("bps"))));
}

// ---- RTCStatsBuilder ----

RTCStatsBuilder::RTCStatsBuilder()
    : _tsEnterBegin(static_cast<uint64_t>(platform::Clock::current()->wallMillis())),
      cpuUsage_(platform::appUsedCPURatio) {
  // A result of -1 marks a render step that has not been reported; statsString leaves such steps
  // out.
  _deltaResult.fill(-1);
  _deltaStateMs.fill(0);
}

std::shared_ptr<RTCStatsBuilder> RTCStatsBuilder::builderWithArray(
    const LegacyStatsArray& reports) {
  // A new builder has no earlier byte counts, so a single array normally gives rates of "0bps". To
  // get real rates, keep the builder and pass later arrays to parseStatsArray.
  auto builder = std::make_shared<RTCStatsBuilder>();
  builder->parseStatsArray(reports);
  return builder;
}

void RTCStatsBuilder::parseStatsArray(const LegacyStatsArray& reports) {
  // This needs a pass of its own because a bandwidth report may stand before the sent stream in
  // the array, and parseBandwidth must already know whether this side sends.
  bool isPublisher = false;
  for (const auto& report : reports) {
    if (report.type() == "ssrc" && contains(report.reportId(), "ssrc") &&
        contains(report.reportId(), "send")) {
      isPublisher = true;
      break;
    }
  }
  for (const auto& report : reports) {
    parseStatsReport(report, isPublisher);
  }
}

void RTCStatsBuilder::parseStatsReport(const RTCLegacyStatsReport& report, bool isPublisher) {
  const std::string& id = report.reportId();
  if (report.type() == "ssrc" && contains(id, "ssrc")) {
    if (contains(id, "send")) {
      // The id tells only the direction; the kind of media is told by the presence of a typical
      // value. A report with neither value is skipped.
      if (hasValue(report, "googFrameRateSent")) {
        parseVideoSend(report);
      } else if (hasValue(report, "audioInputLevel")) {
        parseAudioSend(report);
      }
    }
    if (contains(id, "recv")) {
      if (hasValue(report, "googFrameWidthReceived")) {
        parseVideoRecv(report);
      } else if (hasValue(report, "audioOutputLevel")) {
        parseAudioRecv(report);
      }
    }
    return;
  }
  if (report.type() == "VideoBwe") {
    parseBandwidth(report, isPublisher);
    return;
  }
  if (report.type() == "googCandidatePair") {
    // Only the candidate pair in use is parsed. Otherwise idle pairs would overwrite its
    // round-trip time, addresses and candidate types.
    auto active = report.values().find("googActiveConnection");
    if (active != report.values().end() && active->second == "true") parseConnection(report);
  }
}

void RTCStatsBuilder::parseVideoSend(const RTCLegacyStatsReport& report) {
  for (const auto& [name, value] : report.values()) {
    if (name == "googCodecName") {
      _videoSendCodec = value;
    } else if (name == "googFrameHeightInput") {
      _videoInputHeight = value;
    } else if (name == "googFrameWidthInput") {
      _videoInputWidth = value;
    } else if (name == "googFrameRateInput") {
      _videoInputFps = value;
    } else if (name == "googFrameHeightSent") {
      _videoSendHeight = value;
    } else if (name == "googFrameWidthSent") {
      _videoSendWidth = value;
    } else if (name == "googFrameRateSent") {
      _videoSendFps = value;
    } else if (name == "googAvgEncodeMs") {
      _videoEncodeMs = value;
    } else if (name == "packetsSent") {
      _videoPacketSend = value;
    } else if (name == "packetsLost") {
      _videoSendPacketsLost = value;
    } else if (name == "bytesSent") {
      // All sent video streams share this tracker, so the text is their combined rate.
      _videoSendBitrate = track(_videoSendBitrateTracker, report.reportId(), value);
    } else if (name == "qpSum") {
      // The total is moved aside before the new one replaces it. Together with the same pair for
      // framesEncoded, this lets statsString average over the latest interval instead of the whole
      // call.
      _oldVideoQPSum = _videoQPSum;
      _videoQPSum = platform::statsInt32(value);
    } else if (name == "framesEncoded") {
      _oldFramesEncoded = _framesEncoded;
      _framesEncoded = platform::statsInt32(value);
    }
  }
  refreshStatsInfo();
}

void RTCStatsBuilder::parseAudioSend(const RTCLegacyStatsReport& report) {
  for (const auto& [name, value] : report.values()) {
    if (name == "googCodecName") {
      _audioSendCodec = value;
    } else if (name == "bytesSent") {
      _audioSendBitrate = track(_audioSendBitrateTracker, report.reportId(), value);
    } else if (name == "googJitterReceived") {
      _audioJitterMs = platform::statsInt32(value);
    }
  }
}

void RTCStatsBuilder::parseAudioRecv(const RTCLegacyStatsReport& report) {
  for (const auto& [name, value] : report.values()) {
    if (name == "googCodecName") {
      _audioRecvCodec = value;
    } else if (name == "bytesReceived") {
      _audioRecvBitrate = track(_audioRecvBitrateTracker, report.reportId(), value);
    } else if (name == "googSpeechExpandRate") {
      _audioExpandRate = value;
    } else if (name == "googCurrentDelayMs") {
      _audioCurrentDelay = value;
    }
  }
}

void RTCStatsBuilder::parseVideoRecv(const RTCLegacyStatsReport& report) {
  auto ssrc = report.values().find("ssrc");
  // Records and trackers are keyed by this value, so a report without it cannot be assigned to a
  // stream and changes nothing.
  if (ssrc == report.values().end()) return;
  const std::string& key = ssrc->second;
  auto& record = _statsRecvVideoDic[key];
  // The record is made once for each stream and then updated in place, which keeps values that a
  // later report leaves out.
  if (!record) record = std::make_shared<RTCStatsRecvVideo>();
  // Unlike the sending side, every received stream has its own tracker, so the bitrate in its
  // record is not mixed with that of other streams.
  RTCBitrateTracker& tracker = _videoRecvBitrateTrackerDic[key];
  const auto& fields = recvVideoFields();
  for (const auto& [name, value] : report.values()) {
    if (name == "bytesReceived") {
      record->pVideoRecvBitrate = track(tracker, report.reportId(), value);
    } else if (auto field = fields.find(name); field != fields.end()) {
      (*record).*(field->second) = value;
    }
  }
  // The record keeps values by stream, but the fields set from here on exist only once. With
  // several received streams they show the one parsed last.
  _recvVideoFrozenRate =
      static_cast<float>(platform::statsInt64(record->pVideoRecvFrameFrozenPercent)) / 100.0f;
  _recvVideoRenderMs = platform::statsInt64(record->pVideoRecvFrameRenderDelay);
  // Frame rates are taken over only after startRecvStats. A 0 or missing rate does not replace an
  // earlier positive one.
  if (_isStartRecvStats) {
    if (int32_t v = platform::statsInt32(record->pVideoOutputFps); v > 0) _videoRenderFps = v;
    if (int32_t v = platform::statsInt32(record->pVideoDecodedFps); v > 0) _videoDecodeFps = v;
    if (int32_t v = platform::statsInt32(record->pVideoRecvFps); v > 0) _videoNetworkFps = v;
  }
  const int32_t packets = platform::statsInt32(record->pVideoRecvPacket);
  // Besides preventing a division by zero, this keeps the earlier rate until a packet count is
  // present.
  if (packets != 0) {
    // Wider arithmetic so that a huge loss count cannot overflow; the ratio itself fits.
    const int64_t rate =
        static_cast<int64_t>(platform::statsInt32(record->pVideoRecvPacketLost)) * 1000 / packets;
    _recvVideoPacketsLostRate = static_cast<int32_t>(std::clamp<int64_t>(
        rate, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  }
  refreshStatsInfo();
}

void RTCStatsBuilder::parseBandwidth(const RTCLegacyStatsReport& report, bool isPublisher) {
  // An estimate must exceed this value to be stored. Text that statsDouble reads as 0 therefore
  // leaves the previous string in place.
  const double threshold = static_cast<double>(0.01f);
  for (const auto& [name, value] : report.values()) {
    const double number = platform::statsDouble(value);
    if (name == "googAvailableSendBandwidth") {
      // Sending figures also require a sent stream in the same array; the receiving estimate below
      // has no such condition.
      if (number > threshold && isPublisher) {
        _availableSendBw = RTCBitrateTracker::bitrateStringForBitrate(number);
      }
    } else if (name == "googAvailableReceiveBandwidth") {
      if (number > threshold) {
        _availableRecvBw = RTCBitrateTracker::bitrateStringForBitrate(number);
      }
    } else if (name == "googActualEncBitrate") {
      if (number > threshold && isPublisher) {
        _actualEncBitrate = RTCBitrateTracker::bitrateStringForBitrate(number);
      }
    } else if (name == "googTargetEncBitrate") {
      if (number > threshold && isPublisher) {
        _targetEncBitrate = RTCBitrateTracker::bitrateStringForBitrate(number);
      }
    } else if (name == "googSendLostRatio") {
      _sendLostRatio = value;
    }
  }
}

void RTCStatsBuilder::parseConnection(const RTCLegacyStatsReport& report) {
  for (const auto& [name, value] : report.values()) {
    if (name == "googRtt") {
      _connRtt = value;
    } else if (name == "googLocalCandidateType") {
      _localCandType = value;
    } else if (name == "googRemoteCandidateType") {
      _remoteCandType = value;
    } else if (name == "googTransportType") {
      _transportType = value;
    } else if (name == "googLocalAddress") {
      _googLocalAddress = value;
    } else if (name == "bytesReceived") {
      // Received and sent bytes need separate trackers because both use the report id as key; in
      // one tracker the two counters would overwrite each other.
      _connRecvBitrate = track(_connRecvBitrateTracker, report.reportId(), value);
    } else if (name == "bytesSent") {
      _connSendBitrate = track(_connSendBitrateTracker, report.reportId(), value);
    }
  }
}

void RTCStatsBuilder::refreshStatsInfo() {
  // The object is created once and rewritten at each refresh, so a pointer obtained from statsInfo
  // shows later values too. A caller that needs a fixed state must copy it, including the
  // received-video records, which are held by pointer.
  if (!_statsInfo) _statsInfo = std::make_shared<RTCStatsInfo>();
  RTCStatsInfo& info = *_statsInfo;
  info.pConnRecvBitrate = _connRecvBitrate;
  info.pConnRtt = _connRtt;
  info.pConnSendBitrate = _connSendBitrate;
  info.pLocalCandType = _localCandType;
  info.pRemoteCandType = _remoteCandType;
  info.pTransportType = _transportType;
  info.pLocalAddress = _googLocalAddress;
  info.pActualEncBitrate = _actualEncBitrate;
  info.pAvailableRecvBw = _availableRecvBw;
  info.pAvailableSendBw = _availableSendBw;
  info.pTargetEncBitrate = _targetEncBitrate;
  info.pVideoEncodeMs = _videoEncodeMs;
  info.pVideoInputFps = _videoInputFps;
  info.pVideoInputHeight = _videoInputHeight;
  info.pVideoInputWidth = _videoInputWidth;
  info.pVideoSendCodec = _videoSendCodec;
  info.pVideoSendBitrate = _videoSendBitrate;
  info.pVideoSendFps = _videoSendFps;
  info.pVideoSendHeight = _videoSendHeight;
  info.pVideoSendWidth = _videoSendWidth;
  info.pVideoSendPacketsLost = _videoSendPacketsLost;
  info.pVideoSendPacket = _videoPacketSend;
  info.iVideoQPSum = _videoQPSum;
  info.iFramesEncoded = _framesEncoded;
  info.iOldVideoQPSum = _oldVideoQPSum;
  info.iOldFramesEncoded = _oldFramesEncoded;
  info.pAudioSendBitrate = _audioSendBitrate;
  info.pAudioSendCodec = _audioSendCodec;
  info.audioJitterMs = _audioJitterMs;
  info.pAudioCurrentDelay = _audioCurrentDelay;
  info.pAudioExpandRate = _audioExpandRate;
  info.pAudioRecvBitrate = _audioRecvBitrate;
  info.pAudioRecvCodec = _audioRecvCodec;
  // Records are copied into objects owned by the snapshot, so later parsing does not show through
  // before the next refresh. New streams add entries, and none are removed here.
  for (const auto& [key, record] : _statsRecvVideoDic) {
    auto& entry = info.statsRecvVideoDic[key];
    if (!entry) entry = std::make_shared<RTCStatsRecvVideo>();
    *entry = *record;
  }
}

// The pointer is null until the first refresh, which comes from a parsed video report or from
// statsString.
std::shared_ptr<RTCStatsInfo> RTCStatsBuilder::statsInfo() { return _statsInfo; }

int32_t RTCStatsBuilder::getSendPacketsLostRate() const {
  // Integer division drops the remainder, so "37" gives 3. An absent ratio gives 0.
  return platform::statsInt32(_sendLostRatio) / 10;
}

std::string RTCStatsBuilder::statsString() {
  using platform::log::format;
  std::string out;
  // Shows -1 when no CPU source is set.
  out += format("CPU: %ld%%\n", cpuUsage_ ? cpuUsage_() : -1L);
  const uint64_t now = static_cast<uint64_t>(platform::Clock::current()->wallMillis());
  // The wall clock can be set back, and the unsigned difference would then wrap to a huge number,
  // so the time is held at 0. An elapsed 125000 ms prints as 2:5, without zero padding.
  const uint64_t elapsed = now >= _tsEnterBegin ? now - _tsEnterBegin : 0;
  out += format(
      "接收:(%llu:%llu), frozen(%.1f%%), lost:(%.1f%%), rdelay:%dms, nfps:%d, dfps:%d, rfps:%d\n",
      static_cast<unsigned long long>(elapsed / 60000),
      static_cast<unsigned long long>(elapsed / 1000 % 60),
      static_cast<double>(_recvVideoFrozenRate), static_cast<double>(_recvVideoPacketsLostRate),
      static_cast<int>(_recvVideoRenderMs), _videoNetworkFps, _videoDecodeFps, _videoRenderFps);
  out += format("延时: %sms | %s->%s/%s | (s)%s | (r)%s\n", text(_connRtt), text(_localCandType),
                text(_remoteCandType), text(_transportType), text(_connSendBitrate),
                text(_connRecvBitrate));
  const int32_t frames = _framesEncoded - _oldFramesEncoded;
  // Thirty more frames with a QP sum grown by 900 average 30. With no new frames the average is 0,
  // which avoids dividing by zero.
  const int32_t avgQp = frames == 0 ? 0 : (_videoQPSum - _oldVideoQPSum) / frames;
  out += format(
      "视频采集：%sx%s@%sfps (sent) %sx%s@%sfps\n视频编码：%s/%s \n视频发送:%s/%s | %sms | "
      "%s\nAvgQP (past %d encoded frames) = %d\n",
      text(_videoInputWidth), text(_videoInputHeight), text(_videoInputFps), text(_videoSendWidth),
      text(_videoSendHeight), text(_videoSendFps), text(_actualEncBitrate), text(_targetEncBitrate),
      text(_videoSendBitrate), text(_availableSendBw), text(_videoEncodeMs), text(_videoSendCodec),
      frames / 2, avgQp);
  // The line is left out until the opened or the render step has a nonzero time.
  if (_deltaStateMs[RtcRenderStepRender] != 0 || _deltaStateMs[RtcRenderStepOpened] != 0) {
    for (size_t step = RtcRenderStepOpened; step <= RtcRenderStepRender; ++step) {
      if (_deltaResult[step] == -1) continue;
      out += format("%s:", rtcRenderStepName(static_cast<int64_t>(step)));
      // Only a result of 0 prints its time. Any other reported result shows the step's name alone.
      if (_deltaResult[step] == 0) {
        out += format("%lldms ", static_cast<long long>(_deltaStateMs[step]));
      }
    }
    out += "\n";
  }
  if (_networkDemoteState) out += *_networkDemoteState + "\n";
  out += format("音频输出: %s | %s\n", text(_audioSendBitrate), text(_audioSendCodec));
  out += format("音频接收: %s | %s | %sms | (expandrate)%s", text(_audioRecvBitrate),
                text(_audioRecvCodec), text(_audioCurrentDelay), text(_audioExpandRate));
  // Brings the snapshot level with the text just built, even when no video report has caused a
  // refresh.
  refreshStatsInfo();
  return out;
}

void RTCStatsBuilder::parseNetworkDownState(
    const LegacyStatsArray& reports,
    const std::function<void(const std::string&, int32_t)>& handler) {
  // Works from its arguments alone and leaves the builder's fields as they are, so it does not
  // matter whether the array has been parsed before.
  for (const auto& report : reports) {
    if (report.type() != "ssrc" || !contains(report.reportId(), "ssrc") ||
        !contains(report.reportId(), "recv")) {
      continue;
    }
    // Set anew for every report, so a stream without a level is passed on as 0 instead of
    // inheriting the level of the one before.
    int32_t level = 0;
    std::string ssrc;
    std::optional<std::string> mediaType;
    for (const auto& [name, value] : report.values()) {
      if (name == "networkDownLevel") {
        level = platform::statsInt32(value);
      } else if (name == "ssrc") {
        ssrc = value;
      } else if (name == "mediaType") {
        mediaType = value;
      }
    }
    // The decision waits until all values are read, because the media type may come after the
    // others. Audio streams and reports without a media type are passed over.
    if (mediaType == "video" && handler) handler(ssrc, level);
  }
}

void RTCStatsBuilder::setRenderStepTs(int32_t step, int32_t result, uint64_t time) {
  // The step serves as an array index below, so values outside the known range are dropped here.
  if (step < RtcRenderStepOpened || step > RtcRenderStepRender) return;
  _deltaResult[static_cast<size_t>(step)] = result;
  _deltaStateMs[static_cast<size_t>(step)] = time;
}

void RTCStatsBuilder::setNetworkDemoteState(std::optional<std::string> state) {
  // An absent state removes the line from the text of statsString; a present one is printed on a
  // line of its own.
  _networkDemoteState = std::move(state);
}

void RTCStatsBuilder::startRecvStats() { _isStartRecvStats = true; }

void RTCStatsBuilder::resetRecvStats() {
  _isStartRecvStats = false;
  // The rates must be cleared here because parseVideoRecv does not write a 0 over them; without
  // this the next start would show old numbers. Stream records and bitrate trackers are kept.
  _videoRenderFps = 0;
  _videoDecodeFps = 0;
  _videoNetworkFps = 0;
}
