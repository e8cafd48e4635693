/*
 * Carries audio between samples and packet payloads. When sending, a frame from the tone source or
 * from a recording is metered and then encoded. When receiving, packets pass through a reordering
 * buffer, and each entry it releases is decoded or filled in as a loss, then counted and metered.
 * The objects keep state between calls and take no lock, so calls on one object must not overlap.
 */
#include "platform/webrtc/audio_stages.h"

#include <algorithm>
#include <utility>

namespace platform::rtc {

int64_t AudioPacketBuffer::unwrap(uint16_t sequence) const {
  if (!highest_) return sequence;
  // The signed 16-bit difference picks the nearest candidate: with 65535 as the highest, sequence
  // 2 is 3 ahead and becomes 65538, while 65533 is 2 behind and stays 65533.
  return *highest_ + int16_t(uint16_t(sequence - uint16_t(*highest_)));
}

std::vector<AudioPacketBuffer::Entry> AudioPacketBuffer::insert(RtpPacket packet) {
  std::vector<Entry> out;
  int64_t at = unwrap(packet.sequence);
  if (next_ && (at - *next_ > kMaxGap || *next_ - at > kMaxGap)) {
    // The sender started over: what is held belongs to the old run and is played first.
    for (auto& [sequence, held] : held_) out.push_back({std::move(held)});
    held_.clear();
    next_.reset();
  }
  // The first packet of a run fixes its start, so one sent earlier but arriving later counts as
  // discarded.
  if (!next_) next_ = at;
  if (at < *next_ || held_.count(at)) {
    ++discarded_;
    return out;
  }
  if (!highest_ || at > *highest_) highest_ = at;
  held_.emplace(at, std::move(packet));
  release(out);
  return out;
}

void AudioPacketBuffer::release(std::vector<Entry>& out) {
  while (!held_.empty()) {
    auto first = held_.begin();
    if (first->first != *next_) {
      // With 10 due and 11 and 12 held, it waits. When 13 arrives three are held, so 10 goes out
      // as lost and 11 to 13 follow.
      if (held_.size() <= kMaxHeld) return;
      for (; *next_ < first->first; ++*next_) out.push_back({std::nullopt});
    }
    out.push_back({std::move(first->second)});
    held_.erase(first);
    ++*next_;
  }
}

// The discarded count is kept, as it covers the whole life of the buffer.
void AudioPacketBuffer::clear() {
  held_.clear();
  next_.reset();
  highest_.reset();
}

AudioSendChannel::AudioSendChannel(std::unique_ptr<AudioEncoder> encoder)
    : encoder_(std::move(encoder)), tone_(encoder_->sampleRateHz()) {}

bool AudioSendChannel::encodeNext(double volume, std::vector<uint8_t>& payload) {
  tone_.fill(encoder_->frameSamples(), encoder_->channels(), volume, pcm_);
  return encodePcm(payload);
}

bool AudioSendChannel::encodeFrame(const std::vector<int16_t>& mono, double volume,
                                   std::vector<uint8_t>& payload) {
  const size_t channels = size_t(std::max(encoder_->channels(), 1));
  pcm_.resize(mono.size() * channels);
  for (size_t i = 0; i < mono.size(); ++i) {
    const auto scaled = int16_t(std::clamp(mono[i] * volume, -32768.0, 32767.0));
    for (size_t c = 0; c < channels; ++c) pcm_[i * channels + c] = scaled;
  }
  return encodePcm(payload);
}

bool AudioSendChannel::encodePcm(std::vector<uint8_t>& payload) {
  // Metered before encoding, so the levels move on even when the encoder produces nothing.
  meter_.add(pcm_);
  dbov_ = audioLevelDbov(pcm_.data(), pcm_.size());
  return encoder_->encode(pcm_, payload);
}

AudioReceiveChannel::AudioReceiveChannel(std::unique_ptr<AudioDecoder> decoder)
    : decoder_(std::move(decoder)) {}

void AudioReceiveChannel::onPacket(RtpPacket packet, std::vector<int16_t>& pcm) {
  play(buffer_.insert(std::move(packet)), pcm);
}

void AudioReceiveChannel::play(const std::vector<AudioPacketBuffer::Entry>& entries,
                               std::vector<int16_t>& pcm) {
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t from = pcm.size();
    const auto& packet = entries[i].packet;
    if (packet) {
      int n = decoder_->decode(packet->payload.data(), packet->payload.size(), pcm);
      if (n > 0) {
        // Remembered so that a later loss is filled with as many samples as the last decoded frame
        // had.
        lastFrameSamples_ = n;
        count(n, false, pcm, from);
        continue;
      }
      // A payload that does not decode is played as a lost frame.
    }
    // The frame just before a packet can come from that packet's redundancy.
    const RtpPacket* next =
        i + 1 < entries.size() && entries[i + 1].packet ? &*entries[i + 1].packet : nullptr;
    int n =
        next ? decoder_->recover(next->payload.data(), next->payload.size(), lastFrameSamples_, pcm)
             : decoder_->conceal(lastFrameSamples_, pcm);
    count(n, true, pcm, from);
  }
}

void AudioReceiveChannel::count(int samples, bool concealed, std::vector<int16_t>& pcm,
                                size_t from) {
  (concealed ? concealedSamples_ : decodedSamples_) += uint64_t(std::max(samples, 0));
  // One call can append several entries to `pcm`; `from` limits the meter to this entry's samples.
  meter_.add(pcm.data() + from, pcm.size() - from);
}

void AudioReceiveChannel::reset() {
  buffer_.clear();
  meter_.reset();
  decoder_->reset();
  // Back to a 20 ms frame, 960 samples at 48000 Hz, for losses that come before anything is
  // decoded.
  lastFrameSamples_ = decoder_->sampleRateHz() / 50;
}

}  // namespace platform::rtc
