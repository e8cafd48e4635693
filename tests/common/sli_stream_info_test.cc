// Service-level records and network-down states under the manual clock.
#include "common/sli_stream_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/rtc_network_down_state.h"
#include "platform/dispatch/clock.h"
#include "tests/support/main_queue_pump.h"

namespace {

using std::chrono::milliseconds;

// What a record reports: "error:<code>:<name>:<value>" and "login:<event>".
class FakeReporter : public SLIStreamInfoReporter {
 public:
  void sliStreamInfo(SLIStreamInfo&, int64_t code, const std::string& message,
                     std::optional<int64_t> value) override {
    notes.push_back("error:" + std::to_string(code) + ":" + message + ":" +
                    (value ? std::to_string(*value) : "-"));
  }
  void sliStreamInfo(SLIStreamInfo& record, const std::optional<std::string>& event) override {
    notes.push_back("login:" + event.value_or("-"));
    firstFrames.push_back(record.tsFirstFrameRec());
    if (record.vStuck()) videoStalls.push_back(*record.vStuck());
  }
  std::vector<std::string> notes;
  std::vector<uint64_t> firstFrames;
  std::vector<std::vector<uint64_t>> videoStalls;
};

class QualitySliRecord : public ::testing::Test {
 protected:
  // A record whose tick runs, with its first 5 s tick `enterMs` after the enter began if the
  // enter ends then.
  std::shared_ptr<SLIStreamInfo> started() {
    auto record = SLIStreamInfo::initWithReporter(reporter);
    record->initStatsTimer();
    return record;
  }
  void advance(int64_t ms) { pump.advance(milliseconds(ms), milliseconds(10)); }
  uint64_t now() { return static_cast<uint64_t>(pump.clock().wallMillis()); }

  platform::MainQueuePump pump;
  std::shared_ptr<FakeReporter> reporter = std::make_shared<FakeReporter>();
};

TEST_F(QualitySliRecord, EnterTimesOutOnceWhenLongerThanFiveSecondsOrUnfinished) {
  struct Case {
    std::optional<int64_t> enterEndMs;
    bool timesOut;
  };
  for (const Case& c : {Case{5000, false}, Case{5001, true}, Case{std::nullopt, true}}) {
    SCOPED_TRACE(c.enterEndMs ? std::to_string(*c.enterEndMs) : "never");
    reporter->notes.clear();
    auto record = started();
    if (c.enterEndMs) record->setTsEnterEnd(record->tsEnterBegin() + *c.enterEndMs);
    advance(10000);
    const std::vector<std::string> expected =
        c.timesOut ? std::vector<std::string>{"login:ENTER_BEGIN", "error:7000:ENTER_TIMEOUT:-",
                                              "login:ENTER_TIMEOUT", "login:-"}
                   : std::vector<std::string>{"login:ENTER_BEGIN", "login:-", "login:-"};
    EXPECT_EQ(reporter->notes, expected);
    EXPECT_EQ(record->enterTimeOut(), c.timesOut);
    record->releaseInfo();
  }
}

TEST_F(QualitySliRecord, FirstFrameIsReportedInExactlyOneTick) {
  auto record = started();
  record->setTsEnterEnd(now());
  advance(1200);
  EXPECT_EQ(record->recordFirstFrameReceived(), 1200u);
  const uint64_t frameAt = record->tsFirstFrameRec();
  advance(10000);
  // ENTER_BEGIN, then the two ticks.
  EXPECT_EQ(reporter->firstFrames, (std::vector<uint64_t>{0, frameAt, 0}));
  // Always measured from the enter's begin.
  EXPECT_EQ(record->recordFirstFrameReceived(), 11200u);
  record->releaseInfo();
}

TEST_F(QualitySliRecord, StallsAreDatedBackButNeverBeforeTheLastTick) {
  auto record = started();
  record->setTsEnterEnd(now());
  advance(5000);  // first tick
  const uint64_t tick = record->tsLastSend();
  ASSERT_EQ(tick, now());

  // Audio 150 ms after the tick: the stall starts at the tick, not 200 ms earlier.
  advance(150);
  record->recordAudioPauseStart();
  EXPECT_EQ(record->tsAudioPlayPauseStart(), tick);
  // A second start leaves the open stall alone.
  advance(50);
  record->recordAudioPauseStart();
  EXPECT_EQ(record->tsAudioPlayPauseStart(), tick);
  EXPECT_EQ(record->recordAudioPauseStop(), 200u);
  EXPECT_FALSE(record->aStuck()) << "200 ms is not a stall";
  EXPECT_EQ(record->recordAudioPauseStop(), 0u) << "no stall open";

  // Video 100 ms after the tick... resumed 300 ms later: 400 ms, too short to be recorded.
  record = started();
  advance(100);
  const uint64_t videoTick = record->tsLastSend();
  record->recordVideoPauseStart();
  EXPECT_EQ(record->tsVidoePlayPauseStart(), videoTick);
  advance(300);
  EXPECT_EQ(record->recordVideoPauseStop(), 400u);
  EXPECT_FALSE(record->vStuck());
  EXPECT_EQ(record->vStuckTotalMs(), 0u);

  // The same pause 2 s after the tick starts 600 ms before the report and lasts 900 ms.
  advance(1600);
  record->recordVideoPauseStart();
  EXPECT_EQ(record->tsVidoePlayPauseStart(), now() - 600);
  advance(300);
  EXPECT_EQ(record->recordVideoPauseStop(), 900u);
  ASSERT_TRUE(record->vStuck());
  EXPECT_EQ(*record->vStuck(), std::vector<uint64_t>{900});
  EXPECT_EQ(record->vStuckTotalMs(), 900u);
  record->releaseInfo();
}

TEST_F(QualitySliRecord, AStallAcrossTicksCountsEveryMillisecondOnce) {
  auto record = started();
  record->setTsEnterEnd(now());
  advance(3000);
  record->recordVideoPauseStart();  // dated back to 2400 ms after creation
  advance(2000);                    // tick at 5000: 2600 ms of stall
  advance(5000);                    // tick at 10000: 5000 ms
  advance(400);
  EXPECT_EQ(record->recordVideoPauseStop(), 400u) << "only the part since the last tick";
  advance(4600);  // tick at 15000: the 400 ms were too short to be recorded
  EXPECT_EQ(reporter->videoStalls, (std::vector<std::vector<uint64_t>>{{2600}, {5000}, {}}));
  EXPECT_EQ(record->vStuckTotalMs(), 7600u);
  EXPECT_EQ(reporter->notes,
            (std::vector<std::string>{"login:ENTER_BEGIN", "error:7002:VIDEO_STUCK:2600", "login:-",
                                      "error:7002:VIDEO_STUCK:5000", "login:-", "login:-"}));
  // An audio stall still open at a tick is reported up to the tick, before the tick's report.
  record->recordAudioPauseStart();
  advance(5000);
  ASSERT_GE(reporter->notes.size(), 2u);
  EXPECT_EQ(reporter->notes[reporter->notes.size() - 2], "error:7001:AUDIO_STUCK:5000");
  EXPECT_EQ(record->aStuckTotalMs(), 5000u);
  record->releaseInfo();
}

// The wall clock of `base`, set back by a few seconds, as when the system's time is corrected.
class SteppedBackClock : public platform::Clock {
 public:
  explicit SteppedBackClock(std::shared_ptr<platform::Clock> base) : base_(std::move(base)) {}
  int64_t wallMillis() const override { return base_->wallMillis() - 5000; }
  TimePoint monotonic() const override { return base_->monotonic(); }

 private:
  std::shared_ptr<platform::Clock> base_;
};

TEST_F(QualitySliRecord, TimeThatStepsBackGivesZeroNotAWrappedLength) {
  auto record = started();
  advance(2000);
  record->recordVideoPauseStart();
  const auto manual = platform::Clock::current();
  platform::Clock::install(std::make_shared<SteppedBackClock>(manual));
  const uint64_t stall = record->recordVideoPauseStop();
  const uint64_t firstFrame = record->recordFirstFrameReceived();
  platform::Clock::install(manual);
  EXPECT_EQ(stall, 0u);
  EXPECT_EQ(firstFrame, 0u);
  EXPECT_EQ(record->vStuckTotalMs(), 0u);
  record->releaseInfo();
}

TEST_F(QualitySliRecord, ReleasedRecordStopsTickingAndAGoneReporterIsSilent) {
  auto record = started();
  record->releaseInfo();
  EXPECT_FALSE(record->statsTimer());
  advance(20000);
  EXPECT_EQ(reporter->notes, std::vector<std::string>{"login:ENTER_BEGIN"});

  auto orphan = started();
  reporter.reset();
  advance(10000);  // ticks with nobody to tell: nothing happens, nothing breaks
  EXPECT_TRUE(orphan->enterTimeOut());
  orphan->releaseInfo();
}

TEST_F(QualitySliRecord, NegativeEndToEndDelayMeansNotMeasured) {
  auto record = started();
  for (auto [input, kept] : {std::pair<int64_t, int64_t>{120, 120}, {-1, 120}, {0, 0}}) {
    record->setE2eDelay(input);
    EXPECT_EQ(record->e2eDelay(), kept) << input;
  }
  record->releaseInfo();
}

// ---- Network-down states ----

class RecordingDownDelegate : public RTCNetworkDownStateDelegate {
 public:
  void onNetworkDownStateChanged(int64_t userId, int32_t level, int32_t demote) override {
    EXPECT_EQ(userId, 42);
    calls.push_back(std::to_string(level) + "/" + std::to_string(demote));
  }
  std::vector<std::string> calls;
};

class NetworkDownState : public ::testing::Test {
 protected:
  // Feeds the levels one per poll, letting posted restores run between them.
  void feed(const std::vector<int32_t>& levels) {
    for (int32_t level : levels) {
      state->routeState(level);
      pump.pumpPending();
    }
  }
  platform::MainQueuePump pump;
  std::shared_ptr<RecordingDownDelegate> delegate = std::make_shared<RecordingDownDelegate>();
  std::shared_ptr<RTCNetworkDownState> state = RTCNetworkDownState::initWithUserId(42, delegate);
};

TEST_F(NetworkDownState, ScriptedLevels) {
  struct Case {
    std::vector<int32_t> levels;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {{7, 7}, {"8/1"}},
      {{6, 7}, {"6/0", "8/1"}},
      {{3, 7}, {"3/0"}},
      {{7, 8}, {"8/1"}},
      {{8, 8, 8}, {"8/1", "8/1"}},
      {{7, 7, 0, 0}, {"8/1", "0/0", "0/2"}},
      {{7, 7, 3, 0, 0}, {"8/1", "3/0", "0/0", "0/2"}},
      {{0, 0, 0}, {"0/0", "0/0"}},
      {{1, 6, 9}, {"1/0", "6/0", "9/0"}},
      {{10, -3, 7}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.levels));
    state = RTCNetworkDownState::initWithUserId(42, delegate);
    delegate->calls.clear();
    feed(c.levels);
    EXPECT_EQ(delegate->calls, c.calls);
    EXPECT_EQ(state->lastNetState(), c.levels.back());
  }
}

TEST_F(NetworkDownState, FiveRestoresThenDemotedUntilReset) {
  const std::vector<std::string> cycle = {"8/1", "0/0", "0/2"};
  for (int restore = 1; restore <= 5; ++restore) {
    delegate->calls.clear();
    feed({7, 7, 0, 0});
    EXPECT_EQ(delegate->calls, cycle) << restore;
    EXPECT_TRUE(state->canReceiveVideo());
    EXPECT_FALSE(state->hasChangedOnlyAudio());
    EXPECT_EQ(state->flag(), restore);
  }
  delegate->calls.clear();
  feed({7, 7, 0, 0, 0, 0});
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"8/1", "0/0", "0/0", "0/0"}));
  EXPECT_TRUE(state->hasChangedOnlyAudio()) << "the sixth demotion is never restored";

  // Reset returns to the initial state with a fresh budget, and drops the delegate.
  state->reset();
  EXPECT_EQ(state->flag(), 0);
  EXPECT_FALSE(state->canReceiveVideo());
  EXPECT_FALSE(state->hasChangedOnlyAudio());
  delegate->calls.clear();
  feed({7, 7});
  EXPECT_TRUE(delegate->calls.empty());
  EXPECT_EQ(state->getWaitTime(), 20000);
}

TEST_F(NetworkDownState, APostedRestoreFindsTheUserDemotedAgainAndDoesNothing) {
  feed({7, 7, 0});
  state->routeState(0);  // posts the restore
  state->routeState(7);  // ...
  state->routeState(7);  // ...and a new demotion comes first
  delegate->calls.clear();
  pump.pumpPending();
  EXPECT_TRUE(delegate->calls.empty());
  EXPECT_TRUE(state->hasChangedOnlyAudio());
}

}  // namespace
