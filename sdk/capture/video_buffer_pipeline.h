#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/capture/video_buffer_graph.h"
#include "sdk/model/rtc_video_frame.h"

// A chain of nodes between an entrance and an exit, rewired after every change so that each
// member sends first to its extra targets (a preview, a recorder) and then to the next member,
// the last member to the exit. The pipeline owns its nodes and its exit but not its entrance,
// which is usually the object that owns the pipeline; one it makes itself it keeps.
class RTCVideoBufferPipeline {
 public:
  // A missing entrance is replaced by a new pass-through node.
  static std::shared_ptr<RTCVideoBufferPipeline> initWithEntrance(
      std::shared_ptr<RTCVideoBufferOutput> entrance, std::shared_ptr<RTCVideoBufferInput> exit);

  std::shared_ptr<RTCVideoBufferOutput> entrance() const { return entrance_.lock(); }
  const std::shared_ptr<RTCVideoBufferInput>& exit() const { return exit_; }
  const std::vector<std::shared_ptr<RTCVideoBufferNode>>& nodes() const { return nodes_; }

  // Ignores none and a node already present.
  void addNode(const std::shared_ptr<RTCVideoBufferNode>& node);
  void removeNode(const std::shared_ptr<RTCVideoBufferNode>& node);
  void removeAllNodes();
  void refreshPipeline();
  // Removes every node and every target of the entrance, and lets go of entrance and exit.
  void destroyPipeline();

  // With no nodes the entrance; -1 or an index past the end gives the last node.
  std::shared_ptr<RTCVideoBufferOutput> outputNodeAtIndex(int64_t index) const;
  // With no nodes the exit; otherwise as outputNodeAtIndex.
  std::shared_ptr<RTCVideoBufferInput> inputNodeAtIndex(int64_t index) const;

 private:
  void detach(const std::shared_ptr<RTCVideoBufferNode>& node);
  bool isChainMemberOrExit(const std::shared_ptr<RTCVideoBufferInput>& target) const;
  std::shared_ptr<RTCVideoBufferNode> nodeAt(int64_t index) const;

  std::shared_ptr<RTCVideoBufferOutput> ownEntrance_;
  std::weak_ptr<RTCVideoBufferOutput> entrance_;
  std::shared_ptr<RTCVideoBufferInput> exit_;
  std::vector<std::shared_ptr<RTCVideoBufferNode>> nodes_;
};
