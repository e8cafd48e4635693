/*
 * Accepts each send at once, turns it into a string and appends it to a list that a test reads
 * with sent() or empties with clearSent(). One mutex guards the list, so the sender may run on
 * another thread than the test. The other methods give fixed answers: the channel stays open even
 * after close(), reports nothing buffered and drops the delegate it is given, so it makes no
 * callbacks.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/webrtc/rtc_data_channel.h"

namespace platform::test {

// Takes the place of an open data channel and keeps what is sent on it: a binary message as it
// is, a text one with "(text)" after it.
class RecordingDataChannel : public RTCDataChannel {
 public:
  explicit RecordingDataChannel(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  bool isOrdered() const override { return true; }
  int maxRetransmits() const override { return -1; }
  int maxPacketLifeTime() const override { return -1; }
  std::string protocol() const override { return ""; }
  bool isNegotiated() const override { return false; }
  int channelId() const override { return 0; }
  RTCDataChannelState readyState() const override { return RTCDataChannelState::Open; }
  uint64_t bufferedAmount() const override { return 0; }
  void setDelegate(std::weak_ptr<RTCDataChannelDelegate>) override {}
  std::shared_ptr<RTCDataChannelDelegate> delegate() const override { return nullptr; }
  bool sendData(const RTCDataBuffer& buffer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Text "hi" is kept as "hi(text)" and binary "hi" as "hi", so one comparison covers payload
    // and kind.
    sent_.push_back(std::string(buffer.data().begin(), buffer.data().end()) +
                    (buffer.isBinary() ? "" : "(text)"));
    return true;
  }
  void close() override {}

  std::vector<std::string> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  void clearSent() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
  }

 private:
  const std::string label_;
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

}  // namespace platform::test
