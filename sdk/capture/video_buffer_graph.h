#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/capture/rtc_video_buffer_input.h"
#include "sdk/model/rtc_video_frame.h"

// A consumer of frames that come from several users, each named by its user id.
class RTCVideoBufferMultiInput {
 public:
  virtual ~RTCVideoBufferMultiInput() = default;
  virtual void addSource(int64_t userId) = 0;
  virtual void removeSource(int64_t userId) = 0;
  virtual void inputVideoFrame(std::shared_ptr<RtcVideoFrame> frame, int64_t fromSource) = 0;
};

// A producer of frames with an ordered list of targets. Targets are held weakly: a source never
// keeps its consumers alive, whoever builds a graph owns its members. The list may change on
// one thread while frames go out on another; each frame goes to a copy of the list.
class RTCVideoBufferOutput {
 public:
  virtual ~RTCVideoBufferOutput() = default;

  // Appends a target; null and a target already present are ignored.
  void addOutputTarget(const std::shared_ptr<RTCVideoBufferInput>& target);
  void removeOutputTarget(const std::shared_ptr<RTCVideoBufferInput>& target);
  void removeAllOutputTargets();
  // The targets that are still alive, in order.
  std::vector<std::shared_ptr<RTCVideoBufferInput>> outputTargets() const;
  // Hands the frame to every target in order, synchronously on the calling thread.
  void outputVideoFrame(const std::shared_ptr<RtcVideoFrame>& frame);
  // Whether this source keeps the frames it sent (so a consumer that changes pixels must work
  // on a copy).
  virtual bool needCopyBuffer() const { return false; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<RTCVideoBufferInput>> outputs_;
};

// A pass-through node: every frame it receives goes on unchanged.
class RTCVideoBufferNode : public RTCVideoBufferOutput, public RTCVideoBufferInput {
 public:
  void inputVideoFrame(std::shared_ptr<RtcVideoFrame> frame, RTCVideoBufferOutput*) override {
    outputVideoFrame(frame);
  }
};
