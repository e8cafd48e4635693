/*
 * Keeps the timing record of one stream session: how long entering took, when the first frame
 * arrived, and how long audio and video playout stalled. A repeating timer drives tick(), which
 * checks the enter deadline, settles open stalls, hands the object to the reporter and then clears
 * the per-tick values. Pause start and stop calls between ticks open and close the same stall
 * records that the tick cuts into pieces. The reporter is held weakly, so reports are dropped once
 * it is gone.
 */
#include "common/sli_stream_info.h"

#include <algorithm>

#include "common/rtc_error_info_code.h"
#include "common/rtc_stats_builder.h"
#include "common/rtc_time_math.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/log/log.h"
#include "platform/webrtc/rtc_peer_connection.h"

using platform::log::Level;

std::shared_ptr<SLIStreamInfo> SLIStreamInfo::initWithReporter(
    std::weak_ptr<SLIStreamInfoReporter> reporter) {
  return std::make_shared<SLIStreamInfo>(std::move(reporter));
}

// Members initialise in declaration order, so tsEnterBegin_ has to be declared before tsLastSend_.
SLIStreamInfo::SLIStreamInfo(std::weak_ptr<SLIStreamInfoReporter> reporter)
    : tsEnterBegin_(nowMs()), tsLastSend_(tsEnterBegin_), reporter_(std::move(reporter)) {}

SLIStreamInfo::~SLIStreamInfo() {
  if (statsTimer_) statsTimer_->invalidate();
}

// This is wall time, which can step backwards; differences therefore go through elapsedMs(), which
// yields 0 instead of wrapping.
uint64_t SLIStreamInfo::nowMs() {
  return static_cast<uint64_t>(std::max<int64_t>(0, platform::Clock::current()->wallMillis()));
}

void SLIStreamInfo::setE2eDelay(int64_t v) {
  if (v >= 0) e2eDelay_ = v;
}

void SLIStreamInfo::initStatsTimer() {
  if (auto reporter = reporter_.lock()) reporter->sliStreamInfo(*this, std::string("ENTER_BEGIN"));
  if (statsTimer_) statsTimer_->invalidate();
  // weak_from_this() yields a usable pointer only when a shared_ptr owns the object, as
  // initWithReporter() arranges.
  std::weak_ptr<SLIStreamInfo> weak = weak_from_this();
  statsTimer_ = RTCTimerProxy::initWithInterval(kTickSeconds, true, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}

void SLIStreamInfo::releaseInfo() {
  if (statsTimer_) statsTimer_->invalidate();
  statsTimer_.reset();
  peerConnection_.reset();
  statsBuilder_.reset();
}

uint64_t SLIStreamInfo::recordFirstFrameReceived() {
  tsFirstFrameRec_ = nowMs();
  return elapsedMs(tsFirstFrameRec_, tsEnterBegin_);
}

void SLIStreamInfo::recordAudioPauseStart() {
  pauseStart(audioStall(), "audio playout pause start error");
}

void SLIStreamInfo::recordVideoPauseStart() {
  pauseStart(videoStall(), "video playout pause start error");
}

uint64_t SLIStreamInfo::recordAudioPauseStop() {
  return pauseStop(audioStall(), "audio playout pause stop error");
}

uint64_t SLIStreamInfo::recordVideoPauseStop() {
  return pauseStop(videoStall(), "video playout pause stop error");
}

// Stall is passed by value, so its fields must refer to the object's own state for these writes to
// last. With a bound of 200, a call at 10000 and a last tick at 9000, the start becomes 9800; a
// stop at 10300 then records 500.
void SLIStreamInfo::pauseStart(Stall stall, const char* openError) {
  if (stall.start != 0) {
    platform::log::write(Level::Warning, openError);
    return;
  }
  const uint64_t now = nowMs();
  const uint64_t datedBack = now > stall.boundMs ? now - stall.boundMs : 0;
  // A stall never reaches back before the last tick, which has already accounted for that time.
  stall.start = std::max(datedBack, tsLastSend_);
}

uint64_t SLIStreamInfo::pauseStop(Stall stall, const char* closeError) {
  if (stall.start == 0) {
    platform::log::write(Level::Warning, closeError);
    return 0;
  }
  const uint64_t length = elapsedMs(nowMs(), stall.start);
  // A length within the bound is still returned but not recorded. After a tick during the stall,
  // it covers only the time since that tick.
  if (length > stall.boundMs) record(stall, length);
  stall.start = 0;
  return length;
}

void SLIStreamInfo::record(Stall stall, uint64_t lengthMs) {
  if (!stall.lengths) stall.lengths.emplace();
  stall.lengths->push_back(lengthMs);
  stall.totalMs += lengthMs;
}

void SLIStreamInfo::tick() {
  const std::optional<std::string> loginEvent = checkEnter();
  tickStall(audioStall(), "audio playout pause error", RtcErrorInfoCodeAudioStuck, "AUDIO_STUCK");
  tickStall(videoStall(), "video playout pause report error", RtcErrorInfoCodeVideoStuck,
            "VIDEO_STUCK");
  tsLastSend_ = nowMs();
  if (auto reporter = reporter_.lock()) reporter->sliStreamInfo(*this, loginEvent);
  // Cleared only after the report, so the reporter sees a first frame or stall piece in one tick;
  // the stall totals keep growing.
  tsFirstFrameRec_ = 0;
  if (aStuck_) aStuck_->clear();
  if (vStuck_) vStuck_->clear();
  if (peerConnection_ && !multistream_) requestE2EDelay();
}

std::optional<std::string> SLIStreamInfo::checkEnter() {
  if (enterTimeOut_) return std::nullopt;
  if (tsEnterEnd_ != 0 && elapsedMs(tsEnterEnd_, tsEnterBegin_) <= kEnterLimitMs) {
    return std::nullopt;
  }
  // Latched so that the timeout is reported once.
  enterTimeOut_ = true;
  reportError(RtcErrorInfoCodeEnterFailed, "ENTER_TIMEOUT", std::nullopt);
  return std::string("ENTER_TIMEOUT");
}

void SLIStreamInfo::tickStall(Stall stall, const char* shortLog, int64_t code, const char* name) {
  if (stall.start == 0) return;
  const uint64_t now = nowMs();
  const uint64_t length = elapsedMs(now, stall.start);
  if (length <= stall.boundMs) {
    platform::log::write(Level::Info, shortLog);
  } else {
    record(stall, length);
    reportError(code, name, static_cast<int64_t>(length));
  }
  // The rest of the stall is counted from here, by the next tick or by the resume.
  stall.start = now;
}

void SLIStreamInfo::reportError(int64_t code, const std::string& message,
                                std::optional<int64_t> value) {
  if (auto reporter = reporter_.lock()) reporter->sliStreamInfo(*this, code, message, value);
}

void SLIStreamInfo::requestE2EDelay() {
  std::weak_ptr<SLIStreamInfo> weak = weak_from_this();
  peerConnection_->statsForTrack(
      nullptr, RTCStatsOutputLevel::Debug, [weak](std::vector<RTCLegacyStatsReport> reports) {
        platform::DispatchQueue::main()->async([weak, reports = std::move(reports)] {
          auto self = weak.lock();
          // releaseInfo() may have dropped the builder while the request was in flight.
          if (!self || !self->statsBuilder_) return;
          for (const auto& report : reports) self->statsBuilder_->parseStatsReport(report, false);
          auto info = self->statsBuilder_->statsInfo();
          if (!info || info->statsRecvVideoDic.empty()) return;
          // The map is ordered by SSRC text, so this is the lowest key as a string, not the newest
          // stream.
          const auto& first = info->statsRecvVideoDic.begin()->second;
          if (first && first->pVideoRecvEndToEndDelay) {
            self->setE2eDelay(platform::statsInt64(first->pVideoRecvEndToEndDelay));
          }
        });
      });
}
