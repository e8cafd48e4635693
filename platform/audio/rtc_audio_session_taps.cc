// The session's raw-audio taps: captured and played-out PCM handed to the delegates, resampled
// to the record format or mixed, as audioFrameType asks.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/audio/rtc_audio_session.h"
#include "platform/dispatch/dispatch_queue.h"

namespace {

// Passed to delegates as the audio type. Mixed blocks also go out under the record value, since
// capture drives them.
constexpr int32_t kAudioTypeRecord = 1000;
constexpr int32_t kAudioTypePlayout = 1001;
// The mixing tap hands out blocks of this many samples, once this many captured are waiting.
constexpr size_t kMixedBlockSamples = 1024;
constexpr size_t kMixStartSamples = 2048;
constexpr double kKeepMilliseconds = 200;

// Copies the samples into bytes of their own, so a delegate may keep the block after the caller
// reuses its buffer. 480 samples become 960 bytes in the machine's byte order.
RTCAudioData copyOf(const int16_t* samples, size_t count) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(samples);
  return std::make_shared<const std::vector<uint8_t>>(bytes, bytes + count * sizeof(int16_t));
}

// The mixing type matches neither this nor tapsPlayout, so it reaches its own branch in both taps.
bool tapsRecord(int64_t type) {
  return type == RTCAudioFrameTypeRecord || type == RTCAudioFrameTypeRecordAndPlayout;
}

bool tapsPlayout(int64_t type) {
  return type == RTCAudioFrameTypePlayout || type == RTCAudioFrameTypeRecordAndPlayout;
}

// Mono to stereo repeats each sample; stereo to mono averages the pair.
std::vector<int16_t> remixed(const int16_t* data, size_t samples, uint32_t from, uint32_t to) {
  std::vector<int16_t> out;
  if (from == 1 && to == 2) {
    out.reserve(samples * 2);
    for (size_t i = 0; i < samples; ++i) out.insert(out.end(), 2, data[i]);
  } else if (from == 2 && to == 1) {
    out.reserve(samples / 2);
    // The sum is formed as int, so it cannot overflow; the division truncates toward zero, so 100
    // and 201 give 150. An unpaired last sample is dropped.
    for (size_t i = 0; i + 1 < samples; i += 2) out.push_back(int16_t((data[i] + data[i + 1]) / 2));
  }
  return out;
}

}  // namespace

uint32_t RTCAudioSession::recordSample() const { return recordSample_.load(); }

uint32_t RTCAudioSession::recordChannel() const { return recordChannel_.load(); }

void RTCAudioSession::getRecordedData(const int16_t* data, uint32_t dataSize, uint32_t sampleRate,
                                      uint32_t numOfChannels, uint32_t bitDepth,
                                      uint64_t timeStamp) {
  // dataSize is in bytes and samples counts all channels together, so 10 ms of 48000 Hz stereo is
  // 1920 bytes and 960 samples.
  const size_t samples = dataSize / sizeof(int16_t);
  if (!data || samples == 0) return;
  const int64_t type = audioFrameType();
  if (tapsRecord(type)) {
    // The conversion gives up tapMutex_ before it returns, so delegates run on the calling thread
    // without that lock and may call methods that take it, such as recordBufferSize.
    if (auto block = inRecordFormat(data, samples, sampleRate, numOfChannels)) {
      callbackAudioData(block->data, int32_t(block->sampleRate), int32_t(block->channels),
                        int32_t(bitDepth), timeStamp, kAudioTypeRecord);
    }
  } else if (type == RTCAudioFrameTypeRecordPlayoutMix) {
    auto mixed = nextMixedBlock(data, samples);
    if (!mixed) return;
    platform::DispatchQueue::main()->async(
        [this, mixed = std::move(*mixed), sampleRate, numOfChannels, bitDepth, timeStamp] {
          callbackAudioData(mixed, int32_t(sampleRate), int32_t(numOfChannels), int32_t(bitDepth),
                            timeStamp, kAudioTypeRecord);
        });
  }
}

// Until a record format is known the block goes out as captured. A channel count other than
// the record format's is remixed (mono and stereo only) so the data always matches the count
// it is delivered with; a block that cannot be converted is not delivered.
std::optional<RTCAudioSession::TappedBlock> RTCAudioSession::inRecordFormat(const int16_t* data,
                                                                            size_t samples,
                                                                            uint32_t sampleRate,
                                                                            uint32_t channels) {
  // Each value is read once, so the checks, the conversion and the labels on the returned block
  // agree even if the record format changes meanwhile.
  const uint32_t recordRate = recordSample();
  const uint32_t recordChannelCount = recordChannel();
  if (recordRate == 0 || recordChannelCount == 0) {
    return TappedBlock{copyOf(data, samples), sampleRate, channels};
  }
  // Declared outside the branch because data may point into it until the function returns.
  std::vector<int16_t> converted;
  // Channels are remixed before the rate changes, so the resampler is given the record channel
  // count.
  if (channels != recordChannelCount) {
    converted = remixed(data, samples, channels, recordChannelCount);
    if (converted.empty()) return std::nullopt;
    data = converted.data();
    samples = converted.size();
  }
  if (sampleRate == recordRate) {
    return TappedBlock{copyOf(data, samples), recordRate, recordChannelCount};
  }
  // The resampler and its output buffer are shared between calls, so the lock covers both the
  // conversion and the copy out of the buffer.
  std::lock_guard lock(tapMutex_);
  // For example, 441 samples at 44100 Hz become 441 * 48000 / 44100 = 480 at 48000 Hz. A source
  // rate of zero gives a length of zero, and the block is then dropped by the empty check below.
  const uint64_t targetSamples = sampleRate == 0 ? 0 : uint64_t(samples) * recordRate / sampleRate;
  // The whole buffer is delivered whatever count the resampler reports, so the zeros make any part
  // it leaves unwritten silent.
  recordBufferResample_.assign(targetSamples, 0);
  // The resampler's start-up delay leaves the end of the first block silent; every block
  // still has the length of its time at the record rate.
  const int written = pushResamplerRecord_.resample(
      data, int(samples), int(sampleRate), int(recordChannelCount), int(recordRate),
      recordBufferResample_.data(), recordBufferResample_.size());
  if (written < 0 || recordBufferResample_.empty()) return std::nullopt;
  return TappedBlock{copyOf(recordBufferResample_.data(), recordBufferResample_.size()), recordRate,
                     recordChannelCount};
}

// Captured audio sets the pace: each call appends its samples and yields at most one block. With
// 480 samples a call, and room for them in the buffer, the fifth call reaches 2400, hands out 1024
// and leaves 1376; the sixth yields nothing and the seventh, at 2336, yields again.
std::optional<RTCAudioData> RTCAudioSession::nextMixedBlock(const int16_t* data, size_t samples) {
  std::lock_guard lock(tapMutex_);
  appendBufferData(recordBuffer_, data, samples);
  if (!enoughBufferData(recordBuffer_, kMixStartSamples)) return std::nullopt;
  int16_t captured[kMixedBlockSamples];
  // Cannot fall short, because the check above found at least 2048 samples under the same lock.
  fetchBufferData(recordBuffer_, captured, kMixedBlockSamples);
  int16_t played[kMixedBlockSamples];
  // When too little playout is waiting, the captured block goes out unmixed and the playout
  // samples stay for a later block.
  if (!fetchBufferData(playoutBuffer_, played, kMixedBlockSamples)) {
    return copyOf(captured, kMixedBlockSamples);
  }
  int16_t mixed[kMixedBlockSamples];
  mixAudioWithBuffer1(captured, played, mixed, int32_t(kMixedBlockSamples));
  return copyOf(mixed, kMixedBlockSamples);
}

void RTCAudioSession::getPlayoutData(const int16_t* data, uint32_t dataSize, uint32_t sampleRate,
                                     uint32_t numOfChannels, uint32_t bitDepth) {
  const size_t samples = dataSize / sizeof(int16_t);
  if (!data || samples == 0) return;
  const int64_t type = audioFrameType();
  if (tapsPlayout(type)) {
    // Playout carries no time, and the zero keeps callbackAudioData from making the timestamped
    // call.
    callbackAudioData(copyOf(data, samples), int32_t(sampleRate), int32_t(numOfChannels),
                      int32_t(bitDepth), 0, kAudioTypePlayout);
  } else if (type == RTCAudioFrameTypeRecordPlayoutMix) {
    // Playout is only stored here; nextMixedBlock consumes it when captured audio arrives.
    std::lock_guard lock(tapMutex_);
    appendBufferData(playoutBuffer_, data, samples);
  }
}

// Both buffers are emptied under one lock, so no mix can pair new captured audio with old playout.
void RTCAudioSession::resetRecording() {
  std::lock_guard lock(tapMutex_);
  resetBufferData(recordBuffer_);
  resetBufferData(playoutBuffer_);
}

void RTCAudioSession::callbackAudioData(const RTCAudioData& data, int32_t sampleRate,
                                        int32_t numOfChannels, int32_t bitDepth, uint64_t timeStamp,
                                        int32_t audioType) {
  for (const auto& d : liveDelegates()) {
    d->audioSessionGetAudioData(*this, data, sampleRate, numOfChannels, bitDepth, audioType);
    // The timestamped call comes in addition to the plain one, so a delegate that handles both
    // receives the block twice.
    if (timeStamp != 0) {
      d->audioSessionGetAudioData(*this, data, sampleRate, numOfChannels, bitDepth, timeStamp,
                                  audioType);
    }
  }
}

void RTCAudioSession::mixAudioWithBuffer1(const int16_t* buffer1, const int16_t* buffer2,
                                          int16_t* mixedBuffer, int32_t sampleNums) {
  for (int32_t i = 0; i < sampleNums; ++i) {
    const int32_t a = buffer1[i];
    const int32_t b = buffer2[i];
    const double sum = double(a + b);
    const double product = double(a * b) / 32767.0;
    // The sign bit of a & b is set only when both samples are negative. The product term pulls
    // like-signed sums back into 16-bit range: 16384 and 16384 give 32768 - 8192.25, truncated to
    // 24575, and the two negatives give -24575.
    const double mixed = (a & b) < 0 ? sum + product : sum - product;
    mixedBuffer[i] = int16_t(uint16_t(uint32_t(int32_t(std::trunc(mixed)))));
  }
}

// Takes no lock itself; callers hold tapMutex_.
void RTCAudioSession::appendBufferData(std::vector<int16_t>& buffer, const int16_t* data,
                                       uint64_t size) const {
  if (data && size > 0) buffer.insert(buffer.end(), data, data + size);
  const double limit = sampleRate() * double(outputNumberOfChannels()) * kKeepMilliseconds / 1000;
  const size_t keep = limit > 0 ? size_t(limit) : 0;
  // Drops the oldest samples beyond 200 ms. At 48000 Hz mono the limit is 9600, so 10000 waiting
  // samples lose their first 400. A limit of zero empties the buffer.
  if (buffer.size() > keep) buffer.erase(buffer.begin(), buffer.end() - ptrdiff_t(keep));
}

// All or nothing: on false, neither the buffer nor the destination has changed.
bool RTCAudioSession::fetchBufferData(std::vector<int16_t>& buffer, int16_t* data, uint64_t size) {
  if (!data || buffer.size() < size) return false;
  std::copy_n(buffer.begin(), size, data);
  buffer.erase(buffer.begin(), buffer.begin() + ptrdiff_t(size));
  return true;
}

bool RTCAudioSession::enoughBufferData(const std::vector<int16_t>& buffer, uint64_t size) {
  return buffer.size() >= size;
}

void RTCAudioSession::resetBufferData(std::vector<int16_t>& buffer) { buffer.clear(); }

// Counts samples, not bytes, over all channels.
size_t RTCAudioSession::recordBufferSize() const {
  std::lock_guard lock(tapMutex_);
  return recordBuffer_.size();
}

size_t RTCAudioSession::playoutBufferSize() const {
  std::lock_guard lock(tapMutex_);
  return playoutBuffer_.size();
}
