// How the facade passes its session's reports on, and its remote streams and views.
#include <gtest/gtest.h>

#include "platform/foundation/key_value_store.h"
#include "tests/sdk/facade_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/nv12_pattern.h"

namespace {

using facade_test::CountingRenderer;
using facade_test::FacadeTest;
using facade_test::FakeVideoTrack;
using facade_test::makeView;

// Logs in to a server that refuses the connection, which still leaves a session object. The tests
// then call the facade's delegate methods themselves, as that session would, and look at what the
// application's delegate hears.
class RemoteStream : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    loginNowhere();
    client = facade->rtcClient();
    // The refused connection's own reports are not what these tests look at.
    pump.pumpPending();
    delegate->clear();
  }
  // Stream notices reach the application on the main queue.
  std::vector<std::shared_ptr<RtcStreamInfo>> deliveredStreams() {
    pump.pumpPending();
    return delegate->streams();
  }
  // The stream id is built from the user id in the same way as in remove, so an arrival and a
  // removal for one user name the same stream.
  void arrive(const std::shared_ptr<RTCVideoTrack>& track, int64_t user,
              const std::string& target = "video", const std::string& attribute = "attr") {
    facade->didReceiveRemoteVideoTrack(*client, track, "stream-" + std::to_string(user), target,
                                       user, attribute);
  }
  // The removal names no media target, so the facade has to find out for itself which of the
  // user's records is meant.
  void remove(int64_t user) {
    facade->didRemoveRemoteVideoAudioTrackWithStreamID(*client, "stream-" + std::to_string(user),
                                                       user);
  }

  // The session passed with each report. It has to be fetched again after a new log-in, because
  // reports of any session but the current one are dropped.
  std::shared_ptr<RTCClient> client;
};

TEST_F(RemoteStream, ConnectionStatesAreMappedToTheApplicationsCodes) {
  // The codes don't simply follow the states: 102 gives 153 while 103 gives 152. The unlisted
  // state 9 gives 155.
  const std::pair<int64_t, int32_t> signal[] = {{100, 150}, {101, 151}, {102, 153},
                                                {103, 152}, {104, 154}, {9, 155}};
  for (const auto& [state, code] : signal) {
    // Clearing before each report lets the comparison with a one-element list prove that the
    // report caused exactly one call.
    delegate->clear();
    facade->didChangeSignalChannelState(*client, state);
    EXPECT_EQ(delegate->calls(), std::vector<std::string>{"state:1:" + std::to_string(code)});
  }
  // The media channel has its own codes, reported with a 2 where the signalling channel has a 1.
  // States 0, 3 and 6 share code 204 with the unknown state 9, and 4 and 5 are again crossed,
  // giving 203 and 202.
  const std::pair<int64_t, int32_t> ice[] = {{0, 204}, {1, 200}, {2, 201}, {3, 204},
                                             {4, 203}, {5, 202}, {6, 204}, {9, 204}};
  for (const auto& [state, code] : ice) {
    delegate->clear();
    facade->didChangeMediaChannelState(*client, state);
    EXPECT_EQ(delegate->calls(), std::vector<std::string>{"state:2:" + std::to_string(code)});
  }
}

TEST_F(RemoteStream, ReportsPassOnSynchronouslyWithTheirValues) {
  // Each report is wrapped in a function so that it runs inside the loop, after the delegate has
  // been cleared, and not while the table is built.
  struct Case {
    std::function<void()> report;
    std::string call;
  } cases[] = {
      {[&] { facade->didError(*client, 403); }, "error:403"},
      {[&] { facade->onNetworkQuality(*client, 0, 2, 3); }, "quality:0:2:3"},
      {[&] { facade->didNotifyRenderStepEvent(*client, 5); }, "event:19205"},
      {[&] { facade->didNotifyRoomEvents(*client, std::make_shared<RtcRoomEvents>(116, nullptr)); },
       "event:116"},
      {[&] {
         // Both message paths carry the same type, so only the callback the delegate hears tells
         // signalling from a data channel.
         auto m = std::make_shared<RtcMessageInfo>();
         m->message = "over signalling";
         facade->didNotifyMessageArrivalFromSignalChannel(*client, m);
       },
       "signal-message:over signalling"},
      {[&] {
         auto m = std::make_shared<RtcMessageInfo>();
         m->message = "over a data channel";
         facade->didNotifyMessageArrival(*client, m);
       },
       "dc-message:over a data channel"},
      {[&] { facade->didNotifyMessageAttribute(*client, 8, "role=host"); },
       "attribute:8:role=host"},
      {[&] { facade->onAudioLevelIndication(*client, {std::make_shared<RtcRoomAudioLevel>()}); },
       "levels:1"},
      {[&] { facade->didGetStats(*client, {RTCLegacyStatsReport(1, "ssrc", "a", {})}); },
       "stats:1"},
  };
  for (const Case& c : cases) {
    delegate->clear();
    c.report();
    // The main queue is not pumped before this check, so a report that was merely queued would
    // fail it.
    EXPECT_EQ(delegate->calls(), std::vector<std::string>{c.call});
  }
  // The last report in the table was the statistics one; the facade keeps its single entry for
  // later queries.
  EXPECT_EQ(facade->queryEngineStatisticsInfo().size(), 1u);
}

TEST_F(RemoteStream, StreamStatesArriveOnTheMainQueue) {
  // The first flag picks a pair of states and the last flag one of the two. For the local user,
  // true with true gives 5, true with false 6, false with true 7 and false with false 8. The
  // remote streaming states run the same way from 9 to 12.
  struct Case {
    std::function<void()> report;
    int64_t user;
    int64_t state;
  } cases[] = {
      {[&] { facade->didLocalStreamingStates(*client, true, 7, true); }, 7, 5},
      {[&] { facade->didLocalStreamingStates(*client, true, 7, false); }, 7, 6},
      {[&] { facade->didLocalStreamingStates(*client, false, 7, true); }, 7, 7},
      {[&] { facade->didLocalStreamingStates(*client, false, 7, false); }, 7, 8},
      {[&] { facade->didRemoteStreamingStates(*client, true, "s", "audio", 8, true); }, 8, 9},
      {[&] { facade->didRemoteStreamingStates(*client, true, "s", "audio", 8, false); }, 8, 10},
      {[&] { facade->didRemoteStreamingStates(*client, false, "s", "audio", 8, true); }, 8, 11},
      {[&] { facade->didRemoteStreamingStates(*client, false, "s", "audio", 8, false); }, 8, 12},
      {[&] { facade->didRemotePublishStream(*client, true, 8); }, 8, 13},
      {[&] { facade->didRemotePublishStream(*client, false, 8); }, 8, 14},
      {[&] { facade->didReceiveRemoteAudioTrack(*client, nullptr, "s", 8, "a"); }, 8, 2},
  };
  for (const Case& c : cases) {
    delegate->clear();
    c.report();
    // Proves that the notice was queued and not delivered inside the report call.
    EXPECT_TRUE(delegate->streams().empty()) << "delivered before the main queue ran";
    auto streams = deliveredStreams();
    ASSERT_EQ(streams.size(), 1u) << c.state;
    EXPECT_EQ(streams[0]->userId, c.user);
    EXPECT_EQ(streams[0]->streamState, c.state);
  }
  delegate->clear();
  facade->didRemotePublishStream(*client, true, 8);
  auto published = deliveredStreams();
  ASSERT_EQ(published.size(), 1u);
  // This report carries neither a stream id nor a description, so the facade fills in the user id
  // as text and "video".
  EXPECT_EQ(published[0]->streamId, "8");
  EXPECT_EQ(published[0]->streamDesc, "video");
}

TEST_F(RemoteStream, ANoticeRaisedJustBeforeLogOutIsDropped) {
  // The notice is only queued here. Log-out comes before the main queue runs, so when
  // deliveredStreams pumps the queue the notice must find its session gone and stay silent.
  facade->didLocalStreamingStates(*client, true, 7, true);
  facade->logoutRtcRoom();
  EXPECT_TRUE(deliveredStreams().empty());
}

TEST_F(RemoteStream, ReportsOfAReleasedSessionAreNotPassedOn) {
  // This session has the same facade as its delegate but is not the one the facade holds, so only
  // the identity of the client passed in tells the two apart.
  auto other = RTCClient::initWithDelegate(facade, "app", "token", false, facade->settingContext());
  facade->didError(*other, 403);
  facade->didReceiveRemoteVideoTrack(*other, std::make_shared<FakeVideoTrack>(), "s", "video", 5,
                                     "");
  EXPECT_TRUE(delegate->calls().empty());
  // Pumps the queue as well, since a track notice would not show up in the direct check above.
  EXPECT_TRUE(deliveredStreams().empty());
}

TEST_F(RemoteStream, MultiPersonTrackBeforeItsViewIsBoundWhenTheViewComes) {
  multiPerson();
  auto track = std::make_shared<FakeVideoTrack>();
  arrive(track, 5);
  auto arrived = deliveredStreams();
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0]->streamState, RtcStreamStateRemoteVideoTrackAdded);
  EXPECT_EQ(arrived[0]->remoteView, nullptr);
  EXPECT_EQ(arrived[0]->attribute, "attr");
  // With no view yet, the track is kept in the user's record without a renderer until
  // setRemoteDisplay supplies one.
  EXPECT_EQ(track->rendererCount(), 0u);

  auto view = makeView();
  facade->setRemoteDisplay(view, 5);
  EXPECT_TRUE(track->has(view->renderer()));
  EXPECT_EQ(view->userId(), 5);
  // A second view for the same user and target changes nothing.
  auto second = makeView();
  facade->setRemoteDisplay(second, 5);
  EXPECT_FALSE(track->has(second->renderer()));
}

TEST_F(RemoteStream, MultiPersonViewBeforeItsTrackBindsOnArrival) {
  multiPerson();
  auto view = makeView();
  // The target is spelled out here. Other tests leave it out and still bind to a track that
  // arrives as "video", so that is the default.
  facade->setRemoteDisplay(view, 5, "video");
  auto track = std::make_shared<FakeVideoTrack>();
  arrive(track, 5);
  EXPECT_TRUE(track->has(view->renderer()));
  auto arrived = deliveredStreams();
  ASSERT_EQ(arrived.size(), 1u);
  // As the view was there first, the arrival notice can already carry it, unlike in the test above
  // where it is null.
  EXPECT_EQ(arrived[0]->remoteView, view);
  EXPECT_EQ(arrived[0]->streamDesc, "video");
}

TEST_F(RemoteStream, MultiPersonRemovalUnbindsReportsAndForgetsTheRecord) {
  multiPerson();
  auto view = makeView();
  facade->setRemoteDisplay(view, 5);
  auto track = std::make_shared<FakeVideoTrack>();
  arrive(track, 5);
  // Delivers the arrival notice before the clear. Left in the queue, it would turn up later among
  // the removal notices and spoil their count.
  deliveredStreams();
  delegate->clear();

  remove(5);
  EXPECT_FALSE(track->has(view->renderer()));
  auto removed = deliveredStreams();
  // A removal gives two notices in a fixed order, first for the track and then for the stream. The
  // first still carries the attribute and view from the record, so these must be read before the
  // record is deleted.
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0]->streamState, RtcStreamStateRemoteVideoTrackRemoved);
  EXPECT_EQ(removed[0]->attribute, "attr");
  EXPECT_EQ(removed[0]->remoteView, view);
  EXPECT_EQ(removed[1]->streamState, RtcStreamStateRemoteStreamRemoved);
  EXPECT_FALSE(facade->remoteStreamRecord(5, "video"));

  delegate->clear();
  remove(5);  // nothing left for the user
  EXPECT_TRUE(deliveredStreams().empty());
}

// The renderers' first-frame and pause events feed the session only while server statistics
// are on.
TEST_F(RemoteStream, RenderersReportToTheSessionWithServerStatistics) {
  multiPerson();
  auto quiet = std::make_shared<FakeVideoTrack>();
  facade->setRemoteDisplay(makeView(), 5);
  arrive(quiet, 5);
  EXPECT_EQ(quiet->statsDelegate(), nullptr);

  // The switch is tested with a new user and track, as the facade is shown to attach itself when a
  // track arrives after statistics were turned on.
  facade->enableStatsToServer(true, "test");
  auto reporting = std::make_shared<FakeVideoTrack>();
  facade->setRemoteDisplay(makeView(), 6);
  arrive(reporting, 6);
  EXPECT_EQ(reporting->statsDelegate().get(),
            static_cast<RTCReceivedVideoStatsDelegate*>(facade.get()));
  // Capture starts before the event so that the line can't be missed. The log is the only trace of
  // the report looked at here, and it may come later, hence the pumping.
  platform::test::LogCapture log;
  reporting->statsDelegate()->onFirstFrameReceived(6);
  EXPECT_TRUE(pump.pumpUntil([&] { return log.contains("first frame received with user:6"); }));
}

// A user's screen-share record is the one removed when it is the user's only record.
TEST_F(RemoteStream, RemovalDeletesTheMatchedRecordsOwnKey) {
  multiPerson();
  // No view is set, yet a record is made. It is stored under "video_screen", so a removal that
  // assumed "video" would leave it behind.
  arrive(std::make_shared<FakeVideoTrack>(), 5, "video_screen");
  ASSERT_TRUE(facade->remoteStreamRecord(5, "video_screen"));
  remove(5);
  EXPECT_FALSE(facade->remoteStreamRecord(5, "video_screen"));
  EXPECT_EQ(facade->remoteStreamCount(), 0u);
}

// Renderers that the application receives frames through, one per user and media target.
class CountingRenderDelegate : public QueloRtcApiRenderDelegate {
 public:
  // Supplies the buffer that the renderer fills, in the size it asks for.
  std::shared_ptr<RtcPixelBuffer> onCreateInputBufferWithWidth(int32_t width, int32_t height,
                                                               int32_t, uint32_t,
                                                               int64_t) override {
    return RtcMakeBGRABuffer(width, height);
  }
  void onPixelBufferCopyed(std::shared_ptr<RtcPixelBuffer>, int64_t userID) override {
    lastUser = userID;
    ++frames;
  }
  // Atomic, so the test can read the values whichever thread the renderer calls from.
  std::atomic<int64_t> lastUser{0};
  std::atomic<int> frames{0};
};

TEST_F(RemoteStream, ExternalRenderersAreKeptPerUserAndTarget) {
  multiPerson();
  auto renderDelegate = std::make_shared<CountingRenderDelegate>();
  // With a render delegate set, each arriving track gets a renderer of its own although no view
  // was ever set. The delegate has to be in place before the tracks arrive.
  facade->setRenderDelegate(renderDelegate);
  auto camera = std::make_shared<FakeVideoTrack>();
  auto screen = std::make_shared<FakeVideoTrack>();
  arrive(camera, 5, "video");
  arrive(screen, 5, "video_screen");
  EXPECT_EQ(camera->rendererCount(), 1u);
  EXPECT_EQ(screen->rendererCount(), 1u);

  remove(5);  // the camera record comes first
  EXPECT_EQ(camera->rendererCount(), 0u);
  EXPECT_EQ(screen->rendererCount(), 1u);
  // Log-out must also detach the renderer that the removal left on the screen track, or the track
  // would go on feeding it.
  facade->logoutRtcRoom();
  EXPECT_EQ(screen->rendererCount(), 0u);
}

TEST_F(RemoteStream, ExternalRendererHandsFramesToTheApplication) {
  auto renderDelegate = std::make_shared<CountingRenderDelegate>();
  auto render = RtcExternalVideoRender::initWithDelegate(renderDelegate, 9);
  RTCVideoFrame frame;
  frame.width = 64;
  frame.height = 48;
  frame.buffer = std::make_shared<RTCCVPixelBuffer>(nv12_pattern::makePicture(64, 48));
  // The delegate is checked straight afterwards without pumping, so the frame has to be handed
  // over within this call. The id given at creation, 9, comes back with it.
  render->renderFrame(frame);
  EXPECT_EQ(renderDelegate->frames, 1);
  EXPECT_EQ(renderDelegate->lastUser, 9);
}

TEST_F(RemoteStream, SinglePersonModeBindsTheOneRemoteView) {
  auto view = makeView();
  // No user id is given, because in this mode one view serves whichever remote user arrives.
  facade->setRemoteDisplay(view);
  auto track = std::make_shared<FakeVideoTrack>();
  arrive(track, 5);
  EXPECT_TRUE(track->has(view->renderer()));
  EXPECT_EQ(deliveredStreams().at(0)->remoteView, view);
  EXPECT_EQ(facade->remoteStreamCount(), 0u);  // the table holds multi-person records only

  auto moved = makeView();
  // Here a second view replaces the first and takes over the live track, whereas in multi-person
  // mode the first view keeps it.
  facade->setRemoteDisplay(moved);
  EXPECT_FALSE(track->has(view->renderer()));
  EXPECT_TRUE(track->has(moved->renderer()));

  delegate->clear();
  remove(5);
  EXPECT_FALSE(track->has(moved->renderer()));
  EXPECT_EQ(deliveredStreams().at(0)->streamState, RtcStreamStateRemoteVideoTrackRemoved);
  delegate->clear();
  remove(5);  // no track any more: only the stream-removed notice
  // Multi-person mode stays silent when nothing is left for the user; this mode still reports the
  // stream as removed.
  auto removed = deliveredStreams();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]->streamState, RtcStreamStateRemoteStreamRemoved);
}

// Log-out empties the table but keeps it, so the next log-in binds its streams again.
TEST_F(RemoteStream, TheTableWorksAgainAfterLogOutAndLogIn) {
  multiPerson();
  auto view = makeView();
  facade->setRemoteDisplay(view, 5);
  auto track = std::make_shared<FakeVideoTrack>();
  arrive(track, 5);
  facade->logoutRtcRoom();
  EXPECT_FALSE(track->has(view->renderer()));
  EXPECT_EQ(facade->remoteStreamCount(), 0u);

  loginNowhere();
  // The new log-in made a new session, and an arrival reported for the old one would be ignored.
  client = facade->rtcClient();
  // The emptied table no longer knows the first view, so the application has to set one again.
  auto again = makeView();
  facade->setRemoteDisplay(again, 5);
  auto second = std::make_shared<FakeVideoTrack>();
  arrive(second, 5);
  EXPECT_TRUE(second->has(again->renderer()));
  EXPECT_TRUE(facade->remoteStreamRecord(5, "video"));
}

TEST_F(RemoteStream, SubscribedListIsPerFacadeInMemoryAndClearedAtLogOut) {
  // The store is shared by the whole process, and each facade keeps its list there under its own
  // description.
  auto& store = platform::KeyValueStore::standard();
  facade->subsribeStreaming({7, 8});
  EXPECT_EQ(store.integerArray(facade->description()), (std::vector<int64_t>{7, 8}));
  // User 8 is already listed. The request raises event 125 and leaves the stored list as it was,
  // so 9 is not added either.
  facade->subsribeStreaming({8, 9});
  EXPECT_TRUE(delegate->has("event:125"));
  EXPECT_EQ(store.integerArray(facade->description()), (std::vector<int64_t>{7, 8}));

  auto other = QueloRtcRoomApi::initSDKWithAppID("app", "token", delegate);
  EXPECT_NE(other->description(), facade->description());
  // The other facade finds no entry at all, which shows that the lists don't mix even with the
  // same app id and token.
  EXPECT_FALSE(store.integerArray(other->description()));

  // Takes out just user 7 and keeps the rest of the list.
  facade->updateSubscribedUsers(*client, 7);
  EXPECT_EQ(store.integerArray(facade->description()), (std::vector<int64_t>{8}));
  facade->updateSubscribedUsers(*client, 42);  // not listed: the whole entry goes
  EXPECT_FALSE(store.integerArray(facade->description()));

  // Stores a fresh list first, so that the final check shows log-out removing an entry that really
  // existed.
  facade->subsribeStreaming({7});
  facade->logoutRtcRoom();
  EXPECT_FALSE(store.contains(facade->description()));
}

}  // namespace
