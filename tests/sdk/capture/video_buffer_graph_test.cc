/*
 * Tests how frames fan out from a source to its targets and through a node. Targets write to a
 * journal, or keep what they received, while outputVideoFrame runs, so results can be checked as
 * soon as it returns.
 */
#include "sdk/capture/video_buffer_graph.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
// Writes its name into a shared journal for every frame it receives.
class NamedTarget : public RTCVideoBufferInput {
 public:
  NamedTarget(std::string name, std::vector<std::string>& journal)
      : name_(std::move(name)), journal_(journal) {}
  void inputVideoFrame(std::shared_ptr<RtcVideoFrame>, RTCVideoBufferOutput*) override {
    journal_.push_back(name_);
  }

 private:
  std::string name_;
  // Held by reference: the journal must outlive the target, so tests declare it first.
  std::vector<std::string>& journal_;
};

std::shared_ptr<RtcVideoFrame> anyFrame() {
  return RtcVideoFrame::frameWithPixelBuffer(std::make_shared<RtcPixelBuffer>(2, 2), {});
}
}  // namespace

TEST(VideoBufferGraph, FramesReachTargetsOnceEachInOrder) {
  std::vector<std::string> journal;
  RTCVideoBufferOutput source;
  auto a = std::make_shared<NamedTarget>("a", journal);
  auto b = std::make_shared<NamedTarget>("b", journal);
  source.addOutputTarget(a);
  source.addOutputTarget(b);
  // Adding `a` again and adding null both leave the list as it was, so one frame gives "a", "b"
  // and not "a", "b", "a".
  source.addOutputTarget(a);
  source.addOutputTarget(nullptr);
  source.outputVideoFrame(anyFrame());
  EXPECT_EQ(journal, (std::vector<std::string>{"a", "b"}));

  source.removeOutputTarget(a);
  source.outputVideoFrame(anyFrame());
  EXPECT_EQ(journal, (std::vector<std::string>{"a", "b", "b"}));
  source.removeAllOutputTargets();
  EXPECT_TRUE(source.outputTargets().empty());
}

TEST(VideoBufferGraph, SourceDoesNotKeepItsTargetsAlive) {
  std::vector<std::string> journal;
  RTCVideoBufferOutput source;
  auto kept = std::make_shared<NamedTarget>("kept", journal);
  source.addOutputTarget(kept);
  // The only shared pointer to this target is a temporary that dies with the statement, so nothing
  // is left to receive the frame.
  source.addOutputTarget(std::make_shared<NamedTarget>("gone", journal));
  source.outputVideoFrame(anyFrame());
  EXPECT_EQ(journal, std::vector<std::string>{"kept"});
  EXPECT_EQ(source.outputTargets().size(), 1u);
}

TEST(VideoBufferGraph, NodePassesFramesOnUnchanged) {
  struct Keep : RTCVideoBufferInput {
    void inputVideoFrame(std::shared_ptr<RtcVideoFrame> frame,
                         RTCVideoBufferOutput* from) override {
      received = frame;
      sender = from;
    }
    std::shared_ptr<RtcVideoFrame> received;
    RTCVideoBufferOutput* sender = nullptr;
  };
  RTCVideoBufferOutput camera;
  auto node = std::make_shared<RTCVideoBufferNode>();
  auto end = std::make_shared<Keep>();
  camera.addOutputTarget(node);
  node->addOutputTarget(end);
  auto frame = anyFrame();
  camera.outputVideoFrame(frame);
  EXPECT_EQ(end->received, frame);
  // The receiver is told about the node that passed the frame on, not about the camera where it
  // began.
  EXPECT_EQ(end->sender, node.get());
}
