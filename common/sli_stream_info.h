#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/rtc_sli.h"
#include "platform/dispatch/rtc_timer_proxy.h"

class RTCPeerConnection;
class RTCStatsBuilder;
class SLIStreamInfo;

// Receives what a service-level record finds: error codes (stalls, a timed-out enter) and the
// login event of each tick's report.
class SLIStreamInfoReporter {
 public:
  virtual ~SLIStreamInfoReporter() = default;
  virtual void sliStreamInfo(SLIStreamInfo& record, int64_t code, const std::string& message,
                             std::optional<int64_t> value) = 0;
  virtual void sliStreamInfo(SLIStreamInfo& record,
                             const std::optional<std::string>& loginEvent) = 0;
};

// The service level of one published or received stream: when its enter began and ended, its
// first frame, its audio and video stalls and its end-to-end delay, checked and reported every
// 5 s. Times are wall-clock milliseconds, 0 meaning "not set". Lives on the main queue.
class SLIStreamInfo : public std::enable_shared_from_this<SLIStreamInfo> {
 public:
  static constexpr double kTickSeconds = 5.0;
  static constexpr uint64_t kEnterLimitMs = 5000;
  // A stall is recorded only when it lasts longer than this; the pause is dated back by it,
  // since the player notices a stall only once it has lasted that long.
  static constexpr uint64_t kAudioStallMs = 200;
  static constexpr uint64_t kVideoStallMs = 600;

  static std::shared_ptr<SLIStreamInfo> initWithReporter(
      std::weak_ptr<SLIStreamInfoReporter> reporter);
  explicit SLIStreamInfo(std::weak_ptr<SLIStreamInfoReporter> reporter);
  ~SLIStreamInfo();
  SLIStreamInfo(const SLIStreamInfo&) = delete;
  SLIStreamInfo& operator=(const SLIStreamInfo&) = delete;

  // Reports "ENTER_BEGIN" at once and starts the repeating tick.
  void initStatsTimer();
  // Stops the tick and drops the connection and its statistics parser.
  void releaseInfo();
  // Returns the time from the enter's begin to now (ms).
  uint64_t recordFirstFrameReceived();
  void recordAudioPauseStart();
  void recordVideoPauseStart();
  // Close the open stall and return its length (ms), 0 when none was open.
  uint64_t recordAudioPauseStop();
  uint64_t recordVideoPauseStop();
  // One tick: enter check, open stalls, report, end-to-end delay request.
  void tick();

  bool enterTimeOut() const { return enterTimeOut_; }
  bool multistream() const { return multistream_; }
  void setMultistream(bool v) { multistream_ = v; }
  int64_t userId() const { return userId_; }
  void setUserId(int64_t v) { userId_ = v; }
  std::optional<int64_t> handleId() const { return handleId_; }
  void setHandleId(std::optional<int64_t> v) { handleId_ = v; }
  int64_t e2eDelay() const { return e2eDelay_; }
  // A negative delay is "not measured" and leaves the last measured one in place.
  void setE2eDelay(int64_t v);
  uint64_t tsEnterBegin() const { return tsEnterBegin_; }
  uint64_t tsEnterEnd() const { return tsEnterEnd_; }
  void setTsEnterEnd(uint64_t v) { tsEnterEnd_ = v; }
  uint64_t tsFirstFrameRec() const { return tsFirstFrameRec_; }
  uint64_t vStuckTotalMs() const { return vStuckTotalMs_; }
  uint64_t aStuckTotalMs() const { return aStuckTotalMs_; }
  // Stall lengths since the last tick; absent until the first stall is recorded.
  const std::optional<std::vector<uint64_t>>& aStuck() const { return aStuck_; }
  const std::optional<std::vector<uint64_t>>& vStuck() const { return vStuck_; }
  uint64_t tsAudioPlayPauseStart() const { return tsAudioPlayPauseStart_; }
  uint64_t tsVidoePlayPauseStart() const { return tsVidoePlayPauseStart_; }
  uint64_t tsLastSend() const { return tsLastSend_; }
  const std::shared_ptr<RTCTimerProxy>& statsTimer() const { return statsTimer_; }
  const std::shared_ptr<RTCStatsBuilder>& statsBuilder() const { return statsBuilder_; }
  void setStatsBuilder(std::shared_ptr<RTCStatsBuilder> v) { statsBuilder_ = std::move(v); }
  const std::shared_ptr<RTCPeerConnection>& peerConnection() const { return peerConnection_; }
  void setPeerConnection(std::shared_ptr<RTCPeerConnection> v) { peerConnection_ = std::move(v); }
  const std::shared_ptr<RTCWatchSli>& watchSli() const { return watchSli_; }
  void setWatchSli(std::shared_ptr<RTCWatchSli> v) { watchSli_ = std::move(v); }

 private:
  // One kind of stall (audio or video): its open start, its lengths since the last tick and
  // its total.
  struct Stall {
    uint64_t& start;
    std::optional<std::vector<uint64_t>>& lengths;
    uint64_t& totalMs;
    uint64_t boundMs;
  };
  Stall audioStall() { return {tsAudioPlayPauseStart_, aStuck_, aStuckTotalMs_, kAudioStallMs}; }
  Stall videoStall() { return {tsVidoePlayPauseStart_, vStuck_, vStuckTotalMs_, kVideoStallMs}; }
  void pauseStart(Stall stall, const char* openError);
  uint64_t pauseStop(Stall stall, const char* closeError);
  static void record(Stall stall, uint64_t lengthMs);
  void tickStall(Stall stall, const char* shortLog, int64_t code, const char* name);
  std::optional<std::string> checkEnter();
  void requestE2EDelay();
  void reportError(int64_t code, const std::string& message, std::optional<int64_t> value);
  static uint64_t nowMs();

  bool enterTimeOut_ = false;
  bool multistream_ = false;
  int64_t userId_ = 0;
  std::optional<int64_t> handleId_;
  int64_t e2eDelay_ = 0;
  uint64_t tsEnterBegin_ = 0;
  uint64_t tsEnterEnd_ = 0;
  uint64_t tsFirstFrameRec_ = 0;
  uint64_t vStuckTotalMs_ = 0;
  uint64_t aStuckTotalMs_ = 0;
  std::optional<std::vector<uint64_t>> aStuck_;
  std::optional<std::vector<uint64_t>> vStuck_;
  uint64_t tsAudioPlayPauseStart_ = 0;
  uint64_t tsVidoePlayPauseStart_ = 0;
  uint64_t tsLastSend_ = 0;
  std::shared_ptr<RTCTimerProxy> statsTimer_;
  std::shared_ptr<RTCStatsBuilder> statsBuilder_;
  std::shared_ptr<RTCPeerConnection> peerConnection_;
  std::shared_ptr<RTCWatchSli> watchSli_;
  std::weak_ptr<SLIStreamInfoReporter> reporter_;
};
