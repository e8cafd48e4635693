/*
 * Wires an entrance, a run of nodes and an exit into one path for frames. Adding or removing a
 * node edits the node list and then calls refreshPipeline, which rebuilds the links from that list
 * and keeps targets outside the chain. Frames do not pass through this class; they travel along
 * the members' target lists.
 */
#include "sdk/capture/video_buffer_pipeline.h"

#include <algorithm>

namespace {
std::shared_ptr<RTCVideoBufferInput> asInput(const std::shared_ptr<RTCVideoBufferOutput>& output) {
  return std::dynamic_pointer_cast<RTCVideoBufferInput>(output);
}
}  // namespace

std::shared_ptr<RTCVideoBufferPipeline> RTCVideoBufferPipeline::initWithEntrance(
    std::shared_ptr<RTCVideoBufferOutput> entrance, std::shared_ptr<RTCVideoBufferInput> exit) {
  auto pipeline = std::make_shared<RTCVideoBufferPipeline>();
  if (!entrance) {
    entrance = std::make_shared<RTCVideoBufferNode>();
    // entrance_ is weak, so without this reference the new node would die on return.
    pipeline->ownEntrance_ = entrance;
  }
  pipeline->entrance_ = entrance;
  pipeline->exit_ = std::move(exit);
  pipeline->refreshPipeline();
  return pipeline;
}

void RTCVideoBufferPipeline::addNode(const std::shared_ptr<RTCVideoBufferNode>& node) {
  // Listed twice, as A, B, A, a node would lose its link to B on the second visit in
  // refreshPipeline, and frames would skip B.
  if (!node || std::find(nodes_.begin(), nodes_.end(), node) != nodes_.end()) return;
  nodes_.push_back(node);
  refreshPipeline();
}

void RTCVideoBufferPipeline::removeNode(const std::shared_ptr<RTCVideoBufferNode>& node) {
  auto it = std::find(nodes_.begin(), nodes_.end(), node);
  if (!node || it == nodes_.end()) return;
  nodes_.erase(it);
  detach(node);
  refreshPipeline();
}

void RTCVideoBufferPipeline::removeAllNodes() {
  while (!nodes_.empty()) {
    auto node = nodes_.back();
    nodes_.pop_back();
    detach(node);
  }
  refreshPipeline();
}

// Cuts the links leading into the node. refreshPipeline could not do it: a node gone from nodes_
// looks like an extra target and would be kept.
void RTCVideoBufferPipeline::detach(const std::shared_ptr<RTCVideoBufferNode>& node) {
  if (auto entrance = entrance_.lock()) entrance->removeOutputTarget(node);
  for (const auto& remaining : nodes_) remaining->removeOutputTarget(node);
}

bool RTCVideoBufferPipeline::isChainMemberOrExit(
    const std::shared_ptr<RTCVideoBufferInput>& target) const {
  if (target == exit_) return true;
  if (auto entrance = asInput(entrance_.lock()); entrance && entrance == target) return true;
  return std::any_of(nodes_.begin(), nodes_.end(), [&](const auto& node) {
    return static_cast<RTCVideoBufferInput*>(node.get()) == target.get();
  });
}

void RTCVideoBufferPipeline::refreshPipeline() {
  auto entrance = entrance_.lock();
  if (!entrance) return;
  std::vector<std::shared_ptr<RTCVideoBufferOutput>> chain{entrance};
  chain.insert(chain.end(), nodes_.begin(), nodes_.end());
  std::shared_ptr<RTCVideoBufferOutput> previous;
  // With entrance E holding a preview P, nodes A and B and exit X, the result is E to P then A, A
  // to B, B to X.
  for (const auto& member : chain) {
    auto remembered = member->outputTargets();
    member->removeAllOutputTargets();
    for (const auto& target : remembered)
      if (!isChainMemberOrExit(target)) member->addOutputTarget(target);
    auto node = std::dynamic_pointer_cast<RTCVideoBufferNode>(member);
    if (node && previous && previous != member) previous->addOutputTarget(node);
    previous = member;
  }
  previous->addOutputTarget(exit_);
}

void RTCVideoBufferPipeline::destroyPipeline() {
  removeAllNodes();
  // removeAllNodes has just linked the entrance to the exit, so this must follow it and precede
  // the reset.
  if (auto entrance = entrance_.lock()) entrance->removeAllOutputTargets();
  entrance_.reset();
  ownEntrance_.reset();
  exit_.reset();
}

std::shared_ptr<RTCVideoBufferNode> RTCVideoBufferPipeline::nodeAt(int64_t index) const {
  // Callers make sure nodes_ is not empty, as back() needs an element. With three nodes, 1 gives
  // the second, -1 and 3 the third.
  if (index < 0 || size_t(index) >= nodes_.size()) return nodes_.back();
  return nodes_[size_t(index)];
}

std::shared_ptr<RTCVideoBufferOutput> RTCVideoBufferPipeline::outputNodeAtIndex(
    int64_t index) const {
  if (nodes_.empty()) return entrance_.lock();
  return nodeAt(index);
}

std::shared_ptr<RTCVideoBufferInput> RTCVideoBufferPipeline::inputNodeAtIndex(int64_t index) const {
  if (nodes_.empty()) return exit_;
  return nodeAt(index);
}
