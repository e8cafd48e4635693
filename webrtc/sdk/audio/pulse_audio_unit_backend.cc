#include "webrtc/sdk/audio/pulse_audio_unit_backend.h"

#include <pthread.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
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
// How long the server has to answer a connect, a stream's set-up or a stream's removal.
constexpr std::chrono::milliseconds kServerAnswerTimeout{2000};
// Captured audio kept for the unit's thread, at most.
constexpr double kMaxCapturedSeconds = 2;

using Clock = std::chrono::steady_clock;

// Wakes the unit's thread and its callers when the server's side changes. Lock order: the main
// loop's lock, then this mutex. The main loop's callbacks run holding its lock and take this
// mutex to store what they got and notify; so nothing ever takes the main loop's lock while
// holding this mutex, or the two threads would each wait for the other's lock.
struct Signal {
  std::mutex mutex;
  std::condition_variable changed;
  void notify() {
    std::lock_guard lock(mutex);
    changed.notify_all();
  }
};

// One connection to the server: a context on a threaded main loop of its own. Nothing in it
// blocks on the server: calls send and return, answers arrive on the main loop's thread, and
// whoever waits for one waits on the signal with a deadline.
class PulseConnection {
 public:
  // Connected and ready, or null after the deadline or a refusal (logged).
  static std::unique_ptr<PulseConnection> connect(const std::optional<std::string>& server,
                                                  std::shared_ptr<Signal> signal);
  ~PulseConnection();

  pa_context* context() const { return context_; }
  void lock() { pa_threaded_mainloop_lock(mainloop_); }
  void unlock() { pa_threaded_mainloop_unlock(mainloop_); }
  Signal& signal() { return *signal_; }
  // The server's last error, as a text.
  const char* lastError();

 private:
  explicit PulseConnection(std::shared_ptr<Signal> signal) : signal_(std::move(signal)) {}
  static void onState(pa_context* context, void* self);

  std::shared_ptr<Signal> signal_;
  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  std::atomic<pa_context_state_t> state_{PA_CONTEXT_UNCONNECTED};
};

// One record or playback stream of a connection. Captured audio is taken from the server on
// the main loop's thread and kept for the unit's thread; playback space is counted as the
// server grants it.
class PulseStream {
 public:
  static std::unique_ptr<PulseStream> open(PulseConnection& connection,
                                           pa_stream_direction_t direction,
                                           const pa_sample_spec& sampleFormat,
                                           const pa_buffer_attr& attr);
  ~PulseStream();

  bool failed() const { return state_.load() == PA_STREAM_FAILED || terminated(); }
  // Moves `samples` captured samples into `out` when that many are there.
  bool takeCaptured(std::vector<int16_t>& out);
  bool capturedAvailable(size_t samples);
  void dropCaptured();
  bool writable(size_t bytes);
  bool write(const int16_t* data, size_t bytes);
  void flush();
  // Asks the server to remove the stream; true when it confirmed before `deadline`.
  bool disconnect(Clock::time_point deadline);

 private:
  PulseStream(PulseConnection& connection, size_t maxCaptured)
      : connection_(connection), maxCaptured_(maxCaptured) {}
  bool terminated() const { return state_.load() == PA_STREAM_TERMINATED; }
  bool ready() const { return state_.load() == PA_STREAM_READY; }
  static void onState(pa_stream* stream, void* self);
  static void onRead(pa_stream* stream, size_t bytes, void* self);
  static void onWrite(pa_stream* stream, size_t bytes, void* self);

  PulseConnection& connection_;
  pa_stream* stream_ = nullptr;
  std::atomic<pa_stream_state_t> state_{PA_STREAM_UNCONNECTED};
  const size_t maxCaptured_;
  std::deque<int16_t> captured_;  // under the signal's mutex
  size_t writable_ = 0;           // under the signal's mutex
};

// Waits on the signal until `ready` holds or `deadline` passes.
template <typename Ready>
bool waitUntil(Signal& signal, Clock::time_point deadline, Ready ready) {
  std::unique_lock lock(signal.mutex);
  return signal.changed.wait_until(lock, deadline, ready);
}

// ---- Connection ----

std::unique_ptr<PulseConnection> PulseConnection::connect(const std::optional<std::string>& server,
                                                          std::shared_ptr<Signal> signal) {
  std::unique_ptr<PulseConnection> connection(new PulseConnection(std::move(signal)));
  connection->mainloop_ = pa_threaded_mainloop_new();
  if (!connection->mainloop_) return nullptr;
  connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->mainloop_), "rtc");
  if (!connection->context_) return nullptr;
  pa_context_set_state_callback(connection->context_, onState, connection.get());
  if (pa_context_connect(connection->context_, server ? server->c_str() : nullptr,
                         PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
      pa_threaded_mainloop_start(connection->mainloop_) < 0) {
    logf(Level::Error, "PulseAudio connection failed: %s", connection->lastError());
    return nullptr;
  }
  auto& c = *connection;
  const bool answered = waitUntil(c.signal(), Clock::now() + kServerAnswerTimeout, [&] {
    const auto state = c.state_.load();
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (c.state_.load() == PA_CONTEXT_READY) return connection;
  if (answered) {
    logf(Level::Error, "PulseAudio connection failed: %s", c.lastError());
  } else {
    logf(Level::Error, "PulseAudio server did not answer the connection within %lld ms",
         (long long)kServerAnswerTimeout.count());
  }
  return nullptr;
}

PulseConnection::~PulseConnection() {
  if (!mainloop_) return;
  if (context_) {
    lock();
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    unlock();
  }
  // The main loop's thread only ever waits in poll: it ends at once.
  pa_threaded_mainloop_stop(mainloop_);
  if (context_) pa_context_unref(context_);
  pa_threaded_mainloop_free(mainloop_);
}

const char* PulseConnection::lastError() {
  if (!context_) return pa_strerror(PA_ERR_UNKNOWN);
  lock();
  const int error = pa_context_errno(context_);
  unlock();
  return pa_strerror(error);
}

void PulseConnection::onState(pa_context* context, void* self) {
  auto& connection = *static_cast<PulseConnection*>(self);
  connection.state_.store(pa_context_get_state(context));
  connection.signal().notify();
}

// ---- Stream ----

std::unique_ptr<PulseStream> PulseStream::open(PulseConnection& connection,
                                               pa_stream_direction_t direction,
                                               const pa_sample_spec& sampleFormat,
                                               const pa_buffer_attr& attr) {
  const bool record = direction == PA_STREAM_RECORD;
  const auto maxCaptured = size_t(sampleFormat.rate * sampleFormat.channels * kMaxCapturedSeconds);
  std::unique_ptr<PulseStream> stream(new PulseStream(connection, maxCaptured));
  constexpr auto flags = pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY |
                                           PA_STREAM_AUTO_TIMING_UPDATE);
  connection.lock();
  stream->stream_ =
      pa_stream_new(connection.context(), record ? "record" : "playout", &sampleFormat, nullptr);
  int result = -1;
  if (stream->stream_) {
    pa_stream_set_state_callback(stream->stream_, onState, stream.get());
    if (record) {
      pa_stream_set_read_callback(stream->stream_, onRead, stream.get());
      result = pa_stream_connect_record(stream->stream_, nullptr, &attr, flags);
    } else {
      pa_stream_set_write_callback(stream->stream_, onWrite, stream.get());
      result = pa_stream_connect_playback(stream->stream_, nullptr, &attr, flags, nullptr, nullptr);
    }
  }
  connection.unlock();
  auto& s = *stream;
  const bool answered =
      result == 0 && waitUntil(connection.signal(), Clock::now() + kServerAnswerTimeout,
                               [&] { return s.ready() || !PA_STREAM_IS_GOOD(s.state_.load()); });
  if (s.ready()) return stream;
  if (result == 0 && !answered) {
    logf(Level::Error, "PulseAudio server did not set up the %s stream within %lld ms",
         record ? "record" : "playout", (long long)kServerAnswerTimeout.count());
  } else {
    logf(Level::Error, "PulseAudio stream failed: %s", connection.lastError());
  }
  return nullptr;
}

PulseStream::~PulseStream() {
  if (!stream_) return;
  connection_.lock();
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_unref(stream_);
  connection_.unlock();
}

bool PulseStream::disconnect(Clock::time_point deadline) {
  if (!ready()) return true;
  connection_.lock();
  const int result = pa_stream_disconnect(stream_);
  connection_.unlock();
  return result == 0 && waitUntil(connection_.signal(), deadline,
                                  [this] { return !PA_STREAM_IS_GOOD(state_.load()); });
}

void PulseStream::onState(pa_stream* stream, void* self) {
  auto& s = *static_cast<PulseStream*>(self);
  s.state_.store(pa_stream_get_state(stream));
  s.connection_.signal().notify();
}

void PulseStream::onRead(pa_stream* stream, size_t, void* self) {
  auto& s = *static_cast<PulseStream*>(self);
  const void* data = nullptr;
  size_t bytes = 0;
  while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
    {
      std::lock_guard lock(s.connection_.signal().mutex);
      const size_t samples = bytes / 2;
      if (data) {
        const auto* pcm = static_cast<const int16_t*>(data);
        s.captured_.insert(s.captured_.end(), pcm, pcm + samples);
      } else {
        s.captured_.insert(s.captured_.end(), samples, int16_t(0));  // a hole: silence
      }
      if (s.captured_.size() > s.maxCaptured_) {
        s.captured_.erase(
            s.captured_.begin(),
            s.captured_.begin() + std::ptrdiff_t(s.captured_.size() - s.maxCaptured_));
      }
      s.connection_.signal().changed.notify_all();
    }
    pa_stream_drop(stream);
  }
}

void PulseStream::onWrite(pa_stream*, size_t bytes, void* self) {
  auto& s = *static_cast<PulseStream*>(self);
  std::lock_guard lock(s.connection_.signal().mutex);
  s.writable_ = bytes;
  s.connection_.signal().changed.notify_all();
}

// The callers hold the signal's mutex.
bool PulseStream::capturedAvailable(size_t samples) { return captured_.size() >= samples; }
bool PulseStream::writable(size_t bytes) { return writable_ >= bytes; }

bool PulseStream::takeCaptured(std::vector<int16_t>& out) {
  std::lock_guard lock(connection_.signal().mutex);
  if (captured_.size() < out.size()) return false;
  std::copy_n(captured_.begin(), out.size(), out.begin());
  captured_.erase(captured_.begin(), captured_.begin() + std::ptrdiff_t(out.size()));
  return true;
}

void PulseStream::dropCaptured() {
  std::lock_guard lock(connection_.signal().mutex);
  captured_.clear();
}

bool PulseStream::write(const int16_t* data, size_t bytes) {
  connection_.lock();
  const int result = pa_stream_write(stream_, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
  // The space left is read back while the main loop is still locked, so no write callback can
  // come between the write and the count. One that ran between a count taken earlier and the
  // write would store the space as if this write had not been made, and the next period would
  // go past what the server granted.
  const size_t left = result == 0 ? pa_stream_writable_size(stream_) : 0;
  {
    std::lock_guard lock(connection_.signal().mutex);
    writable_ = left == size_t(-1) ? 0 : left;
  }
  connection_.unlock();
  return result == 0;
}

void PulseStream::flush() {
  connection_.lock();
  if (pa_operation* operation = pa_stream_flush(stream_, nullptr, nullptr)) {
    pa_operation_unref(operation);
  }
  connection_.unlock();
}

// ---- Unit ----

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
    connection_ = PulseConnection::connect(server_, signal_);
    if (!connection_ || (inputEnabled_ && !(record_ = open(PA_STREAM_RECORD, inputFormat_))) ||
        (outputEnabled_ && !(playback_ = open(PA_STREAM_PLAYBACK, outputFormat_)))) {
      close();
      return kPulseError;
    }
    {
      std::lock_guard lock(signal_->mutex);
      running_ = true;
    }
    thread_ = std::thread([this] { run(); });
    return noErr;
  }

  // Bounded whatever the server does: the unit's thread waits only on the signal, and the
  // server has kServerAnswerTimeout to confirm that the streams are gone before the connection
  // is closed without it.
  OSStatus Stop() override {
    {
      std::lock_guard lock(signal_->mutex);
      running_ = false;
      signal_->changed.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    close();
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
  std::unique_ptr<PulseStream> open(pa_stream_direction_t direction,
                                    const AudioStreamBasicDescription& format) {
    const pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, uint32_t(format.sampleRate),
                                      uint8_t(format.channelsPerFrame)};
    const uint32_t periodBytes = period_ * format.channelsPerFrame * 2;
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = 2 * periodBytes;
    attr.prebuf = periodBytes;
    attr.minreq = periodBytes;
    attr.fragsize = periodBytes;
    return PulseStream::open(*connection_, direction, sampleFormat, attr);
  }

  void close() {
    if (!connection_) return;
    const auto deadline = Clock::now() + kServerAnswerTimeout;
    bool confirmed = true;
    for (auto* stream : {&record_, &playback_}) {
      if (*stream) confirmed = (*stream)->disconnect(deadline) && confirmed;
    }
    if (!confirmed) {
      logf(Level::Error,
           "PulseAudio server did not confirm the end of the streams within %lld ms; the "
           "connection is closed",
           (long long)kServerAnswerTimeout.count());
    }
    record_.reset();
    playback_.reset();
    connection_.reset();
  }

  void raisePriority() {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    // Without the right to real-time scheduling the thread runs at normal priority.
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  }

  // Waits until `ready` holds, the unit stops or a stream fails; true for `ready`.
  template <typename Ready>
  bool await(Ready ready) {
    std::unique_lock lock(signal_->mutex);
    signal_->changed.wait(lock, [&] { return !running_ || streamFailed() || ready(); });
    return running_ && !streamFailed();
  }
  bool streamFailed() const {
    return (record_ && record_->failed()) || (playback_ && playback_->failed());
  }
  bool running() {
    std::lock_guard lock(signal_->mutex);
    return running_;
  }

  // One period per turn: capture (the device pulls it with Render), then the block to play.
  void run() {
    raisePriority();
    const uint32_t inChannels = std::max<uint32_t>(1, inputFormat_.channelsPerFrame);
    const uint32_t outChannels = std::max<uint32_t>(1, outputFormat_.channelsPerFrame);
    captured_.assign(period_ * inChannels, 0);
    std::vector<int16_t> play(period_ * outChannels, 0);
    const std::vector<int16_t> silence(play.size(), 0);
    const size_t playBytes = play.size() * 2;
    recordPace_.restart();
    playPace_.restart();
    double sampleTime = 0;
    while (running()) {
      AudioTimeStamp time{sampleTime, 0};
      uint32_t flags = 0;
      if (record_) {
        if (!await([&] { return record_->capturedAvailable(captured_.size()); })) {
          return endRun("read");
        }
        record_->takeCaptured(captured_);
        handleRecordXrun();
        if (input_) input_(&flags, &time, kInputBus, period_, nullptr);
      }
      if (playback_) {
        AudioBufferList list;
        list.buffers[0] = {outChannels, uint32_t(playBytes), play.data()};
        flags = 0;
        if (render_) render_(&flags, &time, kOutputBus, period_, &list);
        if (!await([&] { return playback_->writable(playBytes); }) ||
            !playback_->write(play.data(), playBytes)) {
          return endRun("write");
        }
        handlePlayoutXrun(silence);
      }
      sampleTime += period_;
    }
  }

  // The run ends because the unit stops, or because a stream failed.
  void endRun(const char* what) {
    if (!running()) return;
    fail(what);
  }

  // A stream that failed ends the unit's run: capture and playout would otherwise go silent
  // while the unit still counts as started. The device restarts a unit that the session asks it
  // to reset (posted to the device's own thread, so this thread has ended before it is joined);
  // a server that stays away then fails that start, where the device sees it.
  void fail(const char* what) {
    logf(Level::Error, "PulseAudio %s failed: %s; the unit stops", what, connection_->lastError());
    {
      std::lock_guard lock(signal_->mutex);
      running_ = false;
    }
    RTCAudioSession::sharedInstance().resetAudioUnit();
  }

  // The unit's audio clock against real time: a side that fell more than kXrunPeriods behind
  // had an xrun. Capture drops its backlog so that it stays current; playout writes a period of
  // silence to refill the sink's head start.
  struct Pace {
    Clock::time_point start = Clock::now();
    uint64_t frames = 0;
    // Periods of real time not yet covered by audio.
    double behind(uint32_t period, double rate) const {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      return (elapsed * rate - double(frames)) / period;
    }
    void restart() {
      start = Clock::now();
      frames = 0;
    }
  };

  void handleRecordXrun() {
    recordPace_.frames += period_;
    if (recordPace_.behind(period_, inputFormat_.sampleRate) <= kXrunPeriods) return;
    logf(Level::Warning, "PulseAudio record overrun: backlog dropped");
    record_->flush();
    record_->dropCaptured();
    recordPace_.restart();
  }

  void handlePlayoutXrun(const std::vector<int16_t>& silence) {
    playPace_.frames += period_;
    if (playPace_.behind(period_, outputFormat_.sampleRate) <= kXrunPeriods) return;
    logf(Level::Warning, "PulseAudio playout underrun: refilling");
    playback_->write(silence.data(), silence.size() * 2);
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
  const std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
  std::unique_ptr<PulseConnection> connection_;
  std::unique_ptr<PulseStream> record_, playback_;
  bool running_ = false;  // under the signal's mutex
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
