/*
 * Turns the level samples of one remote user into delegate calls that demote the user to audio
 * only or restore its video. routeState() compares each sample with the previous one to choose the
 * path. A demotion is reported at once, while a restore first draws from a limited budget and is
 * then finished by a task on the main queue.
 */
#include "common/rtc_network_down_state.h"

#include <array>

#include "platform/dispatch/dispatch_queue.h"

std::shared_ptr<RTCNetworkDownState> RTCNetworkDownState::initWithUserId(
    int64_t userId, std::weak_ptr<RTCNetworkDownStateDelegate> delegate) {
  return std::make_shared<RTCNetworkDownState>(userId, std::move(delegate));
}

RTCNetworkDownState::RTCNetworkDownState(int64_t userId,
                                         std::weak_ptr<RTCNetworkDownStateDelegate> delegate)
    : delegate_(std::move(delegate)), userID_(userId) {}

void RTCNetworkDownState::routeState(int32_t level) {
  switch (level) {
    case 0:
      // A single normal sample after a bad one may be a lull: two in a row are needed.
      if (lastNetState_ == 0) {
        callbackState(0, kDemoteNone);
        receiveRemoteVideo();
      }
      break;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 9:
      callbackState(level, kDemoteNone);
      break;
    case 7:
      // One sample is not enough: 5 then 7 is only recorded, and a 7 or 8 right after it demotes.
      if (lastNetState_ == 6 || lastNetState_ == 7) removeRemoteVideo();
      break;
    case 8:
      if (lastNetState_ == 7 || lastNetState_ == 8) removeRemoteVideo();
      break;
    default:
      break;
  }
  // Stored last, because the cases above compare with the previous sample.
  lastNetState_ = level;
}

void RTCNetworkDownState::callbackState(int32_t level, int32_t demoteState) {
  if (auto delegate = delegate_.lock()) {
    delegate->onNetworkDownStateChanged(userID_, level, demoteState);
  }
}

void RTCNetworkDownState::removeRemoteVideo() {
  canReceiveVideo_ = false;
  hasChangedOnlyAudio_ = true;
  callbackState(8, kDemote);
}

void RTCNetworkDownState::receiveRemoteVideo() {
  canReceiveVideo_ = true;
  if (!hasChangedOnlyAudio_) return;
  if (getWaitTime() == -1) return;
  std::weak_ptr<RTCNetworkDownState> weak = weak_from_this();
  // The weak pointer keeps a pending task from extending the object's life.
  platform::DispatchQueue::main()->async([weak] {
    if (auto self = weak.lock()) self->restore();
  });
}

void RTCNetworkDownState::restore() {
  // A demotion or reset() after the task was posted clears canReceiveVideo_, and an earlier task
  // may already have restored the video.
  if (!canReceiveVideo_ || !hasChangedOnlyAudio_) return;
  hasChangedOnlyAudio_ = false;
  callbackState(0, kRestore);
}

int32_t RTCNetworkDownState::getWaitTime() {
  static constexpr std::array<int32_t, 5> kWaits = {20000, 30000, 50000, 120000, 240000};
  // Held just past the budget, so that draws while the user stays demoted cannot overflow it.
  if (flag_ <= static_cast<int32_t>(kWaits.size())) ++flag_;
  // The first draw returns 20000 and the fifth 240000; the sixth leaves flag_ at 6 and returns -1.
  if (flag_ < 1 || flag_ > static_cast<int32_t>(kWaits.size())) return -1;
  return kWaits[static_cast<size_t>(flag_ - 1)];
}

void RTCNetworkDownState::reset() {
  flag_ = 0;
  canReceiveVideo_ = false;
  hasChangedOnlyAudio_ = false;
  delegate_.reset();
}
