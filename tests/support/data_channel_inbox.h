#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/webrtc/rtc_data_channel.h"

namespace platform::test {

// The messages of one side's data channels in arrival order, from the signaling thread, for a
// test to read from its own.
class DataChannelInbox : public ::RTCDataChannelDelegate {
 public:
  void dataChannelDidReceiveMessageWithBuffer(const std::shared_ptr<::RTCDataChannel>&,
                                              const ::RTCDataBuffer& buffer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.emplace_back(buffer.data().begin(), buffer.data().end());
  }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

}  // namespace platform::test
