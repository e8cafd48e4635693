/*
 * Connects one audio device to any number of capture queues and playout sources, all holding mono
 * audio at the engine's rate. Recorded blocks are downmixed, resampled and copied to each live
 * queue; for playout the live sources are summed, clamped, resampled and spread over the device's
 * channels. The transport knows its streams by weak pointers, and the handles it gives out own
 * them. Adding or releasing a handle posts an update to the control queue, which starts or stops
 * each direction. The stream lists are guarded by mutex_, which the audio callbacks share with the
 * control queue.
 */
#include "platform/webrtc/voice_engine_transport.h"

#include <algorithm>
#include <iterator>

#include "platform/webrtc/adm_helpers.h"

namespace platform::rtc {

namespace {

// Averages `frames` interleaved frames of `channels` channels into `mono`.
template <typename Out>
void downmix(const int16_t* interleaved, size_t frames, size_t channels, Out mono) {
  // Zero channels count as one, which also keeps the division below from dividing by zero.
  const size_t step = std::max<size_t>(1, channels);
  for (size_t i = 0; i < frames; ++i, ++mono) {
    // Summed in 32 bits, as 30000 + 30000 does not fit in 16; the average, 30000, does again.
    int32_t sum = 0;
    for (size_t c = 0; c < step; ++c) sum += interleaved[i * step + c];
    *mono = int16_t(sum / int32_t(step));
  }
}

// What the device holds: the device must not keep the transport (which owns the device) alive,
// and it may still call in for a moment after the transport is gone.
class TransportForwarder : public AudioTransport {
 public:
  explicit TransportForwarder(std::weak_ptr<AudioTransport> target) : target_(std::move(target)) {}
  void RecordedDataIsAvailable(const int16_t* audio, size_t samplesPerChannel, size_t channels,
                               int sampleRateHz) override {
    // The locked pointer keeps the transport alive until the call returns, even if its last other
    // owner lets go meanwhile.
    if (auto target = target_.lock()) {
      target->RecordedDataIsAvailable(audio, samplesPerChannel, channels, sampleRateHz);
    }
  }
  void NeedMorePlayData(size_t samplesPerChannel, size_t channels, int sampleRateHz,
                        int16_t* audio) override {
    if (auto target = target_.lock()) {
      target->NeedMorePlayData(samplesPerChannel, channels, sampleRateHz, audio);
    } else {
      // With the transport gone the buffer is filled with silence, or the device would play
      // whatever it held.
      std::fill(audio, audio + samplesPerChannel * std::max<size_t>(1, channels), int16_t(0));
    }
  }

 private:
  const std::weak_ptr<AudioTransport> target_;
};

}  // namespace

// ---- Queues ----

void PcmQueue::push(const int16_t* pcm, size_t count) {
  // The newest samples win: with room for 100 and 90 waiting, a push of 30 drops the 20 oldest. A
  // single push larger than the capacity keeps its own tail.
  std::lock_guard lock(mutex_);
  samples_.insert(samples_.end(), pcm, pcm + count);
  if (samples_.size() > capacity_) {
    samples_.erase(samples_.begin(),
                   samples_.begin() + std::ptrdiff_t(samples_.size() - capacity_));
  }
}

// All or nothing: with fewer than count samples waiting, out and the queue stay as they were.
bool PcmQueue::pop(size_t count, std::vector<int16_t>& out) {
  std::lock_guard lock(mutex_);
  if (samples_.size() < count) return false;
  out.assign(samples_.begin(), samples_.begin() + std::ptrdiff_t(count));
  samples_.erase(samples_.begin(), samples_.begin() + std::ptrdiff_t(count));
  return true;
}

size_t PcmQueue::size() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

void PlayoutSource::push(const std::vector<int16_t>& pcm, int channels) {
  const size_t step = size_t(std::max(channels, 1));
  std::lock_guard lock(mutex_);
  // Samples that do not fill a whole frame at the end are left out: 5 samples of stereo make 2
  // frames.
  downmix(pcm.data(), pcm.size() / step, step, std::back_inserter(mono_));
  // At most a second waits: a source that nobody plays does not grow without end.
  const size_t limit = VoiceEngineTransport::kEngineRateHz;
  if (mono_.size() > limit) {
    mono_.erase(mono_.begin(), mono_.begin() + std::ptrdiff_t(mono_.size() - limit));
  }
}

void PlayoutSource::mixInto(std::vector<int32_t>& mix, size_t frames) {
  std::lock_guard lock(mutex_);
  const size_t prebuffer = size_t(VoiceEngineTransport::kEngineRateHz / 1000 * kPrebufferMs);
  // A source that is not playing adds nothing until the prebuffer has filled, so it does not start
  // with just a few samples in hand and run dry at once.
  if (!playing_ && mono_.size() < prebuffer) return;
  // A short block still plays what is left, but ends the run, so the source has to fill its
  // prebuffer again before it is heard.
  playing_ = mono_.size() >= frames;
  const size_t n = std::min(frames, mono_.size());
  // Adds to what other sources put in; mix must hold at least frames entries. The part past n
  // stays as it was.
  for (size_t i = 0; i < n; ++i) mix[i] += mono_[i];
  mono_.erase(mono_.begin(), mono_.begin() + std::ptrdiff_t(n));
}

// ---- Transport ----

std::shared_ptr<VoiceEngineTransport> VoiceEngineTransport::create(
    std::shared_ptr<AudioDeviceModule> device) {
  std::shared_ptr<VoiceEngineTransport> transport(new VoiceEngineTransport(std::move(device)));
  // Registered here and not in the constructor, because the forwarder needs a weak pointer and no
  // shared owner exists until construction is over.
  transport->device_->RegisterAudioCallback(std::make_shared<TransportForwarder>(transport));
  // Posted before the caller gets the transport, and so ahead of any update that could start the
  // device.
  transport->control_->async([device = transport->device_] { webrtc::adm_helpers::Init(*device); });
  return transport;
}

VoiceEngineTransport::VoiceEngineTransport(std::shared_ptr<AudioDeviceModule> device)
    : device_(std::move(device)), control_(DispatchQueue::create("voice_engine")) {}

VoiceEngineTransport::~VoiceEngineTransport() {
  // No update runs now (each holds the transport while it runs). The device is stopped on the
  // control queue like every other start and stop; the task keeps the queue until it is done.
  if (!recording_ && !playing_) return;
  // The last reference can go on a device thread, through the forwarder's lock, so the stop is
  // posted and not made here. The task captures the device and the flags but not the transport,
  // which is already being destroyed.
  control_->async(
      [device = device_, queue = control_, record = recording_, play = playing_]() mutable {
        if (record) device->StopRecording();
        if (play) device->StopPlayout();
        device.reset();
        queue.reset();
      });
}

// Removes expired entries and returns owners of the rest, so callers can use the items after
// letting the lock go. The caller must hold mutex_.
template <typename T>
std::vector<std::shared_ptr<T>> VoiceEngineTransport::live(std::vector<std::weak_ptr<T>>& list) {
  std::vector<std::shared_ptr<T>> out;
  std::erase_if(list, [&](const std::weak_ptr<T>& weak) {
    auto strong = weak.lock();
    if (!strong) return true;
    out.push_back(std::move(strong));
    return false;
  });
  return out;
}

// Returns a handle that points at the item but whose deleter holds the real owner. When the last
// copy of the handle goes, the deleter frees the item and posts an update; the list itself keeps
// nothing alive.
template <typename T>
std::shared_ptr<T> VoiceEngineTransport::attach(std::vector<std::weak_ptr<T>>& list,
                                                std::shared_ptr<T> item) {
  {
    std::lock_guard lock(mutex_);
    list.push_back(item);
  }
  update();
  // The device stops the direction once the last stream lets its item go.
  return std::shared_ptr<T>(item.get(), [item, weak = weak_from_this()](T*) mutable {
    // Let go before the update is posted, or the task could still find the item alive and leave
    // the device running. The transport is held weakly so that a handle does not extend its life.
    item.reset();
    if (auto self = weak.lock()) self->update();
  });
}

std::shared_ptr<PcmQueue> VoiceEngineTransport::addCapture() {
  // Half a second of the engine's mono audio.
  return attach(captures_, std::make_shared<PcmQueue>(size_t(kEngineRateHz / 2)));
}

std::shared_ptr<PlayoutSource> VoiceEngineTransport::addPlayout() {
  return attach(playouts_, std::make_shared<PlayoutSource>());
}

// Works out from the lists what is wanted now and compares it with what was last set, so repeated
// updates do no harm and calls close together settle on the latest state.
void VoiceEngineTransport::update() {
  control_->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    bool record = false, play = false;
    {
      // The lock covers the lists alone. Audio callbacks take the same mutex, so a device call
      // that waits for a running callback would deadlock if made under it.
      std::lock_guard lock(self->mutex_);
      record = !live(self->captures_).empty();
      play = !live(self->playouts_).empty();
    }
    auto& device = *self->device_;
    if (record != self->recording_) {
      self->recording_ = record;
      if (record) {
        if (device.InitRecording() == 0) device.StartRecording();
      } else {
        device.StopRecording();
      }
    }
    if (play != self->playing_) {
      self->playing_ = play;
      if (play) {
        if (device.InitPlayout() == 0) device.StartPlayout();
      } else {
        device.StopPlayout();
      }
    }
  });
}

void VoiceEngineTransport::RecordedDataIsAvailable(const int16_t* audio, size_t samplesPerChannel,
                                                   size_t channels, int sampleRateHz) {
  captureMono_.resize(samplesPerChannel);
  downmix(audio, samplesPerChannel, channels, captureMono_.begin());
  const int16_t* engine = captureMono_.data();
  size_t count = samplesPerChannel;
  if (sampleRateHz != kEngineRateHz && sampleRateHz > 0) {
    // Room for the same stretch of time at the engine's rate, plus 16 samples to spare: 480
    // samples at twice the engine's rate need 240 and get 256.
    captureEngine_.assign(samplesPerChannel * kEngineRateHz / size_t(sampleRateHz) + 16, 0);
    const int written =
        captureResampler_.resample(captureMono_.data(), int(samplesPerChannel), sampleRateHz, 1,
                                   kEngineRateHz, captureEngine_.data(), captureEngine_.size());
    if (written <= 0) return;
    engine = captureEngine_.data();
    count = size_t(written);
  }
  std::vector<std::shared_ptr<PcmQueue>> queues;
  {
    std::lock_guard lock(mutex_);
    // Owners are collected under the lock and the samples pushed after it, so copying audio holds
    // up neither attach nor update.
    queues = live(captures_);
  }
  for (const auto& queue : queues) queue->push(engine, count);
}

void VoiceEngineTransport::NeedMorePlayData(size_t samplesPerChannel, size_t channels,
                                            int sampleRateHz, int16_t* audio) {
  const size_t step = std::max<size_t>(1, channels);
  // The engine samples that cover the device's block, rounded down: 480 at twice the engine's rate
  // take 240 from each source. A rate of zero or less is treated as the engine's own.
  const size_t frames = sampleRateHz > 0 ? samplesPerChannel * kEngineRateHz / size_t(sampleRateHz)
                                         : samplesPerChannel;
  // Starts from zeros, so without sources, or with sources still filling up, the device gets
  // silence.
  mix_.assign(frames, 0);
  std::vector<std::shared_ptr<PlayoutSource>> sources;
  {
    std::lock_guard lock(mutex_);
    sources = live(playouts_);
  }
  for (const auto& source : sources) source->mixInto(mix_, frames);
  playoutEngine_.resize(frames);
  for (size_t i = 0; i < frames; ++i) {
    // Clamped after all sources are in: 20000 + 20000 becomes 32767, while 20000 + 20000 - 15000
    // is 25000 and passes unchanged.
    playoutEngine_[i] = int16_t(std::clamp<int32_t>(mix_[i], INT16_MIN, INT16_MAX));
  }
  const int16_t* mono = playoutEngine_.data();
  if (sampleRateHz != kEngineRateHz && sampleRateHz > 0) {
    // Zeroed first, so samples that the resampler does not write are silent.
    playoutDevice_.assign(samplesPerChannel, 0);
    playoutResampler_.resample(playoutEngine_.data(), int(frames), kEngineRateHz, 1, sampleRateHz,
                               playoutDevice_.data(), playoutDevice_.size());
    mono = playoutDevice_.data();
  }
  for (size_t i = 0; i < samplesPerChannel; ++i) {
    // Each channel gets the same mono sample, so the device's buffer must hold samplesPerChannel
    // times step samples.
    for (size_t c = 0; c < step; ++c) audio[i * step + c] = mono[i];
  }
}

}  // namespace platform::rtc
