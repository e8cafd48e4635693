// Remote users of the session client: departures, unpublishes, given-up subscriber handles and
// the callbacks that add or remove a remote user's state.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rtc_client.h"
#include "platform/foundation/json.h"
#include "platform/log/log.h"
#include "sdk/model/rtc_room_events.h"
#include "sdk/model/rtc_room_user_info.h"
#include "tests/common/client_e2e_fixture.h"
#include "tests/common/recording_signal_channel.h"
#include "tests/support/log_capture.h"
#include "tests/support/main_queue_pump.h"

namespace {

// Drives RTCClient at two levels and checks what its delegate hears about other users. The
// end-to-end fixture joins real clients to one room on a local server and waits for notes in each
// member's recorder. The unit fixture swaps in a scripted signalling channel, seeds per-user state
// by hand and calls the client's callbacks directly. The recorder turns each callback it overrides
// into a short string, and the tests compare that exact text, so a change of format must be made
// on both sides. Results posted to the main queue are checked only after pumping it, while results
// delivered in place are checked at once.
bool onMainThread() { return platform::DispatchQueue::main()->isCurrent(); }

// Adds to the shared recorder what this suite looks at: removals, room events and stream
// results, each noted with whether it arrived on the main thread.
class RemoteRecorder : public client_test::Recorder {
 public:
  // Returns a copy made under the lock, because callbacks can arrive on another thread while a
  // test is reading.
  std::vector<std::string> notes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notes_;
  }
  // Matches the whole note, not a part of it, and searches a copy so the lock is not held during
  // the search.
  bool noted(const std::string& note) {
    auto list = notes();
    return std::find(list.begin(), list.end(), note) != list.end();
  }
  std::vector<std::string> offMain() {
    std::lock_guard<std::mutex> lock(mutex_);
    return offMain_;
  }

  void didRemoveRemoteVideoAudioTrackWithStreamID(RTCClient&, const std::string& streamId,
                                                  int64_t userId) override {
    note("removed:" + streamId + ":" + std::to_string(userId));
  }
  void didNotifyRoomEvents(RTCClient&, std::shared_ptr<RtcRoomEvents> event) override {
    // Both the user info and the ID inside it may be absent; either case ends the note in "-", as
    // in "room:network-down state changed:-".
    const auto user = event->rtcRoomUserInfo ? event->rtcRoomUserInfo->userID : std::nullopt;
    note(std::string("room:") + rtcRoomEventTypeName(event->rtcRoomEventType) + ":" +
         (user ? std::to_string(*user) : std::string("-")));
  }
  void didRemoteStreamingStates(RTCClient& client, bool subscribed, const std::string& streamId,
                                const std::optional<std::string>& desc, int64_t userId,
                                bool result) override {
    // The shared recorder must still see the call, since this override would otherwise replace its
    // handling.
    Recorder::didRemoteStreamingStates(client, subscribed, streamId, desc, userId, result);
    // The first digit is the subscription state and the second the result: "stream:403:11" is a
    // successful subscribe, "stream:403:01" a successful unsubscribe.
    note("stream:" + streamId + ":" + (subscribed ? "1" : "0") + (result ? "1" : "0"));
  }
  void didReceiveRemoteAudioTrack(RTCClient&, std::shared_ptr<RTCAudioTrack> track,
                                  const std::string& streamId, int64_t userId,
                                  const std::optional<std::string>&) override {
    // An audio callback without a track is noted with ":none", which is how the audio-only user is
    // recognised.
    note("audio:" + streamId + ":" + std::to_string(userId) + (track ? ":track" : ":none"));
  }
  void didReceiveRemoteVideoTrack(RTCClient& client, std::shared_ptr<RTCVideoTrack> track,
                                  const std::string& streamId,
                                  const std::optional<std::string>& desc, int64_t userId,
                                  const std::optional<std::string>& attribute) override {
    Recorder::didReceiveRemoteVideoTrack(client, track, streamId, desc, userId, attribute);
    note("video:" + streamId + ":" + desc.value_or("-") + ":" + std::to_string(userId));
  }
  void updateSubscribedUsers(RTCClient&, int64_t userId) override {
    note("update:" + std::to_string(userId));
  }
  void didRemotePublishStream(RTCClient&, bool publishing, int64_t userId) override {
    note(std::string("published:") + (publishing ? "1" : "0") + ":" + std::to_string(userId));
  }

 private:
  void note(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Judges the thread that is running the callback, so this has to be called straight from it.
    // The copy for the off-main list is taken before the text is moved into the main list.
    if (!onMainThread()) offMain_.push_back(text);
    notes_.push_back(std::move(text));
  }
  std::mutex mutex_;
  std::vector<std::string> notes_;
  std::vector<std::string> offMain_;
};

// ---- Against the room server, media forwarded by its engine ----

class RemoteUsersEndToEnd : public client_test::ClientEndToEnd {
 protected:
  roomserver::MediaMode media() const override { return roomserver::MediaMode::Engine; }

  // Copies share the same client and recorder through their pointers, so returning a member or
  // storing it in the vector does not duplicate a session.
  struct Member {
    std::shared_ptr<RemoteRecorder> recorder = std::make_shared<RemoteRecorder>();
    std::shared_ptr<RTCClient> client;
    int64_t userId = 0;
  };

  // Configures the client first and connects last. It returns without waiting for the join, so
  // callers pump until isJoinedRoom() holds.
  Member enter(int64_t userId) {
    Member member;
    member.userId = userId;
    auto settings = std::make_shared<RTCSettingContext>();
    member.client = RTCClient::initWithDelegate(member.recorder, "app",
                                                roomserver::kDevelopmentToken, false, settings);
    member.client->setIsEnableMultiStream(true);
    member.client->createPeerConnectionFactory();
    // A static setting, not tied to this client; each member sets the same address with the
    // fixture's port.
    RTCClient::setSignalServerUrlWithSSL("127.0.0.1", std::to_string(port_), false);
    member.client->connectToRoomWithId("room-1", userId, "user" + std::to_string(userId), false);
    return member;
  }

  // Frames that reached the member's remote views so far.
  static int frames(const Member& m) { return m.recorder->renderer->frames.load(); }

  // Waits until the member's views receive more frames than they have now.
  bool keepsReceiving(const Member& m) {
    // The count is a total for the member's views and does not tell senders apart. At least six
    // new frames are needed: from 100, the wait ends at 106.
    const int before = frames(m);
    return pump.pumpUntil([&] { return frames(m) > before + 5; }, std::chrono::seconds(10));
  }

  // A fatal assertion only leaves this function, so tests wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop as well. On success every ordered pair of members is subscribed, six in all, and each
  // member is receiving frames.
  void enterThree() {
    for (int64_t id : {401, 402, 403}) {
      members.push_back(enter(id));
      // The element is looked up again at each poll. No reference is held across turns of the loop
      // because push_back may move the elements; tests take theirs once the vector has stopped
      // growing.
      ASSERT_TRUE(pump.pumpUntil([&] { return members.back().client->isJoinedRoom(); }));
    }
    for (auto& m : members) {
      for (auto& other : members) {
        if (&other == &m) continue;
        const std::string subscribed = "stream:" + std::to_string(other.userId) + ":11";
        ASSERT_TRUE(
            pump.pumpUntil([&] { return m.recorder->noted(subscribed); }, std::chrono::seconds(15)))
            << m.userId << " " << ::testing::PrintToString(m.recorder->notes());
      }
      ASSERT_TRUE(keepsReceiving(m)) << m.userId;
    }
  }

  // Clients are released before the base fixture is torn down. The departure test has already
  // released one of them, so releaseClient() must tolerate a second call.
  void TearDown() override {
    for (auto& m : members) m.client->releaseClient();
    members.clear();
    ClientEndToEnd::TearDown();
  }

  std::vector<Member> members;
};

TEST_F(RemoteUsersEndToEnd, ADepartureRemovesTheUserAndTheOthersKeepReceivingEachOther) {
  ASSERT_NO_FATAL_FAILURE(enterThree());
  Member& a = members[0];
  Member& b = members[1];
  Member& c = members[2];
  c.client->releaseClient();

  for (Member* m : {&a, &b}) {
    // The three notes are awaited together and may arrive in any order; the checks after this rely
    // on the departure having been handled.
    EXPECT_TRUE(pump.pumpUntil(
        [&] {
          return m->recorder->noted("removed:janus:403") &&
                 m->recorder->noted("room:remote publisher left:403") &&
                 m->recorder->noted("stream:403:01");
        },
        std::chrono::seconds(10)))
        << m->userId << " " << ::testing::PrintToString(m->recorder->notes());
    // The departure reaches the application on the main thread.
    EXPECT_EQ(m->recorder->offMain(), std::vector<std::string>{}) << m->userId;
    // Nothing of the departed user is kept; the shared subscriber connection stays.
    EXPECT_EQ(m->client->audioTrackList().count(403), 0u) << m->userId;
    EXPECT_EQ(m->client->audioLevelsDict().count(403), 0u) << m->userId;
    EXPECT_FALSE(m->client->signalingChannel()->getUserWithID(403)) << m->userId;
    // Multi-stream mode carries all remote users over one subscriber connection, which together
    // with the member's own publisher connection makes two. A departure must not lower this count.
    EXPECT_EQ(m->client->peerConnectionDict().size(), 2u) << m->userId;
    // Each remaining member looks up the other one: 401 must still know 402, and 402 must still
    // know 401.
    EXPECT_TRUE(m->client->signalingChannel()->getUserWithID(m == &a ? 402 : 401));
  }
  // The two that stayed still receive each other's media.
  EXPECT_TRUE(keepsReceiving(a));
  EXPECT_TRUE(keepsReceiving(b));
  // Checked after fresh frames have arrived, so a mistaken removal that came late with the
  // departure has had time to show.
  EXPECT_FALSE(a.recorder->noted("removed:janus:402"));
  EXPECT_FALSE(b.recorder->noted("removed:janus:401"));
}

TEST_F(RemoteUsersEndToEnd, AnUnpublishRemovesTheStreamsWhileTheUserStaysListed) {
  ASSERT_NO_FATAL_FAILURE(enterThree());
  Member& a = members[0];
  Member& b = members[1];
  Member& c = members[2];
  b.client->stopPublishStreaming(true);

  for (Member* m : {&a, &c}) {
    EXPECT_TRUE(pump.pumpUntil(
        [&] {
          return m->recorder->noted("removed:janus:402") &&
                 m->recorder->noted("room:remote user unpublished:402") &&
                 m->recorder->noted("stream:402:01");
        },
        std::chrono::seconds(10)))
        << m->userId << " " << ::testing::PrintToString(m->recorder->notes());
    // What separates an unpublish from a departure: the streams and the audio track go, but no
    // "left" event is sent and the channel still lists the user.
    EXPECT_FALSE(m->recorder->noted("room:remote publisher left:402"));
    EXPECT_TRUE(m->client->signalingChannel()->getUserWithID(402)) << m->userId;
    EXPECT_EQ(m->client->audioTrackList().count(402), 0u) << m->userId;
    EXPECT_EQ(m->recorder->offMain(), std::vector<std::string>{}) << m->userId;
  }
  // The one who stopped publishing still receives, and the others still receive each other.
  EXPECT_TRUE(keepsReceiving(b));
  // With 402 no longer publishing, 401 and 403 have only each other as a source of new frames.
  EXPECT_TRUE(keepsReceiving(a));
  EXPECT_TRUE(keepsReceiving(c));
}

TEST_F(RemoteUsersEndToEnd, LocalAddressComesFromThePublisherStatistics) {
  Member a = enter(411);
  ASSERT_TRUE(pump.pumpUntil([&] { return a.client->isJoinedRoom(); }));
  // Either state will do, since a connection may already have moved on from connected to completed
  // when it is polled.
  ASSERT_TRUE(pump.pumpUntil(
      [&] { return a.recorder->has("ice:connected") || a.recorder->has("ice:completed"); },
      std::chrono::seconds(15)));
  // Connecting alone does not fill in the address; it appears some time after probeLocalIp() has
  // asked for it, hence the pumping below.
  EXPECT_FALSE(a.client->localIp());
  a.client->probeLocalIp();
  EXPECT_TRUE(pump.pumpUntil([&] { return a.client->localIp().has_value(); }));
  ASSERT_TRUE(a.client->localIp());
  EXPECT_FALSE(a.client->localIp()->empty());
  // Having no colon rules out both an appended port and an IPv6 address.
  EXPECT_EQ(a.client->localIp()->find(':'), std::string::npos);
  // This member was never put into the members list, so TearDown does not release it.
  a.client->releaseClient();
}

// ---- Against a recording channel ----

// A channel that knows a fixed set of users and, optionally, the user of a handle.
class UsersChannel : public RecordingSignalChannel {
 public:
  std::vector<std::shared_ptr<RtcRoomUserInfo>> users;
  std::optional<int64_t> handleUser;

  // Both sides are optionals, and two empty ones compare equal: an empty argument would match a
  // listed user that has no ID.
  std::shared_ptr<RtcRoomUserInfo> getUserWithID(std::optional<int64_t> userId) override {
    record("getUserWithID");
    for (auto& user : users) {
      if (user->userID == userId) return user;
    }
    return nullptr;
  }
  void removeUserInfo(const std::shared_ptr<RtcRoomUserInfo>& userInfo) override {
    record("removeUserInfo");
    // Compares pointers, not IDs, so only the very object that getUserWithID() handed out is
    // removed.
    std::erase(users, userInfo);
  }
  // Ignores the handle and gives the scripted answer, which lets a test choose between a known and
  // an unknown user.
  std::optional<int64_t> getUserIDWithHandleID(std::optional<int64_t>) override {
    record("getUserIDWithHandleID");
    return handleUser;
  }
};

class RemoteUsersUnit : public ::testing::Test {
 protected:
  static constexpr int64_t kHandle = 77;

  // The channel factory has to be in place before connect(), because the channel member stays null
  // until the client calls it.
  void SetUp() override {
    client = RTCClient::initWithDelegate(recorder, "app", "t", false,
                                         std::make_shared<RTCSettingContext>());
    client->setSignalChannelFactory([this](bool) {
      channel = std::make_shared<UsersChannel>();
      return channel;
    });
    RTCClient::setSignalServerUrlWithSSL("127.0.0.1", "1", false);
    client->createPeerConnectionFactory();
  }
  void TearDown() override { client->releaseClient(); }

  // Runs `task` as a task of the main queue, where the channel calls the client.
  void onMain(const std::function<void()>& task) { ASSERT_TRUE(pump.runAsTask(task)); }

  // The stream mode and the report sink are set before connecting, so that reports made while
  // connecting are collected too.
  void connect(bool multiStream) {
    client->setIsEnableMultiStream(multiStream);
    client->setReportSink([this](const Json::Value& report, int64_t) {
      // Reports without a room event are skipped; an event without a description is kept as an
      // empty string.
      if (const auto* event = platform::jsonObject(report["message"], "roomEvent")) {
        roomEventReports.push_back(platform::jsonString(*event, "eventDescription").value_or(""));
      }
    });
    client->connectToRoomWithId("r", 1, "me", false);
    ASSERT_TRUE(channel);
    // Set by hand, as no server answers the recording channel with a room.
    channel->roomId = 1234;
  }
  // How many room-event reports so far hold `fragment`.
  size_t reported(const std::string& fragment) const {
    // Counts by substring: "STOP_SUBSCRIBE_" takes in the reports for a user as well as those
    // ending in "(null)".
    return static_cast<size_t>(std::count_if(
        roomEventReports.begin(), roomEventReports.end(),
        [&](const std::string& text) { return text.find(fragment) != std::string::npos; }));
  }

  // A subscriber handle with its connection, both statistics entries and an audio-level timer,
  // and per-user state for `user` and for another user who must not be touched.
  std::shared_ptr<RTCPeerConnection> subscriberWithState(int64_t user) {
    // Returned to the test so that it can still read the connection's state after the client has
    // dropped its own record.
    auto connection = client->createPeerConnection();
    auto record = client->addJanusConnection(connection, kHandle);
    // A stream ID other than "janus" lets the notes tell the removal of the handle from the
    // removal of the user.
    record->streamID = "stream-77";
    client->startSubscriberStatsTimers(connection, kHandle);
    client->parseSubscriberStats(kHandle, {});
    // The callback does nothing; tests look only at whether the timer is still stored and valid.
    client->audioLevelTimer()[kHandle] = RTCTimerProxy::initWithInterval(0.3, true, [] {});
    // User 999 is the control: the same entries are made for it, and a departure of the other user
    // must leave them alone.
    for (int64_t id : {user, int64_t{999}}) {
      client->audioLevelsDict()[id] = 5;
      (*client->remoteAudioStatsDict())[id] = true;
      (*client->remoteVideoStatsDict())[id] = true;
      auto source = client->factory()->audioSourceWithConstraints(RTCMediaConstraints());
      client->audioTrackList()[id] =
          client->factory()->audioTrackWithSource(source, "a" + std::to_string(id));
    }
    return connection;
  }

  // Members are destroyed in reverse order, so the client goes before the pump and the log capture
  // it may still use.
  platform::test::LogCapture log{platform::test::LogCapture::KeepThreshold{}};
  platform::MainQueuePump pump;
  std::shared_ptr<RemoteRecorder> recorder = std::make_shared<RemoteRecorder>();
  std::shared_ptr<RTCClient> client;
  std::shared_ptr<UsersChannel> channel;
  std::vector<std::string> roomEventReports;
};

// Both turns use the same handle. The first turn removes all state of the handle, so the second
// seeds it again.
TEST_F(RemoteUsersUnit, SingleStreamDepartureGivesUpTheHandle) {
  connect(false);
  // Without and with a user known for the handle: the connection and the handle's timers go
  // either way; per-user entries go only with a known user.
  for (std::optional<int64_t> handleUser : {std::optional<int64_t>(), std::optional<int64_t>(5)}) {
    SCOPED_TRACE(handleUser ? "user known" : "user unknown");
    channel->handleUser = handleUser;
    auto connection = subscriberWithState(5);
    // Weak pointers keep the test from prolonging the timers' lives, so a timer may afterwards be
    // either freed or merely invalidated. The at() calls throw if the seeding left no entry.
    std::weak_ptr<RTCTimerProxy> statsTimer = client->statsTimerQIRecvDict()->at(kHandle);
    std::weak_ptr<RTCTimerProxy> levelTimer = client->audioLevelTimer().at(kHandle);
    const std::string handleStop = handleUser ? "STOP_SUBSCRIBE_5" : "STOP_SUBSCRIBE_(null)";
    // Reports and notes pile up over both turns, so each turn compares against counts taken just
    // before the departure.
    const size_t stopsBefore = reported("STOP_SUBSCRIBE_");
    const size_t handleStopsBefore = reported(handleStop);
    const size_t notesBefore = recorder->notes().size();

    onMain([&] { client->onLeaving(kHandle, 5); });

    const auto notes = recorder->notes();
    const std::vector<std::string> tail(notes.begin() + notesBefore, notes.end());
    // With no user known for the handle its removal is reported for user 0, giving
    // "removed:stream-77:0"; otherwise it is "removed:stream-77:5".
    const std::string handleRemoval = "removed:stream-77:" + std::to_string(handleUser.value_or(0));
    EXPECT_EQ(tail, (std::vector<std::string>{"removed:janus:5", "stream:5:01", handleRemoval}));
    EXPECT_EQ(connection->connectionState(), RTCPeerConnectionState::Closed);
    EXPECT_EQ(client->peerConnectionDict().count(kHandle), 0u);
    EXPECT_EQ(client->statsTimerQIRecvDict()->count(kHandle), 0u);
    EXPECT_TRUE(client->statsTimerQIRecvDict()->empty()) << "the network-down poll stays";
    EXPECT_EQ(client->statsBuilderRecvDict()->count(kHandle), 0u);
    EXPECT_EQ(client->audioLevelTimer().count(kHandle), 0u);
    for (auto& weak : {statsTimer, levelTimer}) {
      auto timer = weak.lock();
      EXPECT_TRUE(!timer || !timer->isValid());
    }
    // One report for the user, one for the handle given up.
    EXPECT_EQ(reported("STOP_SUBSCRIBE_") - stopsBefore, 2u);
    // With the user known, both reports read STOP_SUBSCRIBE_5, so two match. With the user
    // unknown, one names 5 and the other "(null)", so only one matches.
    EXPECT_EQ(reported(handleStop) - handleStopsBefore, handleUser ? 2u : 1u);
    EXPECT_EQ(client->audioLevelsDict().count(5), 0u);
    EXPECT_EQ(client->audioTrackList().count(5), 0u);
    // Audio levels and the track go in both turns because onLeaving() names user 5 itself. The
    // remote audio and video states depend on the channel's answer for the handle and so survive
    // the turn without one.
    EXPECT_EQ(client->remoteAudioStatsDict()->count(5), handleUser ? 0u : 1u);
    EXPECT_EQ(client->remoteVideoStatsDict()->count(5), handleUser ? 0u : 1u);
    EXPECT_EQ(client->audioTrackList().count(999), 1u);
    EXPECT_EQ(client->remoteVideoStatsDict()->count(999), 1u);
    EXPECT_EQ(client->audioLevelsDict().count(999), 1u);
  }
  // A handle without a record: nothing at all.
  const size_t notesBefore = recorder->notes().size();
  onMain([&] {
    client->onLeaving(kHandle);
    client->onLeaving(std::nullopt);
  });
  EXPECT_EQ(recorder->notes().size(), notesBefore);
}

TEST_F(RemoteUsersUnit, MultistreamDepartureKeepsTheSharedConnection) {
  connect(true);
  auto connection = subscriberWithState(5);
  onMain([&] { client->onLeaving(kHandle, 5); });
  // Comparing the whole list also proves that neither a stream result nor a removal for the handle
  // was sent, unlike in single-stream mode.
  EXPECT_EQ(recorder->notes(), std::vector<std::string>{"removed:janus:5"});
  EXPECT_NE(connection->connectionState(), RTCPeerConnectionState::Closed);
  EXPECT_EQ(client->peerConnectionDict().count(kHandle), 1u);
  EXPECT_EQ(client->statsTimerQIRecvDict()->count(kHandle), 1u);
  EXPECT_TRUE(client->audioLevelTimer().at(kHandle)->isValid());
  EXPECT_EQ(client->audioLevelsDict().count(5), 0u);
  EXPECT_EQ(client->audioTrackList().count(5), 0u);
  EXPECT_EQ(client->audioTrackList().count(999), 1u);
  // One report rather than two, since the handle is not given up.
  EXPECT_EQ(reported("STOP_SUBSCRIBE_5"), 1u);

  // Without the notice (a data-channel user that was not subscribed) the track is kept.
  onMain([&] { client->removeRemoteUser(kHandle, 999, false); });
  // Still the single note from the first departure: this removal clears the audio level silently.
  EXPECT_EQ(recorder->notes().size(), 1u);
  EXPECT_EQ(client->audioTrackList().count(999), 1u);
  EXPECT_EQ(client->audioLevelsDict().count(999), 0u);
}

TEST_F(RemoteUsersUnit, DepartureFromAnotherThreadNotifiesThereAndChangesStateOnMain) {
  connect(true);
  subscriberWithState(5);
  // The join makes sure that the callback has run before the notes are read. The main queue has
  // not been pumped yet, so only the part done on the calling thread can be relied on here.
  std::thread([&] { client->onLeaving(kHandle, 5); }).join();
  EXPECT_EQ(recorder->offMain(), std::vector<std::string>{"removed:janus:5"});
  EXPECT_TRUE(pump.pumpUntil([&] { return client->audioLevelsDict().count(5) == 0; }));
  EXPECT_EQ(client->audioTrackList().count(5), 0u);
}

// Type 1 writes to the video table and type 0 to the audio table. The third case turns off the
// video that the first turned on.
TEST_F(RemoteUsersUnit, PublishStatesAudioOnlyUsersAndOwnRoomEvents) {
  connect(true);
  struct Case {
    int64_t type;
    bool streaming;
    bool video;
  };
  for (const Case& c : {Case{1, true, true}, Case{0, false, false}, Case{1, false, true}}) {
    const size_t before = recorder->notes().size();
    onMain([&] { client->onRemotePublishStateChange(c.type, 8, c.streaming); });
    auto& table = c.video ? client->remoteVideoStatsDict() : client->remoteAudioStatsDict();
    EXPECT_EQ(table->at(8), c.streaming) << c.type;
    // Only switching off asks the application to update: the three cases add 0, 1 and 1 notes,
    // each of them "update:8".
    EXPECT_EQ(recorder->notes().size() - before, c.streaming ? 0u : 1u) << c.type;
  }
  EXPECT_TRUE(recorder->noted("update:8"));
  EXPECT_TRUE(client->remoteAudioStatsDict()->count(8));

  onMain([&] {
    client->onReceivingAudioOnlyStream(9);
    // Must be checked inside the task: the posted call cannot run until this one has returned to
    // the main queue.
    EXPECT_FALSE(recorder->noted("audio:janus:9:none"));  // posted, not called in place
  });
  EXPECT_TRUE(pump.pumpUntil([&] { return recorder->noted("audio:janus:9:none"); }));

  onMain([&] {
    client->postRoomEvent(RtcRoomEventTypeFirstRemoteVideoFrame,
                          std::make_shared<RtcRoomUserInfo>(4, "n"));
    client->postRoomEvent(RtcRoomEventTypeNetworkDown, nullptr);
  });
  // Read without further pumping, so room events posted from the main thread have to be delivered
  // within the task.
  EXPECT_TRUE(recorder->noted("room:first remote video frame:4"));
  EXPECT_TRUE(recorder->noted("room:network-down state changed:-"));
  EXPECT_EQ(recorder->offMain(), std::vector<std::string>{});
}

TEST_F(RemoteUsersUnit, LocalAddressIsNotAskedWithoutAPublisherConnection) {
  connect(true);
  client->probeLocalIp();
  // Runs whatever the probe may have queued, so that an unexpected answer would be seen by the
  // check below.
  pump.pumpPending();
  EXPECT_FALSE(client->localIp());
}

TEST_F(RemoteUsersUnit, DataChannelTracksReachTheFacadeForListedUsersOnly) {
  connect(true);
  channel->users.push_back(std::make_shared<RtcRoomUserInfo>(21, "u21"));
  auto source = client->factory()->videoSource();
  auto video = client->factory()->videoTrackWithSource(source, "v");
  auto audioSource = client->factory()->audioSourceWithConstraints(RTCMediaConstraints());
  auto audio = client->factory()->audioTrackWithSource(audioSource, "a");

  // An empty description reaches the application as "video", while "video_screen" is passed on
  // unchanged.
  client->onReceiveRemoteTrack(21, 1, "", video);
  client->onReceiveRemoteTrack(21, 1, "video_screen", video);
  client->onReceiveRemoteTrack(22, 1, "", video);    // not listed
  client->onReceiveRemoteTrack(21, 1, "", nullptr);  // no track
  client->onReceiveRemoteTrack(21, 0, "", audio);
  // The refused track leaves no note, so its log line is what the test waits for.
  EXPECT_TRUE(pump.pumpUntil([&] { return log.count("userId:22 already removed") == 1; }));
  // The audio track is only stored; the exact list below shows that no "audio:" note goes with it.
  EXPECT_EQ(client->audioTrackList()[21], audio);
  EXPECT_EQ(recorder->notes(),
            (std::vector<std::string>{"video:janus:video:21", "stream:21:11",
                                      "video:janus:video_screen:21", "stream:21:11"}));
  EXPECT_EQ(recorder->offMain(), std::vector<std::string>{});
}

TEST_F(RemoteUsersUnit, DataChannelDepartureInOrder) {
  connect(true);
  client->setSubscriberHandleId(kHandle);
  channel->users.push_back(std::make_shared<RtcRoomUserInfo>(31, "u31"));
  channel->users.push_back(std::make_shared<RtcRoomUserInfo>(32, "u32"));
  client->audioLevelsDict()[31] = 3;

  client->onRemoveRemoteUser(40, "x", true, true);  // not listed: only logged
  EXPECT_EQ(log.count("remote userId:40 already removed"), 1u);
  // Removal and stream result are noted during the call, while the "user left" event is posted and
  // needs pumping. The note reads "janus", not the "video_screen" passed in.
  client->onRemoveRemoteUser(31, "video_screen", true, true);
  client->onRemoveRemoteUser(32, std::nullopt, false, false);
  // Only 31 has been taken off the channel's list; 32 stays and so can receive the update event
  // further down.
  EXPECT_EQ(channel->users.size(), 1u);  // 32 was not leaving
  EXPECT_EQ(recorder->notes(), (std::vector<std::string>{"removed:janus:31", "stream:31:01"}));
  EXPECT_TRUE(pump.pumpUntil([&] { return recorder->noted("room:user left:31"); }));
  EXPECT_EQ(client->audioLevelsDict().count(31), 0u);
  // Checked after pumping for 31, whose call came first, so it covers both the notes made in place
  // and the events delivered so far.
  EXPECT_FALSE(recorder->noted("room:user left:32"));

  client->onUpdateEvent(32, "");
  EXPECT_TRUE(pump.pumpUntil([&] { return recorder->noted("room:user updated:32"); }));
  client->notifyRemotePublishResult(true, 32);
  // Noted without pumping, so the publish result is delivered inside the call, unlike the update
  // event before it.
  EXPECT_TRUE(recorder->noted("published:1:32"));
}

}  // namespace
