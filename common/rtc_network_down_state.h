#pragma once

#include <cstdint>
#include <memory>

// Told when a remote user's network-down level is reported (demote state 0), when its video
// should stop being received (1) and when it may be received again (2).
class RTCNetworkDownStateDelegate {
 public:
  virtual ~RTCNetworkDownStateDelegate() = default;
  virtual void onNetworkDownStateChanged(int64_t userId, int32_t netDownState,
                                         int32_t demoteState) = 0;
};

// The network-down state of one remote user, fed with its level (0 to 9) every 0.2 s: persistent
// freezing (7, 8) demotes the user to audio only, two normal samples in a row restore its video,
// at most five times. Lives on the main queue.
class RTCNetworkDownState : public std::enable_shared_from_this<RTCNetworkDownState> {
 public:
  static constexpr int32_t kDemoteNone = 0;
  static constexpr int32_t kDemote = 1;
  static constexpr int32_t kRestore = 2;

  static std::shared_ptr<RTCNetworkDownState> initWithUserId(
      int64_t userId, std::weak_ptr<RTCNetworkDownStateDelegate> delegate);
  RTCNetworkDownState(int64_t userId, std::weak_ptr<RTCNetworkDownStateDelegate> delegate);

  void routeState(int32_t level);
  void callbackState(int32_t level, int32_t demoteState);
  void removeRemoteVideo();
  void receiveRemoteVideo();
  // The next restore's wait (ms), drawn from the budget; -1 once the budget is spent.
  int32_t getWaitTime();
  void reset();

  bool canReceiveVideo() const { return canReceiveVideo_; }
  bool hasChangedOnlyAudio() const { return hasChangedOnlyAudio_; }
  int32_t lastNetState() const { return lastNetState_; }
  int32_t flag() const { return flag_; }
  int64_t userID() const { return userID_; }

 private:
  void restore();

  bool canReceiveVideo_ = false;
  bool hasChangedOnlyAudio_ = false;
  int32_t lastNetState_ = -1;
  int32_t flag_ = 0;
  std::weak_ptr<RTCNetworkDownStateDelegate> delegate_;
  int64_t userID_ = 0;
};
