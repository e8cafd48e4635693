#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/capture/video_buffer_graph.h"
#include "sdk/extension/quelo_plugins.h"
#include "sdk/recorder/qrtc_media_record_param.h"
#include "sdk/recorder/qrtc_video_stream_mix_layout.h"

// Collects the latest frame of each participant of a mixed recording, orders them with the
// local user in the layout's main slot, and hands frames and rectangles to the video-process
// plug-in, whose mixed frames it sends on to its targets (the recorder).
class QRTCVideoStreamMixNode : public RTCVideoBufferNode,
                               public RTCVideoBufferMultiInput,
                               public QueloRtcVideoStreamMixBufferListener,
                               public std::enable_shared_from_this<QRTCVideoStreamMixNode> {
 public:
  static constexpr uint64_t kDefaultMaxCount = 6;

  QRTCVideoStreamMixNode();

  // The local camera's frame, for the main user.
  void inputVideoFrame(std::shared_ptr<RtcVideoFrame> frame,
                       RTCVideoBufferOutput* fromOutput) override;
  // A remote user's rendered frame.
  void inputVideoFrame(std::shared_ptr<RtcVideoFrame> frame, int64_t fromSource) override;
  // A user joins with its first frame.
  void addSource(int64_t) override {}
  void removeSource(int64_t userId) override;

  // The node keeps each user's latest frame until that user's next frame or removal.
  bool needCopyBuffer() const override { return true; }

  int64_t layoutType() const;
  void setLayoutType(int64_t type);
  uint64_t maxCount() const;
  // Drops users beyond the count from the end.
  void setMaxCount(uint64_t count);
  int64_t mainUserId() const;
  void setMainUserId(int64_t userId);
  void setProcessManager(const std::shared_ptr<QueloRtcVideoProcessManager>& manager);
  std::shared_ptr<QueloRtcVideoProcessManager> processManager() const;

  // Users in mix order and their rectangles.
  std::vector<int64_t> users() const;
  std::vector<RtcRect> userLayouts() const;

  // A mixed picture from the plug-in.
  void qrtcVideoProcessManagerStreamMix(QueloRtcVideoProcessManager& manager,
                                        std::shared_ptr<RtcSampleBuffer> sampleBuffer) override;

 private:
  struct MixUpdate {
    std::vector<std::shared_ptr<RtcVideoFrame>> frames;
    std::vector<RtcRect> layouts;
  };

  void updateUser(int64_t userId, std::shared_ptr<RtcVideoFrame> frame);
  // Under the lock.
  void moveMainUser();
  void layoutUsers();
  MixUpdate currentMix() const;

  mutable std::mutex mutex_;
  std::weak_ptr<QueloRtcVideoProcessManager> processManager_;
  uint64_t maxCount_ = kDefaultMaxCount;
  int64_t layoutType_ = QRTCVideoStreamMixLayoutTypeTile;
  int64_t mainUserId_ = 0;
  std::shared_ptr<QRTCVideoStreamMixLayout> layout_;
  std::map<int64_t, std::shared_ptr<RtcVideoFrame>> frameDict_;
  std::vector<int64_t> users_;
  std::vector<RtcRect> userLayouts_;
};
