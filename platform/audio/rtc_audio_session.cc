#include "platform/audio/rtc_audio_session.h"

#include <algorithm>

#include "platform/audio/pcm_resampler.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/log/log.h"

namespace {

std::mutex& webRTCConfigurationMutex() {
  static std::mutex mutex;
  return mutex;
}

RTCAudioSessionConfiguration& storedWebRTCConfiguration() {
  static RTCAudioSessionConfiguration configuration;
  return configuration;
}

}  // namespace

RTCAudioSessionConfiguration RTCAudioSessionConfiguration::webRTCConfiguration() {
  std::lock_guard lock(webRTCConfigurationMutex());
  return storedWebRTCConfiguration();
}

void RTCAudioSessionConfiguration::setWebRTCConfiguration(
    const RTCAudioSessionConfiguration& configuration) {
  std::lock_guard lock(webRTCConfigurationMutex());
  storedWebRTCConfiguration() = configuration;
}

RTCAudioSession& RTCAudioSession::sharedInstance() {
  static RTCAudioSession session;
  return session;
}

RTCAudioSession::RTCAudioSession() : pushResamplerRecord_(std::make_unique<PcmResampler>()) {}
RTCAudioSession::~RTCAudioSession() = default;

void RTCAudioSession::addDelegate(std::weak_ptr<RTCAudioSessionDelegate> delegate) {
  std::lock_guard lock(mutex_);
  std::erase_if(delegates_, [](const auto& d) { return d.expired(); });
  delegates_.push_back(std::move(delegate));
}

void RTCAudioSession::removeDelegate(const std::shared_ptr<RTCAudioSessionDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  std::erase_if(delegates_, [&](const auto& d) {
    auto live = d.lock();
    return !live || live == delegate;
  });
}

std::vector<std::shared_ptr<RTCAudioSessionDelegate>> RTCAudioSession::liveDelegates() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<RTCAudioSessionDelegate>> live;
  for (const auto& d : delegates_) {
    if (auto delegate = d.lock()) live.push_back(std::move(delegate));
  }
  return live;
}

#define RTC_AUDIO_SESSION_PROPERTY(Type, getter, setter, member) \
  Type RTCAudioSession::getter() const {                         \
    std::lock_guard lock(mutex_);                                \
    return member;                                               \
  }                                                              \
  void RTCAudioSession::setter(Type value) {                     \
    std::lock_guard lock(mutex_);                                \
    member = value;                                              \
  }

RTC_AUDIO_SESSION_PROPERTY(bool, isAudioEnabled, setIsAudioEnabled, isAudioEnabled_)
RTC_AUDIO_SESSION_PROPERTY(int64_t, audioFrameType, setAudioFrameType, audioFrameType_)
RTC_AUDIO_SESSION_PROPERTY(bool, isAudioSpeakerMute, setIsAudioSpeakerMute, isAudioSpeakerMute_)
RTC_AUDIO_SESSION_PROPERTY(bool, disableAudioLocalCapture, setDisableAudioLocalCapture,
                           disableAudioLocalCapture_)
RTC_AUDIO_SESSION_PROPERTY(bool, isMicphoneMute, setIsMicphoneMute, isMicphoneMute_)
#undef RTC_AUDIO_SESSION_PROPERTY

std::shared_ptr<RTCAudioSessionExternalAudioDeleagte> RTCAudioSession::externalAudioDelegate()
    const {
  std::lock_guard lock(mutex_);
  return externalAudioDelegate_.lock();
}

void RTCAudioSession::setExternalAudioDelegate(
    std::weak_ptr<RTCAudioSessionExternalAudioDeleagte> delegate) {
  std::lock_guard lock(mutex_);
  externalAudioDelegate_ = std::move(delegate);
}

std::shared_ptr<RTCAudioSessionExternalAudioProcessDeleagte>
RTCAudioSession::externalAudioProcessDelegate() const {
  std::lock_guard lock(mutex_);
  return externalAudioProcessDelegate_.lock();
}

void RTCAudioSession::setExternalAudioProcessDelegate(
    std::weak_ptr<RTCAudioSessionExternalAudioProcessDeleagte> delegate) {
  std::lock_guard lock(mutex_);
  externalAudioProcessDelegate_ = std::move(delegate);
}

std::shared_ptr<RTCExternalAudioRecordDevice> RTCAudioSession::createExternalRecord(
    std::shared_ptr<RTCExternalAudioRecordClientDelegate> client) {
  auto delegate = externalAudioDelegate();
  return delegate ? delegate->createExternalRecord(std::move(client)) : nullptr;
}

std::shared_ptr<RTCExternalAudioPlayerDevice> RTCAudioSession::createExternalPlayer(
    std::shared_ptr<RTCExternalAudioPlayerClientDelegate> client) {
  auto delegate = externalAudioDelegate();
  return delegate ? delegate->createExternalPlayer(std::move(client)) : nullptr;
}

std::shared_ptr<RTCExternalAudioProcessDevice> RTCAudioSession::createExternalProcess() {
  auto delegate = externalAudioProcessDelegate();
  return delegate ? delegate->createExternalProcess() : nullptr;
}

bool RTCAudioSession::enableExternalAudio() const { return externalAudioDelegate() != nullptr; }

bool RTCAudioSession::enableExternalAudioProcess() const {
  return externalAudioProcessDelegate() != nullptr;
}

void RTCAudioSession::lockForConfiguration() { configurationLock_.lock(); }

void RTCAudioSession::unlockForConfiguration() { configurationLock_.unlock(); }

bool RTCAudioSession::setConfiguration(const RTCAudioSessionConfiguration& configuration,
                                       RTCAudioSessionError* error) {
  return setConfiguration(configuration, isActive(), error);
}

bool RTCAudioSession::setConfiguration(const RTCAudioSessionConfiguration& configuration,
                                       bool active, RTCAudioSessionError* error) {
  // The application's devices own the audio: the platform session is left as it is.
  if (enableExternalAudio()) return true;
  auto refuse = [error](const char* reason) {
    if (error) *error = {"The audio session configuration could not be applied.", reason};
    return false;
  };
  if (configuration.category.empty()) return refuse("no category given");
  if (configuration.mode.empty()) return refuse("no mode given");
  if (!(configuration.sampleRate > 0)) return refuse("the sample rate is not positive");
  if (configuration.inputNumberOfChannels < 1 || configuration.outputNumberOfChannels < 1) {
    return refuse("a channel count is below one");
  }
  bool activated = false;
  bool deactivated = false;
  {
    std::lock_guard lock(mutex_);
    configuration_ = configuration;
    activated = active && !isActive_;
    deactivated = !active && isActive_;
    isActive_ = active;
  }
  for (const auto& d : liveDelegates()) {
    if (activated) d->audioSessionDidActivate(*this);
    if (deactivated) d->audioSessionDidDeactivate(*this);
  }
  return true;
}

RTCAudioSessionConfiguration RTCAudioSession::configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

bool RTCAudioSession::isActive() const {
  std::lock_guard lock(mutex_);
  return isActive_;
}

std::string RTCAudioSession::category() const {
  std::lock_guard lock(mutex_);
  return configuration_.category;
}

uint64_t RTCAudioSession::categoryOptions() const {
  std::lock_guard lock(mutex_);
  return configuration_.categoryOptions;
}

bool RTCAudioSession::setMode(const std::string& mode, std::string* error) {
  if (mode.empty()) {
    if (error) *error = "no audio session mode given";
    return false;
  }
  std::lock_guard lock(mutex_);
  configuration_.mode = mode;
  return true;
}

std::string RTCAudioSession::mode() const {
  std::lock_guard lock(mutex_);
  return configuration_.mode;
}

bool RTCAudioSession::overrideOutputAudioPort(uint64_t portOverride, std::string* error) {
  if (portOverride != kRTCAudioSessionPortOverrideNone &&
      portOverride != kRTCAudioSessionPortOverrideSpeaker) {
    if (error) *error = "unknown output port override";
    return false;
  }
  uint64_t previous = 0;
  {
    std::lock_guard lock(mutex_);
    previous = portOverride_;
    portOverride_ = portOverride;
  }
  if (previous == portOverride) return true;
  const auto previousRoute = routeFor(previous);
  for (const auto& d : liveDelegates()) {
    d->audioSessionDidChangeRoute(*this, kRTCAudioSessionRouteChangeReasonOverride, previousRoute);
  }
  return true;
}

uint64_t RTCAudioSession::portOverride() const {
  std::lock_guard lock(mutex_);
  return portOverride_;
}

RTCAudioSessionRouteDescription RTCAudioSession::routeFor(uint64_t portOverride) const {
  RTCAudioSessionRouteDescription route;
  route.inputs.push_back({kRTCAudioSessionPortBuiltInMic, "iPhone Microphone", std::nullopt});
  if (portOverride == kRTCAudioSessionPortOverrideSpeaker) {
    route.outputs.push_back({kRTCAudioSessionPortBuiltInSpeaker, "Speaker", std::nullopt});
  } else {
    route.outputs.push_back({kRTCAudioSessionPortBuiltInReceiver, "Receiver", std::nullopt});
  }
  return route;
}

RTCAudioSessionRouteDescription RTCAudioSession::currentRoute() const {
  return routeFor(portOverride());
}

void RTCAudioSession::resetAudioUnit() {
  {
    std::lock_guard lock(mutex_);
    ++audioUnitResets_;
  }
  for (const auto& d : liveDelegates()) d->audioSessionDidResetAudioUnit(*this);
}

int64_t RTCAudioSession::audioUnitResetCount() const {
  std::lock_guard lock(mutex_);
  return audioUnitResets_;
}

void RTCAudioSession::notifyDidStartPlayOrRecord() {
  for (const auto& d : liveDelegates()) d->audioSessionDidStartPlayOrRecord(*this);
}

void RTCAudioSession::notifyDidStopPlayOrRecord() {
  for (const auto& d : liveDelegates()) d->audioSessionDidStopPlayOrRecord(*this);
}

void RTCAudioSession::notifyPlayPauseStart() {
  for (const auto& d : liveDelegates()) d->didAudioPlayPauseStart(*this);
}

void RTCAudioSession::notifyPlayPauseStop() {
  for (const auto& d : liveDelegates()) d->didAudioPlayPauseStop(*this);
}

bool RTCAudioSession::beginWebRTCSession(RTCAudioSessionError*) { return true; }

bool RTCAudioSession::endWebRTCSession(RTCAudioSessionError*) { return true; }

bool RTCAudioSession::configureWebRTCSession(RTCAudioSessionError* error) {
  if (enableExternalAudio()) return true;
  platform::log::logf(platform::log::Level::Info, "Configuring audio session for WebRTC.");
  const auto configuration = RTCAudioSessionConfiguration::webRTCConfiguration();
  RTCAudioSessionError failure;
  if (!setConfiguration(configuration, true, &failure)) {
    platform::log::logf(platform::log::Level::Error, "Failed to set WebRTC audio configuration: %s",
                        failure.localizedDescription.c_str());
    if (error) *error = failure;
  }
  std::lock_guard lock(mutex_);
  recordSample_ = uint32_t(configuration.sampleRate);
  recordChannel_ = uint32_t(configuration.inputNumberOfChannels);
  return true;
}

bool RTCAudioSession::unconfigureWebRTCSession(RTCAudioSessionError*) {
  if (enableExternalAudio()) return true;
  platform::log::logf(platform::log::Level::Info, "Unconfiguring audio session for WebRTC.");
  setConfiguration(configuration(), false, nullptr);
  return true;
}

bool RTCAudioSession::isInterrupted() const { return false; }

bool RTCAudioSession::canPlayOrRecord() const { return !isInterrupted(); }

double RTCAudioSession::sampleRate() const { return configuration().sampleRate; }

double RTCAudioSession::IOBufferDuration() const { return configuration().ioBufferDuration; }

uint32_t RTCAudioSession::recordSample() const {
  std::lock_guard lock(mutex_);
  return recordSample_;
}

uint32_t RTCAudioSession::recordChannel() const {
  std::lock_guard lock(mutex_);
  return recordChannel_;
}

namespace {

constexpr uint64_t kMixBlockSamples = 1024;

}  // namespace

void RTCAudioSession::getRecordedData(const int16_t* data, uint32_t dataSize, uint32_t sampleRate,
                                      uint32_t numOfChannels, uint32_t bitDepth,
                                      uint64_t timeStamp) {
  const int64_t type = audioFrameType();
  if (type == RTCAudioFrameTypeRecordPlayoutMix) {
    RTCAudioData block;
    {
      std::lock_guard lock(tapMutex_);
      appendBufferData(recordBuffer_, data, dataSize / 2);
      if (!enoughBufferData(recordBuffer_, 2 * kMixBlockSamples)) return;
      std::vector<int16_t> captured(kMixBlockSamples);
      fetchBufferData(recordBuffer_, captured.data(), kMixBlockSamples);
      std::vector<int16_t> played(kMixBlockSamples);
      if (fetchBufferData(playoutBuffer_, played.data(), kMixBlockSamples)) {
        mixedBuffer_.assign(kMixBlockSamples, 0);
        mixAudioWithBuffer1(captured.data(), played.data(), mixedBuffer_.data(),
                            int32_t(kMixBlockSamples));
        captured = mixedBuffer_;
      }
      const auto* bytes = reinterpret_cast<const uint8_t*>(captured.data());
      block = std::make_shared<const std::vector<uint8_t>>(bytes, bytes + 2 * kMixBlockSamples);
    }
    platform::DispatchQueue::main()->async(
        [this, block, sampleRate, numOfChannels, bitDepth, timeStamp] {
          callbackAudioData(block, int32_t(sampleRate), int32_t(numOfChannels), int32_t(bitDepth),
                            timeStamp, RTCAudioFrameTypeRecord);
        });
    return;
  }
  if (type != RTCAudioFrameTypeRecord && type != RTCAudioFrameTypeRecordAndPlayout) return;
  // Until a WebRTC configuration gave a record format (never while external audio is on), the
  // block goes out in its own.
  const uint32_t rate = recordSample() ? recordSample() : sampleRate;
  const uint32_t channels = recordSample() ? recordChannel() : numOfChannels;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  RTCAudioData block;
  if (sampleRate == rate && numOfChannels == channels) {
    block = std::make_shared<const std::vector<uint8_t>>(bytes, bytes + dataSize);
  } else {
    const uint32_t target = sampleRate == 0 ? 0 : uint32_t(uint64_t(dataSize) * rate / sampleRate);
    recordBufferResample_.assign(target / 2, 0);
    const int written = pushResamplerRecord_->resample(
        data, int(dataSize / 2), int(sampleRate), int(numOfChannels), int(rate),
        recordBufferResample_.data(), recordBufferResample_.size());
    const auto* out = reinterpret_cast<const uint8_t*>(recordBufferResample_.data());
    block = std::make_shared<const std::vector<uint8_t>>(
        out, out + (written > 0 ? std::min<size_t>(target, recordBufferResample_.size() * 2) : 0));
  }
  callbackAudioData(block, int32_t(rate), int32_t(channels), int32_t(bitDepth), timeStamp,
                    RTCAudioFrameTypeRecord);
}

void RTCAudioSession::getPlayoutData(const int16_t* data, uint32_t dataSize, uint32_t sampleRate,
                                     uint32_t numOfChannels, uint32_t bitDepth) {
  const int64_t type = audioFrameType();
  if (type == RTCAudioFrameTypeRecordPlayoutMix) {
    std::lock_guard lock(tapMutex_);
    appendBufferData(playoutBuffer_, data, dataSize / 2);
    return;
  }
  if (type != RTCAudioFrameTypePlayout && type != RTCAudioFrameTypeRecordAndPlayout) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  callbackAudioData(std::make_shared<const std::vector<uint8_t>>(bytes, bytes + dataSize),
                    int32_t(sampleRate), int32_t(numOfChannels), int32_t(bitDepth), 0,
                    RTCAudioFrameTypePlayout);
}

void RTCAudioSession::callbackAudioData(const RTCAudioData& data, int32_t sampleRate,
                                        int32_t numOfChannels, int32_t bitDepth, uint64_t timeStamp,
                                        int32_t audioType) {
  for (const auto& d : liveDelegates()) {
    d->audioSessionGetAudioData(*this, data, sampleRate, numOfChannels, bitDepth, audioType);
    if (timeStamp != 0) {
      d->audioSessionGetAudioData(*this, data, sampleRate, numOfChannels, bitDepth, timeStamp,
                                  audioType);
    }
  }
}

void RTCAudioSession::resetRecording() {
  std::lock_guard lock(tapMutex_);
  resetBufferData(recordBuffer_);
  resetBufferData(playoutBuffer_);
}

void RTCAudioSession::appendBufferData(std::vector<int16_t>& buffer, const int16_t* data,
                                       uint64_t size) const {
  buffer.insert(buffer.end(), data, data + size);
  const auto limit =
      uint64_t(sampleRate() * double(configuration().outputNumberOfChannels) * 200.0 / 1000.0);
  if (buffer.size() > limit) {
    buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(buffer.size() - limit));
  }
}

bool RTCAudioSession::fetchBufferData(std::vector<int16_t>& buffer, int16_t* data, uint64_t size) {
  if (!data || buffer.size() < size) return false;
  std::copy_n(buffer.begin(), size, data);
  buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(size));
  return true;
}

bool RTCAudioSession::enoughBufferData(const std::vector<int16_t>& buffer, uint64_t size) {
  return buffer.size() >= size;
}

void RTCAudioSession::resetBufferData(std::vector<int16_t>& buffer) { buffer.clear(); }

void RTCAudioSession::mixAudioWithBuffer1(const int16_t* buffer1, const int16_t* buffer2,
                                          int16_t* mixedBuffer, int32_t sampleNums) {
  for (int32_t i = 0; i < sampleNums; ++i) {
    const int32_t a = buffer1[i], b = buffer2[i];
    const double sum = double(a + b);
    const double product = double(a * b) / 32767.0;
    const double mixed = (a & b) < 0 ? sum + product : sum - product;
    mixedBuffer[i] = int16_t(uint16_t(uint32_t(int32_t(mixed))));
  }
}

size_t RTCAudioSession::recordBufferSize() const {
  std::lock_guard lock(tapMutex_);
  return recordBuffer_.size();
}

size_t RTCAudioSession::playoutBufferSize() const {
  std::lock_guard lock(tapMutex_);
  return playoutBuffer_.size();
}

void RTCAudioSession::notifyDidDetectPlayoutGlitch(int64_t totalNumberOfGlitches) {
  for (const auto& d : liveDelegates()) {
    d->audioSessionDidDetectPlayoutGlitch(*this, totalNumberOfGlitches);
  }
}
