#include "webrtc/sdk/audio/pulse_audio_unit_backend.h"

#include <pthread.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/audio/rtc_audio_session.h"
#include "platform/log/log.h"

namespace webrtc {

using platform::log::Level;
using platform::log::logf;

namespace {

constexpr OSStatus kPulseError = -10875;  // the unit could not reach its server
// A side this many periods behind real time had an xrun.
constexpr double kXrunPeriods = 8;

struct StreamDeleter {
  void operator()(pa_simple* s) const {
    if (s) pa_simple_free(s);
  }
};
using Stream = std::unique_ptr<pa_simple, StreamDeleter>;

class PulseAudioUnit : public PlatformAudioUnit {
 public:
  explicit PulseAudioUnit(std::optional<std::string> server) : server_(std::move(server)) {}
  ~PulseAudioUnit() override { Stop(); }

  OSStatus SetProperty(uint32_t id, uint32_t scope, uint32_t element, uint32_t value) override {
    if (id == kAudioOutputUnitProperty_EnableIO) {
      (element == kInputBus ? inputEnabled_ : outputEnabled_) = value != 0;
    } else if (id == kAUVoiceIOProperty_VoiceProcessingEnableAGC) {
      agc_ = value;
    }
    (void)scope;
    return noErr;
  }
  OSStatus GetProperty(uint32_t id, uint32_t, uint32_t, uint32_t* value) override {
    *value = id == kAUVoiceIOProperty_VoiceProcessingEnableAGC ? agc_ : 0;
    return noErr;
  }
  OSStatus SetStreamFormat(uint32_t, uint32_t element,
                           const AudioStreamBasicDescription& format) override {
    if (format.sampleRate < 1 || format.channelsPerFrame < 1 || format.channelsPerFrame > 2) {
      return -50;
    }
    (element == kInputBus ? inputFormat_ : outputFormat_) = format;
    return noErr;
  }
  OSStatus SetCallback(uint32_t id, uint32_t, uint32_t, Callback callback) override {
    (id == kAudioOutputUnitProperty_SetInputCallback ? input_ : render_) = std::move(callback);
    return noErr;
  }
  OSStatus Initialize() override { return noErr; }
  OSStatus Uninitialize() override { return noErr; }

  OSStatus Start() override {
    Stop();
    const double duration = RTCAudioSession::sharedInstance().IOBufferDuration();
    period_ = std::max<uint32_t>(1, uint32_t(outputFormat_.sampleRate * duration + 0.5));
    if (inputEnabled_ && !(record_ = open(PA_STREAM_RECORD, inputFormat_))) return kPulseError;
    if (outputEnabled_ && !(playback_ = open(PA_STREAM_PLAYBACK, outputFormat_))) {
      record_.reset();
      return kPulseError;
    }
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return noErr;
  }

  // Bounded only by the server: the simple API has no time-out, so a thread blocked in a read or
  // a write of a server that stalls without closing the connection keeps the join waiting. A
  // server that goes away ends the call with an error at once, and a live one answers within a
  // period (the buffer attributes ask for one).
  OSStatus Stop() override {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    record_.reset();
    playback_.reset();
    return noErr;
  }

  OSStatus Render(uint32_t*, const AudioTimeStamp*, uint32_t, uint32_t numFrames,
                  AudioBufferList* ioData) override {
    if (!ioData || !ioData->buffers[0].data) return -50;
    const size_t bytes = std::min<size_t>(ioData->buffers[0].dataByteSize,
                                          std::min<size_t>(numFrames * 2, captured_.size() * 2));
    std::memcpy(ioData->buffers[0].data, captured_.data(), bytes);
    return noErr;
  }

 private:
  Stream open(pa_stream_direction_t direction, const AudioStreamBasicDescription& format) {
    pa_sample_spec spec{PA_SAMPLE_S16LE, uint32_t(format.sampleRate),
                        uint8_t(format.channelsPerFrame)};
    const uint32_t periodBytes = period_ * format.channelsPerFrame * 2;
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = 2 * periodBytes;
    attr.prebuf = periodBytes;
    attr.minreq = periodBytes;
    attr.fragsize = periodBytes;
    int error = 0;
    Stream stream(pa_simple_new(server_ ? server_->c_str() : nullptr, "rtc", direction, nullptr,
                                direction == PA_STREAM_RECORD ? "record" : "playout", &spec,
                                nullptr, &attr, &error));
    if (!stream) logf(Level::Error, "PulseAudio stream failed: %s", pa_strerror(error));
    return stream;
  }

  void raisePriority() {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    // Without the right to real-time scheduling the thread runs at normal priority.
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  }

  // One period per turn: capture (the device pulls it with Render), then the block to play.
  void run() {
    raisePriority();
    const uint32_t inChannels = std::max<uint32_t>(1, inputFormat_.channelsPerFrame);
    const uint32_t outChannels = std::max<uint32_t>(1, outputFormat_.channelsPerFrame);
    captured_.assign(period_ * inChannels, 0);
    std::vector<int16_t> play(period_ * outChannels, 0);
    const std::vector<int16_t> silence(play.size(), 0);
    recordPace_.restart();
    playPace_.restart();
    double sampleTime = 0;
    while (running_) {
      AudioTimeStamp time{sampleTime, 0};
      uint32_t flags = 0;
      int error = 0;
      if (record_) {
        if (pa_simple_read(record_.get(), captured_.data(), captured_.size() * 2, &error) < 0) {
          fail("read", error);
          return;
        }
        handleRecordXrun();
        if (input_) input_(&flags, &time, kInputBus, period_, nullptr);
      }
      if (playback_) {
        AudioBufferList list;
        list.buffers[0] = {outChannels, uint32_t(play.size() * 2), play.data()};
        flags = 0;
        if (render_) render_(&flags, &time, kOutputBus, period_, &list);
        if (pa_simple_write(playback_.get(), play.data(), play.size() * 2, &error) < 0) {
          fail("write", error);
          return;
        }
        handlePlayoutXrun(silence);
      }
      sampleTime += period_;
    }
  }

  // A stream that failed ends the unit's run: capture and playout would otherwise go silent
  // while the unit still counts as started. The device restarts a unit that the session asks it
  // to reset (posted to the device's own thread, so this thread has ended before it is joined);
  // a server that stays away then fails that start, where the device sees it.
  void fail(const char* what, int error) {
    logf(Level::Error, "PulseAudio %s failed: %s; the unit stops", what, pa_strerror(error));
    running_ = false;
    RTCAudioSession::sharedInstance().resetAudioUnit();
  }

  // The unit's audio clock against real time: a side that fell more than kXrunPeriods behind
  // had an xrun. Capture drops its backlog so that it stays current; playout writes a period of
  // silence to refill the sink's head start.
  struct Pace {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    uint64_t frames = 0;
    // Periods of real time not yet covered by audio.
    double behind(uint32_t period, double rate) const {
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return (elapsed * rate - double(frames)) / period;
    }
    void restart() {
      start = std::chrono::steady_clock::now();
      frames = 0;
    }
  };

  void handleRecordXrun() {
    recordPace_.frames += period_;
    if (recordPace_.behind(period_, inputFormat_.sampleRate) <= kXrunPeriods) return;
    logf(Level::Warning, "PulseAudio record overrun: backlog dropped");
    int error = 0;
    pa_simple_flush(record_.get(), &error);
    recordPace_.restart();
  }

  void handlePlayoutXrun(const std::vector<int16_t>& silence) {
    playPace_.frames += period_;
    if (playPace_.behind(period_, outputFormat_.sampleRate) <= kXrunPeriods) return;
    logf(Level::Warning, "PulseAudio playout underrun: refilling");
    int error = 0;
    pa_simple_write(playback_.get(), silence.data(), silence.size() * 2, &error);
    playPace_.restart();
  }

  Pace recordPace_, playPace_;
  const std::optional<std::string> server_;
  bool inputEnabled_ = true, outputEnabled_ = true;
  uint32_t agc_ = 0;
  AudioStreamBasicDescription inputFormat_ = pcm16Format(48000, 1);
  AudioStreamBasicDescription outputFormat_ = pcm16Format(48000, 1);
  Callback input_, render_;
  uint32_t period_ = 480;
  Stream record_, playback_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  // The period just read; touched only on the unit's thread.
  std::vector<int16_t> captured_;
};

}  // namespace

std::unique_ptr<PlatformAudioUnit> PulseAudioUnitBackend::NewInstance(
    const AudioComponentDescription&, OSStatus* status) {
  *status = noErr;
  return std::make_unique<PulseAudioUnit>(server_);
}

}  // namespace webrtc
