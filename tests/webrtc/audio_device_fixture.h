// An audio device module on external record and player devices that the test drives, with a
// voice engine that records what it is given and plays a known ramp, under the manual clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/rtc_audio_session.h"
#include "platform/dispatch/clock.h"
#include "tests/support/main_queue_pump.h"
#include "tests/support/wait.h"
#include "webrtc/sdk/audio/audio_device_module_ios.h"
#include "webrtc/sdk/audio/audio_unit_backend.h"

namespace audio_device_test {

// Thread-safe list of what happened, as short texts.
class Calls {
 public:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Hands over the list and leaves it empty in one locked step, so each call is returned once and
  // a test can check stage by stage.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  // Counts whole texts that are equal, not prefixes: "record:init" does not count
  // "record:init:48000:1".
  size_t count(const std::string& call) const {
    std::lock_guard lock(mutex_);
    return size_t(std::count(calls_.begin(), calls_.end(), call));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The application's microphone: hands out the samples the test queued, in order.
class TestRecordDevice : public RTCExternalAudioRecordDevice {
 public:
  // Keeps a reference, so the list must outlive the device.
  explicit TestRecordDevice(Calls& calls) : calls_(calls) {}
  bool initializeExternalRecordFormat(const AudioStreamBasicDescription* format) override {
    calls_.add("record:init:" + std::to_string(int(format->sampleRate)) + ":" +
               std::to_string(format->channelsPerFrame));
    return true;
  }
  bool uninitializeExternalRecord() override { return note("record:uninit"); }
  bool startExternalRecord() override { return note("record:start"); }
  bool stopExternalRecord() override { return note("record:stop"); }
  // Writes a rising count, one sample a frame, that goes on from call to call: 480 frames give 1
  // to 480 and the next call starts at 481. Lost or repeated audio therefore shows in the numbers.
  // The buffer is filled even when `renderStatus` is set to a failure.
  OSStatus onRenderData(uint32_t*, const AudioTimeStamp*, uint32_t, uint32_t frames,
                        AudioBufferList* data) override {
    auto* out = static_cast<int16_t*>(data->buffers[0].data);
    for (uint32_t i = 0; i < frames; ++i) out[i] = int16_t(next_++);
    return renderStatus;
  }
  bool note(const std::string& call) {
    calls_.add(call);
    return true;
  }
  OSStatus renderStatus = 0;

 private:
  Calls& calls_;
  int next_ = 1;
};

// The application's speaker. It only writes down its calls; the sound is fetched by the test
// through ExternalDevices::play().
class TestPlayerDevice : public RTCExternalAudioPlayerDevice {
 public:
  explicit TestPlayerDevice(Calls& calls) : calls_(calls) {}
  bool initializeExternalPlayerFormat(const AudioStreamBasicDescription* format) override {
    // Unlike the microphone's text, this one leaves out the channel count: "player:init:48000".
    calls_.add("player:init:" + std::to_string(int(format->sampleRate)));
    return true;
  }
  bool uninitializeExternalPlayer() override { return note("player:uninit"); }
  bool startExternalPlayer() override { return note("player:start"); }
  bool stopExternalPlayer() override { return note("player:stop"); }
  bool note(const std::string& call) {
    calls_.add(call);
    return true;
  }

 private:
  Calls& calls_;
};

// Supplies the devices and keeps the clients through which the test drives the audio device.
class ExternalDevices : public RTCAudioSessionExternalAudioDeleagte {
 public:
  // Called when the audio device sets up recording; capture() needs the client kept here, so it
  // cannot be used before. A later call replaces both the client and `record`, so tests reach the
  // newest device.
  std::shared_ptr<RTCExternalAudioRecordDevice> createExternalRecord(
      std::shared_ptr<RTCExternalAudioRecordClientDelegate> client) override {
    recordClient = std::move(client);
    record = std::make_shared<TestRecordDevice>(calls);
    return record;
  }
  std::shared_ptr<RTCExternalAudioPlayerDevice> createExternalPlayer(
      std::shared_ptr<RTCExternalAudioPlayerClientDelegate> client) override {
    playerClient = std::move(client);
    return std::make_shared<TestPlayerDevice>(calls);
  }

  // The microphone has `frames` frames: the audio device pulls them within the call.
  OSStatus capture(uint32_t frames, uint32_t flags = 0) {
    AudioTimeStamp time{double(frames), 0};
    // Bus 1 is the input side of an I/O unit and bus 0, used in play(), the output side. No buffer
    // list is passed, since the audio device fetches the samples itself through onRenderData().
    return recordClient->onRecordData(&flags, &time, 1, frames, nullptr);
  }
  // The speaker wants `frames` mono frames; returns them and the flags. The time stamp's
  // sample time is that of a first callback unless given.
  std::vector<int16_t> play(uint32_t frames, uint32_t* flagsOut = nullptr,
                            std::optional<double> sampleTime = std::nullopt) {
    // Filled with -1 first, so samples the audio device left untouched differ from silence and
    // from the start of the engine's ramp.
    std::vector<int16_t> out(frames, int16_t(-1));
    AudioBufferList list;
    // One channel of two-byte samples: 480 frames make 960 bytes.
    list.buffers[0] = {1, uint32_t(frames * 2), out.data()};
    uint32_t flags = 0;
    AudioTimeStamp time{sampleTime.value_or(double(frames)), 0};
    playerClient->onGetPlayoutData(&flags, &time, 0, frames, &list);
    if (flagsOut) *flagsOut = flags;
    return out;
  }

  // The devices made here refer to this list, so this object must outlive them.
  Calls calls;
  std::shared_ptr<TestRecordDevice> record;
  std::shared_ptr<RTCExternalAudioRecordClientDelegate> recordClient;
  std::shared_ptr<RTCExternalAudioPlayerClientDelegate> playerClient;
};

// A platform unit that writes down each call; a call can be made to fail by its text.
class FakePlatformUnit : public webrtc::PlatformAudioUnit {
 public:
  // The three references belong to the backend, which must outlive the unit: even the destructor
  // writes "dispose" to the list.
  FakePlatformUnit(Calls& calls, std::map<std::string, OSStatus>& failures, uint32_t& agc)
      : calls_(calls), failures_(failures), agc_(agc) {}
  OSStatus SetProperty(uint32_t id, uint32_t scope, uint32_t element, uint32_t value) override {
    // Gives texts such as "set 1/2/3=4", for id, scope, element and value. To make the call fail,
    // a test must list the whole text, value included.
    const OSStatus status = note("set " + key(id, scope, element) + "=" + std::to_string(value));
    // A refused call leaves the stored gain control value as it was, so a later read shows the old
    // one.
    if (status == noErr && id == webrtc::kAUVoiceIOProperty_VoiceProcessingEnableAGC) agc_ = value;
    return status;
  }
  // Answers with the stored gain control value whatever property is asked for, and does so even
  // when the call is set to fail.
  OSStatus GetProperty(uint32_t id, uint32_t scope, uint32_t element, uint32_t* value) override {
    *value = agc_;
    return note("get " + key(id, scope, element));
  }
  OSStatus SetStreamFormat(uint32_t scope, uint32_t element,
                           const AudioStreamBasicDescription& f) override {
    return note("format " + key(webrtc::kAudioUnitProperty_StreamFormat, scope, element) + " " +
                std::to_string(int(f.sampleRate)) + "x" + std::to_string(f.channelsPerFrame));
  }
  // The input callback is told apart by its id, and any other goes to `render`. It is stored
  // before the status is looked up, so a test can still call it after a call made to fail.
  OSStatus SetCallback(uint32_t id, uint32_t scope, uint32_t element, Callback cb) override {
    (id == webrtc::kAudioOutputUnitProperty_SetInputCallback ? input : render) = std::move(cb);
    return note("callback " + key(id, scope, element));
  }
  OSStatus Initialize() override { return note("initialize"); }
  OSStatus Uninitialize() override { return note("uninitialize"); }
  OSStatus Start() override { return note("start"); }
  OSStatus Stop() override { return note("stop"); }
  // Leaves the buffers as they are; only the call and its status matter.
  OSStatus Render(uint32_t*, const AudioTimeStamp*, uint32_t, uint32_t, AudioBufferList*) override {
    return note("render");
  }
  ~FakePlatformUnit() override { calls_.add("dispose"); }

  Callback input, render;

 private:
  static std::string key(uint32_t id, uint32_t scope, uint32_t element) {
    return std::to_string(id) + "/" + std::to_string(scope) + "/" + std::to_string(element);
  }
  // Writes the call down first, so failed calls are in the list too. A text without an entry in
  // the map succeeds.
  OSStatus note(const std::string& call) {
    calls_.add(call);
    auto it = failures_.find(call);
    return it == failures_.end() ? noErr : it->second;
  }
  Calls& calls_;
  std::map<std::string, OSStatus>& failures_;
  uint32_t& agc_;
};

// Makes the fake units and owns what they share, so the calls, the failures to come and the gain
// control value survive when one unit is replaced by another.
class FakeBackend : public webrtc::AudioUnitBackend {
 public:
  std::unique_ptr<webrtc::PlatformAudioUnit> NewInstance(const AudioComponentDescription& d,
                                                         OSStatus* status) override {
    // Noted before the refusal, so it can be checked even when no unit was made.
    subtype = d.componentSubType;
    if (refuse) {
      *status = -66;
      return nullptr;
    }
    *status = noErr;
    auto unit = std::make_unique<FakePlatformUnit>(calls, failures, agc);
    // Does not own the unit: the pointer is good only until the audio device destroys it.
    last = unit.get();
    return unit;
  }
  Calls calls;
  std::map<std::string, OSStatus> failures;
  uint32_t agc = 0;
  uint32_t subtype = 0;
  bool refuse = false;
  FakePlatformUnit* last = nullptr;
};

// The voice engine: keeps every recorded chunk and plays 1, 2, 3, ...
class TestTransport : public platform::rtc::AudioTransport {
 public:
  // Copies the samples, as the buffer belongs to the caller. The size counts all channels: 480
  // samples in each of two channels make a chunk of 960 values.
  void RecordedDataIsAvailable(const int16_t* audio, size_t samplesPerChannel, size_t channels,
                               int rate) override {
    std::lock_guard lock(mutex_);
    chunks_.emplace_back(audio, audio + samplesPerChannel * channels);
    rate_ = rate;
  }
  // The ramp goes on across requests, so a gap or a repeat in what is played can be seen. Two
  // requests for 480 mono samples give 1 to 480 and 481 to 960.
  void NeedMorePlayData(size_t samplesPerChannel, size_t channels, int, int16_t* audio) override {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < samplesPerChannel * channels; ++i) audio[i] = int16_t(next_++);
    ++requests_;
  }
  // Returned as a copy under the lock, so the test can go through it while recording continues.
  std::vector<std::vector<int16_t>> chunks() {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int rate() {
    std::lock_guard lock(mutex_);
    return rate_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<int16_t>> chunks_;
  int next_ = 1;
  int requests_ = 0;
  int rate_ = 0;
};

// Receives tapped PCM as the session hands it out.
struct TapListener : RTCAudioSessionDelegate {
  void audioSessionGetAudioData(RTCAudioSession&, const RTCAudioData& data, int32_t rate,
                                int32_t channels, int32_t bits, int32_t type) override {
    std::lock_guard lock(mutex);
    // This form carries no time, so the field is 0; the other form puts its time into `stamps`.
    // Missing data counts as 0 bytes.
    taps.push_back({data ? data->size() : 0, rate, channels, bits, 0, type});
  }
  void audioSessionGetAudioData(RTCAudioSession&, const RTCAudioData&, int32_t, int32_t, int32_t,
                                uint64_t time, int32_t) override {
    std::lock_guard lock(mutex);
    stamps.push_back(time);
  }
  struct Tap {
    size_t bytes;
    int32_t rate, channels, bits;
    uint64_t time;
    int32_t type;
  };
  std::mutex mutex;
  std::vector<Tap> taps;
  std::vector<uint64_t> stamps;
};

// Runs the tasks of `queue` that are due on the manual clock now.
inline void flush(const std::shared_ptr<platform::DispatchQueue>& queue) {
  // The first task lets the queue move its due delayed tasks behind it; the second waits for
  // them.
  queue->sync([] {});
  queue->sync([] {});
}

// Each test gets a new module on the external devices at 48 kHz mono. The session and its
// configuration are shared by the whole process, so TearDown() has to put back what a test may
// have changed.
class AudioDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto configuration = RTCAudioSessionConfiguration::webRTCConfiguration();
    // Copied before the changes below, so TearDown() can restore the configuration that was found.
    saved_ = configuration;
    configuration.sampleRate = 48000;
    // At 48000 Hz, 0.01 s makes 480 frames for each callback.
    configuration.ioBufferDuration = 0.01;
    configuration.inputNumberOfChannels = 1;
    configuration.outputNumberOfChannels = 1;
    RTCAudioSessionConfiguration::setWebRTCConfiguration(configuration);
    // The devices and the configuration are in place before the module is made, so it finds them
    // from the start.
    session.setExternalAudioDelegate(devices);
    session.setAudioFrameType(RTCAudioFrameTypeNone);
    adm = std::make_unique<webrtc::AudioDeviceModuleIOS>();
    adm->RegisterAudioCallback(transport);
    ASSERT_EQ(adm->Init(), 0);
  }
  void TearDown() override {
    // The module goes first, while the external devices are still set, so that its shutdown can
    // reach them.
    adm.reset();
    session.setExternalAudioDelegate({});
    session.setIsMicphoneMute(false);
    session.setIsAudioSpeakerMute(false);
    session.setDisableAudioLocalCapture(false);
    session.setAudioFrameType(RTCAudioFrameTypeNone);
    session.setHardwareSampleRate(0);
    RTCAudioSessionConfiguration::setWebRTCConfiguration(saved_);
  }

  webrtc::AudioDeviceIOS& device() { return adm->device(); }
  void flushDevice() { flush(device().thread()); }
  // Moves the manual clock on and runs what came due on the device's queues.
  void advance(int ms) {
    // The clock moves first, which makes the delayed tasks due. The device's own thread is flushed
    // last, so it also runs whatever the other queues handed to it.
    pump.clock().advance(std::chrono::milliseconds(ms));
    flush(device().pauseMonitorQueue());
    flush(device().unitStartQueue());
    flush(device().captureOffQueue());
    flushDevice();
  }
  // Brings playout and recording up and waits out the deferred start of recording. A failed
  // assertion leaves only this helper, not the test that called it.
  void startBoth() {
    ASSERT_EQ(adm->InitPlayout(), 0);
    ASSERT_EQ(adm->StartPlayout(), 0);
    ASSERT_EQ(adm->InitRecording(), 0);
    ASSERT_EQ(adm->StartRecording(), 0);
    advance(webrtc::AudioDeviceIOS::kDeferredRecordStartMs);
    // Drops the calls of the start, so that a test sees only those it causes itself.
    devices->calls.take();
  }

  // Declared first and so destroyed last, after the members that may still use its clock or the
  // main queue.
  platform::MainQueuePump pump;
  RTCAudioSession& session = RTCAudioSession::sharedInstance();
  std::shared_ptr<ExternalDevices> devices = std::make_shared<ExternalDevices>();
  std::shared_ptr<TestTransport> transport = std::make_shared<TestTransport>();
  std::unique_ptr<webrtc::AudioDeviceModuleIOS> adm;

 private:
  RTCAudioSessionConfiguration saved_;
};

}  // namespace audio_device_test
