/*
 * Keeps the latest frame of each participant and feeds them to the video-process manager. Incoming
 * frames and removals meet in updateUser, which changes the shared lists under the mutex and calls
 * the manager after releasing it. A join or departure sends the full set of frames and rectangles,
 * an ordinary frame only itself and its slot. Mixed pictures come back through
 * qrtcVideoProcessManagerStreamMix and leave by outputVideoFrame.
 */
#include "sdk/recorder/qrtc_video_stream_mix_node.h"

#include <algorithm>

#include "platform/log/log.h"

namespace {
std::vector<int64_t>::iterator findUser(std::vector<int64_t>& users, int64_t userId) {
  return std::find(users.begin(), users.end(), userId);
}
}  // namespace

QRTCVideoStreamMixNode::QRTCVideoStreamMixNode()
    : layout_(QRTCVideoStreamMixLayout::newLayoutWithType(layoutType_)) {}

void QRTCVideoStreamMixNode::inputVideoFrame(std::shared_ptr<RtcVideoFrame> frame,
                                             RTCVideoBufferOutput*) {
  if (frame) updateUser(mainUserId(), std::move(frame));
}

void QRTCVideoStreamMixNode::inputVideoFrame(std::shared_ptr<RtcVideoFrame> frame,
                                             int64_t fromSource) {
  if (frame) updateUser(fromSource, std::move(frame));
}

void QRTCVideoStreamMixNode::removeSource(int64_t userId) { updateUser(userId, nullptr); }

// A null frame means removal; removing a user who is not in the mix sends nothing to the manager.
void QRTCVideoStreamMixNode::updateUser(int64_t userId, std::shared_ptr<RtcVideoFrame> frame) {
  bool membershipChanged = false;
  uint64_t index = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = findUser(users_, userId);
    if (frame) {
      if (found == users_.end()) {
        // A newcomer to a full mix is turned away, but its later frames try again and get in once
        // a slot is free.
        if (users_.size() >= maxCount_) return;
        users_.push_back(userId);
        moveMainUser();
        membershipChanged = true;
      } else {
        index = uint64_t(found - users_.begin());
      }
      // Stored under the same lock as the join, so every id in users_ has a frame here.
      frameDict_[userId] = frame;
    } else {
      if (found != users_.end()) {
        users_.erase(found);
        moveMainUser();
        membershipChanged = true;
      }
      frameDict_.erase(userId);
    }
    if (membershipChanged) layoutUsers();
  }
  // The mutex is not recursive, and processManager and currentMix both take it, so the block above
  // has to end first. It also leaves the manager free to call back into this node.
  auto manager = processManager();
  if (!manager) return;
  if (membershipChanged) {
    MixUpdate mix = currentMix();
    manager->updateVideoFrames(mix.frames, mix.layouts);
  } else if (frame) {
    manager->updateVideoFrame(std::move(frame), index);
  }
}

// Tile puts the main user in slot 0, the other layouts in slot 1. Users {7, 9, 5} with main user 5
// become {5, 7, 9} for Tile and {7, 5, 9} otherwise. A main user who is alone stays in slot 0
// until somebody joins.
void QRTCVideoStreamMixNode::moveMainUser() {
  auto found = findUser(users_, mainUserId_);
  if (found == users_.end()) return;
  size_t mainSlot = layoutType_ == QRTCVideoStreamMixLayoutTypeTile ? 0 : 1;
  if (users_.size() <= mainSlot) return;
  if (size_t(found - users_.begin()) == mainSlot) return;
  users_.erase(found);
  // The size check above leaves at least mainSlot users after the erase, so this position is
  // valid.
  users_.insert(users_.begin() + std::ptrdiff_t(mainSlot), mainUserId_);
}

// Rebuilds userLayouts_ so that entry i belongs to users_[i]. It has to run after any change of
// membership, order or maximum, and after moveMainUser.
void QRTCVideoStreamMixNode::layoutUsers() {
  layout_->setMixCount(users_.size());
  layout_->setMaxCount(maxCount_);
  userLayouts_.clear();
  for (uint64_t i = 0; i < layout_->mixCount(); ++i) {
    RtcRect rect = layout_->videoMixLayoutAtIndex(i);
    userLayouts_.push_back(rect);
    platform::log::logf(platform::log::Level::Info, "[mix] layout %d, {{%.3f, %.3f}, {%.3f, %.3f}}",
                        int(i), rect.x, rect.y, rect.width, rect.height);
  }
}

// Frames follow the order of users_, which is also the order of the rectangles, so equal positions
// belong to the same user.
QRTCVideoStreamMixNode::MixUpdate QRTCVideoStreamMixNode::currentMix() const {
  MixUpdate mix;
  std::lock_guard<std::mutex> lock(mutex_);
  for (int64_t user : users_) {
    auto frame = frameDict_.find(user);
    if (frame != frameDict_.end()) mix.frames.push_back(frame->second);
  }
  mix.layouts = userLayouts_;
  return mix;
}

int64_t QRTCVideoStreamMixNode::layoutType() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return layoutType_;
}

void QRTCVideoStreamMixNode::setLayoutType(int64_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (type == layoutType_) return;
  layoutType_ = type;
  layout_ = QRTCVideoStreamMixLayout::newLayoutWithType(type);
  // The main slot depends on the type, and the new layout object starts with zero counts, so both
  // steps follow the replacement.
  moveMainUser();
  layoutUsers();
}

uint64_t QRTCVideoStreamMixNode::maxCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return maxCount_;
}

void QRTCVideoStreamMixNode::setMaxCount(uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  maxCount_ = count;
  // The frame goes with its user, which keeps frameDict_ and users_ in step.
  while (users_.size() > maxCount_) {
    frameDict_.erase(users_.back());
    users_.pop_back();
  }
  layoutUsers();
}

int64_t QRTCVideoStreamMixNode::mainUserId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mainUserId_;
}

void QRTCVideoStreamMixNode::setMainUserId(int64_t userId) {
  std::lock_guard<std::mutex> lock(mutex_);
  mainUserId_ = userId;
}

void QRTCVideoStreamMixNode::setProcessManager(
    const std::shared_ptr<QueloRtcVideoProcessManager>& manager) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    processManager_ = manager;
  }
  // weak_from_this is empty unless a shared_ptr already owns the node, so this cannot be called
  // while the node is being constructed.
  if (manager) manager->setStreamMixBufferListener(weak_from_this());
}

std::shared_ptr<QueloRtcVideoProcessManager> QRTCVideoStreamMixNode::processManager() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return processManager_.lock();
}

std::vector<int64_t> QRTCVideoStreamMixNode::users() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return users_;
}

std::vector<RtcRect> QRTCVideoStreamMixNode::userLayouts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return userLayouts_;
}

void QRTCVideoStreamMixNode::qrtcVideoProcessManagerStreamMix(
    QueloRtcVideoProcessManager&, std::shared_ptr<RtcSampleBuffer> sampleBuffer) {
  if (!sampleBuffer) return;
  auto frame = RtcVideoFrame::frameWithPixelBuffer(sampleBuffer->imageBuffer,
                                                   sampleBuffer->presentationTime);
  if (frame) outputVideoFrame(frame);
}
