// First-frame and pause events of the renderers of a remote video track, on the manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/webrtc/media_track.h"

namespace {

using platform::rtc::VideoRendererAdapter;
using platform::rtc::VideoTrackImpl;
using std::chrono::milliseconds;

class NullRenderer : public RTCVideoRenderer {
 public:
  void setSize(int, int) override {}
  void renderFrame(const RTCVideoFrame&) override { ++frames; }
  int frames = 0;
};

class RecordingEvents : public RTCReceivedVideoStatsDelegate {
 public:
  void onFirstFrameReceived(int64_t userId) override { add("first:" + std::to_string(userId)); }
  void onVideoPauseStart(int64_t userId) override { add("pause:" + std::to_string(userId)); }
  void onVideoPauseStop(int64_t userId) override { add("resume:" + std::to_string(userId)); }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

using Events = std::vector<std::string>;

class RendererEvents : public ::testing::Test {
 protected:
  void SetUp() override { platform::Clock::install(clock); }
  void TearDown() override {
    track.reset();
    platform::Clock::installSystemClock();
  }

  // Moves the clock forward a millisecond at a time and lets every check that came due run,
  // so each check sees the time it was due at.
  void advance(int ms) {
    for (int i = 0; i < ms; ++i) {
      clock->advance(milliseconds(1));
      ++now;
      // A check that came due is queued behind the first marker when the queue picks it up;
      // the second marker runs after that check.
      VideoRendererAdapter::pauseMonitorQueue()->sync([] {});
      VideoRendererAdapter::pauseMonitorQueue()->sync([] {});
    }
  }
  void advanceTo(int ms) { advance(ms - now); }
  void deliver() {
    RTCVideoFrame frame;
    frame.width = 640;
    frame.height = 480;
    frame.timeStampNs = int64_t(now) * 1'000'000;
    track->deliverFrame(frame);
  }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  int now = 0;  // ms since the track's first renderer was attached
  std::shared_ptr<VideoTrackImpl> track = std::make_shared<VideoTrackImpl>("remote", nullptr);
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<NullRenderer> renderer = std::make_shared<NullRenderer>();
};

TEST_F(RendererEvents, FirstFrameComesOnceAndNoPauseBeforeIt) {
  track->addRendererWithDelegate(renderer, events, 42);
  advance(1000);
  EXPECT_EQ(events->events(), Events{});
  deliver();
  deliver();
  EXPECT_EQ(events->events(), Events{"first:42"});
  EXPECT_EQ(renderer->frames, 2);
}

TEST_F(RendererEvents, PauseStartsOnTheFirstCheckWithAGapOfMoreThan600Ms) {
  // Checks run every 30 ms from the attachment; the last frame's time decides which check
  // first sees a gap of 601 ms or more.
  struct Case {
    int frameAt;
    int pauseCheck;
  };
  for (const Case c : {Case{29, 630}, Case{30, 660}}) {
    SCOPED_TRACE("frame at " + std::to_string(c.frameAt));
    now = 0;
    track = std::make_shared<VideoTrackImpl>("remote", nullptr);
    events = std::make_shared<RecordingEvents>();
    track->addRendererWithDelegate(renderer, events, 7);
    advanceTo(c.frameAt);
    deliver();
    advanceTo(c.pauseCheck - 1);
    EXPECT_EQ(events->events(), Events{"first:7"});
    advanceTo(c.pauseCheck);
    EXPECT_EQ(events->events(), (Events{"first:7", "pause:7"}));
    advance(300);  // still no frame: the pause is reported once
    EXPECT_EQ(events->events().size(), 2u);
  }
}

TEST_F(RendererEvents, FramesAgainEndThePauseOnTheNextCheck) {
  track->addRendererWithDelegate(renderer, events, 7);
  advanceTo(10);
  deliver();
  advanceTo(690);  // a stall of 650 ms: paused since the check at 630
  ASSERT_EQ(events->events(), (Events{"first:7", "pause:7"}));
  deliver();
  advanceTo(719);
  EXPECT_EQ(events->events().size(), 2u);
  advanceTo(720);
  EXPECT_EQ(events->events(), (Events{"first:7", "pause:7", "resume:7"}));
  for (int i = 0; i < 20; ++i) {  // frames keep coming: nothing more
    advance(30);
    deliver();
  }
  EXPECT_EQ(events->events().size(), 3u);
}

TEST_F(RendererEvents, EventsGoToTheMostRecentAdapterAndANewAttachmentStartsAfresh) {
  auto second = std::make_shared<NullRenderer>();
  track->addRendererWithDelegate(renderer, events, 1);
  track->addRendererWithDelegate(second, events, 2);
  // Already attached: no second adapter; the delegate and id go to the latest one.
  track->addRendererWithDelegate(renderer, events, 3);
  deliver();
  EXPECT_EQ(events->events(), (Events{"first:1", "first:3"}));
  EXPECT_EQ(renderer->frames, 1);

  track->removeRenderer(renderer);
  track->addRendererWithDelegate(renderer, events, 4);
  advance(1);
  deliver();
  EXPECT_EQ(events->events(), (Events{"first:1", "first:3", "first:4"}));
}

TEST_F(RendererEvents, ARendererWithoutDelegateStillGetsItsFrames) {
  track->addRenderer(renderer);
  deliver();
  advance(700);
  EXPECT_EQ(renderer->frames, 1);
  EXPECT_EQ(events->events(), Events{});
}

}  // namespace
