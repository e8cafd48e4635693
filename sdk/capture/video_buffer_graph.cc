/*
 * Keeps an ordered list of weakly held targets behind a mutex and sends frames to them. Sending
 * walks a snapshot of strong references, so no list lock is held while a target runs. Expired
 * entries are skipped on reading.
 */
#include "sdk/capture/video_buffer_graph.h"

#include <algorithm>

void RTCVideoBufferOutput::addOutputTarget(const std::shared_ptr<RTCVideoBufferInput>& target) {
  if (!target) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& output : outputs_) {
    if (output.lock() == target) return;
  }
  outputs_.push_back(target);
}

void RTCVideoBufferOutput::removeOutputTarget(const std::shared_ptr<RTCVideoBufferInput>& target) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Expired entries go too, so a null target simply prunes the list.
  std::erase_if(outputs_, [&](const std::weak_ptr<RTCVideoBufferInput>& output) {
    auto live = output.lock();
    return !live || live == target;
  });
}

void RTCVideoBufferOutput::removeAllOutputTargets() {
  std::lock_guard<std::mutex> lock(mutex_);
  outputs_.clear();
}

std::vector<std::shared_ptr<RTCVideoBufferInput>> RTCVideoBufferOutput::outputTargets() const {
  std::vector<std::shared_ptr<RTCVideoBufferInput>> targets;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& output : outputs_) {
    if (auto live = output.lock()) targets.push_back(std::move(live));
  }
  return targets;
}

void RTCVideoBufferOutput::outputVideoFrame(const std::shared_ptr<RtcVideoFrame>& frame) {
  // A target may change this list from inside the call.
  for (const auto& target : outputTargets()) target->inputVideoFrame(frame, this);
}
