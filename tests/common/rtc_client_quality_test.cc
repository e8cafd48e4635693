// The session client's quality monitoring, audio levels and data-channel session callbacks,
// against a scripted signalling channel and the manual clock.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rtc_client.h"
#include "common/rtc_network_quality.h"
#include "common/rtc_quality_broadcast.h"
#include "sdk/model/rtc_message_info.h"
#include "sdk/model/rtc_room_audio_level.h"
#include "sdk/model/rtc_room_events.h"
#include "sdk/model/rtc_room_user_info.h"
#include "tests/common/recording_signal_channel.h"
#include "tests/support/main_queue_pump.h"
#include "tests/support/recording_data_channel.h"

namespace {

using platform::test::RecordingDataChannel;
using std::chrono::milliseconds;

// A channel with a fixed user list and scripted lookups.
class ScriptedChannel : public RecordingSignalChannel {
 public:
  // Kept in the order of adding and looked up by a linear search. The entries are shared with the
  // client, so a change the client made to one would show in this list; the demotion test relies
  // on that.
  std::vector<std::shared_ptr<RtcRoomUserInfo>> users;
  // SSRC text to user, the lookup that the multistream tests depend on. An SSRC left out of the
  // table stands for a stream whose user is unknown.
  std::map<std::string, int64_t> ssrcUsers;
  // Handle to user, which the single-stream tests use because there a connection belongs to one
  // remote user.
  std::map<int64_t, int64_t> handleUsers;
  // One entry per call, written as user, colon, video digit, audio digit: "5:01" is user 5 with
  // video off and audio on. Tests never clear it, so expectations list the calls since the start
  // of the test.
  std::vector<std::string> playStates;

  // Returns the listed object itself. The attribute is set even when it is left at its default, so
  // an event that carries this user prints an empty attribute, not the "-" of a missing one.
  std::shared_ptr<RtcRoomUserInfo> addUser(int64_t id, std::string attribute = "") {
    auto user = std::make_shared<RtcRoomUserInfo>(id, "name" + std::to_string(id));
    user->attribute = std::move(attribute);
    users.push_back(user);
    return user;
  }
  // Compares two optionals: an empty id matches no user made by addUser, since those have an id,
  // and the lookup ends in null.
  std::shared_ptr<RtcRoomUserInfo> getUserWithID(std::optional<int64_t> userId) override {
    for (auto& user : users) {
      if (user->userID == userId) return user;
    }
    return nullptr;
  }
  RtcRoomUserList rtcRoomUserList() override { return users; }
  void removeUserInfo(const std::shared_ptr<RtcRoomUserInfo>& userInfo) override {
    std::erase(users, userInfo);
  }
  std::optional<int64_t> getUserIDBySSRC(const std::string& ssrc) override {
    auto it = ssrcUsers.find(ssrc);
    return it == ssrcUsers.end() ? std::nullopt : std::optional<int64_t>(it->second);
  }
  // An absent handle is turned into the end iterator, so it takes the same path as an unknown
  // handle and gives no user.
  std::optional<int64_t> getUserIDWithHandleID(std::optional<int64_t> handleId) override {
    auto it = handleId ? handleUsers.find(*handleId) : handleUsers.end();
    return it == handleUsers.end() ? std::nullopt : std::optional<int64_t>(it->second);
  }
  // The reverse of the handle table, by search: with two handles for one user the lower handle
  // would be found, as the map is ordered by handle.
  std::optional<int64_t> getHandleIDByUserID(std::optional<int64_t> userId) override {
    for (auto& [handle, user] : handleUsers) {
      if (user == userId) return handle;
    }
    return std::nullopt;
  }
  void setRemoteStreamPlayState(bool video, bool audio, int64_t userId) override {
    playStates.push_back(std::to_string(userId) + ":" + (video ? "1" : "0") + (audio ? "1" : "0"));
  }
};

// The client with its record findings noted as "<user>:<code>:<name>:<value>".
class ObservedClient : public RTCClient {
 public:
  using RTCClient::RTCClient;
  using RTCClient::sliStreamInfo;
  // Notes the finding first and then passes it on to the base class, so the client under test
  // behaves as it would without the observer. An absent value is written as "-", which keeps it
  // apart from a value of 0.
  void sliStreamInfo(SLIStreamInfo& record, int64_t code, const std::string& message,
                     std::optional<int64_t> value) override {
    errors.push_back(std::to_string(record.userId()) + ":" + std::to_string(code) + ":" + message +
                     ":" + (value ? std::to_string(*value) : "-"));
    RTCClient::sliStreamInfo(record, code, message, value);
  }
  std::vector<std::string> errors;
};

// Turns delegate callbacks into short strings that tests compare as a whole, which checks order
// and number together with content. Callbacks write under the mutex; tests that read a public list
// directly do so after they have pumped the main queue, when the callbacks they wait for have run.
class QualityRecorder : public RTCClientDelegate {
 public:
  // Writes "room:type:user:attribute". A missing user or attribute becomes "-", while an attribute
  // that is present but empty leaves nothing after the last colon, as in "room:106:5:".
  void didNotifyRoomEvents(RTCClient&, std::shared_ptr<RtcRoomEvents> event) override {
    std::lock_guard<std::mutex> lock(mutex);
    auto user = event->rtcRoomUserInfo;
    notes.push_back("room:" + std::to_string(event->rtcRoomEventType) + ":" +
                    (user && user->userID ? std::to_string(*user->userID) : "-") + ":" +
                    (user ? user->attribute.value_or("-") : "-"));
  }
  void didNotifyRenderStepEvent(RTCClient&, int32_t step) override {
    std::lock_guard<std::mutex> lock(mutex);
    notes.push_back("step:" + std::to_string(step));
  }
  // Answers for the optional method of the delegate: with the flag off the client must treat the
  // audio level callback as not implemented, though the override below still exists.
  bool implementsOnAudioLevelIndication() const override { return indicates; }
  void onAudioLevelIndication(
      RTCClient&, const std::vector<std::shared_ptr<RtcRoomAudioLevel>>& levels) override {
    std::lock_guard<std::mutex> lock(mutex);
    std::string text;
    for (const auto& level : levels) {
      text += std::to_string(level->userID.value_or(-1)) + "=" +
              std::to_string(level->volumeLevel) + "(" + level->userName.value_or("-") + ") ";
    }
    indications.push_back(text);
  }
  // The track itself is not kept, so the recorder does not prolong its life; the note holds just
  // the user and the description.
  void didReceiveRemoteVideoTrack(RTCClient&, std::shared_ptr<RTCVideoTrack>, const std::string&,
                                  const std::optional<std::string>& desc, int64_t userId,
                                  const std::optional<std::string>&) override {
    std::lock_guard<std::mutex> lock(mutex);
    notes.push_back("video:" + std::to_string(userId) + ":" + desc.value_or("-"));
  }
  void didGetStats(RTCClient&, const std::vector<RTCLegacyStatsReport>&) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++statsCallbacks;
  }
  void didNotifyMessageArrival(RTCClient&, std::shared_ptr<RtcMessageInfo> message) override {
    std::lock_guard<std::mutex> lock(mutex);
    notes.push_back("message:" + message->message.value_or(""));
  }
  void didNotifyMessageArrivalFromSignalChannel(RTCClient&,
                                                std::shared_ptr<RtcMessageInfo> message) override {
    std::lock_guard<std::mutex> lock(mutex);
    notes.push_back("room-message:" + message->message.value_or(""));
  }
  void onNetworkQuality(RTCClient&, uint64_t userId, uint64_t tx, uint64_t rx) override {
    std::lock_guard<std::mutex> lock(mutex);
    grades.push_back(std::to_string(userId) + ":" + std::to_string(tx) + "/" + std::to_string(rx));
  }
  // Hands over the notes and empties the list in one step under the lock, so the next expectation
  // sees just what was noted since this call.
  std::vector<std::string> takeNotes() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(notes, {});
  }
  size_t indicationCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return indications.size();
  }

  bool indicates = true;
  int statsCallbacks = 0;
  std::vector<std::string> grades;
  std::mutex mutex;
  std::vector<std::string> notes;
  std::vector<std::string> indications;
};

// Holds a client that has already asked to join room "r" as user 1, together with the channel it
// created. The pump is declared before the client and is therefore destroyed after it, and the
// shared pointers to recorder, settings and channel let tests inspect these after the client is
// released.
class ClientQualityFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    client = std::make_shared<ObservedClient>(recorder, "app", "t", dataChannels, settings);
    // Must be set before connectToRoomWithId, which is expected to call it: the assertion at the
    // end of SetUp needs the channel to exist by then. The fixture keeps its own reference, so
    // tests can script lookups and read what was recorded.
    client->setSignalChannelFactory([this](bool) {
      channel = std::make_shared<ScriptedChannel>();
      return channel;
    });
    RTCClient::setSignalServerUrlWithSSL("127.0.0.1", "1", false);
    client->createPeerConnectionFactory();
    // Multistream is the starting point of these tests: one subscriber connection carries several
    // users, who are told apart by SSRC. Tests of the other mode switch it off themselves.
    client->setIsEnableMultiStream(true);
    client->connectToRoomWithId("r", 1, "me", false);
    ASSERT_TRUE(channel);
  }
  // The client may be null here, because a test can release and reset it to check what outlives
  // it.
  void TearDown() override {
    if (client) client->releaseClient();
  }

  // Runs `task` on the main queue, where the channel calls the client.
  void onMain(const std::function<void()>& task) { ASSERT_TRUE(pump.runAsTask(task)); }
  // Runs on the main queue, so the record exists when this returns. A call from another thread
  // needs pumping first, as the end of the fresh-record test shows.
  void subscribe(int64_t user) {
    onMain([&] { client->onSubscribeStart(user); });
  }
  void advance(int64_t ms) { pump.advance(milliseconds(ms), milliseconds(10)); }

  // Read once, when SetUp constructs the client. A derived fixture that wants data channels has to
  // set it before it calls the base SetUp; later changes have no effect on the client.
  bool dataChannels = false;
  platform::MainQueuePump pump;
  std::shared_ptr<QualityRecorder> recorder = std::make_shared<QualityRecorder>();
  std::shared_ptr<RTCSettingContext> settings = std::make_shared<RTCSettingContext>();
  std::shared_ptr<ObservedClient> client;
  std::shared_ptr<ScriptedChannel> channel;
};

// ---- Service-level records ----

using QualityClient = ClientQualityFixture;

// Subscribing again must not continue the old record, or the times of the earlier subscription
// would leak into the new one. The test holds the first record itself, so it can see that its
// timer is gone after the replacement.
TEST_F(QualityClient, ASubscriptionStartsAFreshRecordForTheUser) {
  subscribe(5);
  auto first = client->remoteSli(5);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->userId(), 5);
  EXPECT_TRUE(first->multistream());
  EXPECT_TRUE(first->statsTimer()->isValid());
  subscribe(5);
  auto second = client->remoteSli(5);
  EXPECT_NE(first, second);
  EXPECT_FALSE(first->statsTimer()) << "the replaced record was released";
  // From another thread the record is made on the main queue.
  std::thread([&] { client->onSubscribeStart(6); }).join();
  EXPECT_TRUE(pump.pumpUntil([&] { return client->remoteSli(6) != nullptr; }));
}

// The client from SetUp has already connected, so it is released and a second one is built whose
// statistics switch is turned off before it connects. The factory is set again because it belongs
// to the client, and it replaces the fixture's channel with the new one.
TEST_F(QualityClient, NoRecordsWhileServerStatisticsAreOff) {
  client->releaseClient();
  client = std::make_shared<ObservedClient>(recorder, "app", "t", false, settings);
  client->setSignalChannelFactory([this](bool) {
    channel = std::make_shared<ScriptedChannel>();
    return channel;
  });
  client->setIsEnableStatsReportServer(false);
  client->connectToRoomWithId("r", 1, "me", false);
  subscribe(5);
  EXPECT_FALSE(client->remoteSli(5));
  client->isFirstFrameReceived(5);
  pump.pumpPending();
  // Without a record only the render step is reported.
  EXPECT_EQ(recorder->takeNotes(), std::vector<std::string>{"step:7"});
}

// Checks both sides of the limit: 3500 ms is still accepted, 3501 ms raises error 7004 with the
// measured 3501 as its value. The room event and the render step are told in both cases, so a late
// frame adds an error and takes nothing away.
TEST_F(QualityClient, FirstFrameAfterThreeAndAHalfSecondsIsAnError) {
  channel->addUser(5);
  for (int64_t after : {3500, 3501}) {
    SCOPED_TRACE(after);
    client->errors.clear();
    recorder->takeNotes();
    // Subscribing anew in each pass restarts the time to the first frame; without it the second
    // pass would count from the first subscription and measure 7001 ms.
    subscribe(5);
    advance(after);
    client->isFirstFrameReceived(5);
    pump.pumpPending();
    EXPECT_EQ(recorder->takeNotes(), (std::vector<std::string>{"room:106:5:", "step:7"}));
    const std::vector<std::string> errors =
        after > 3500 ? std::vector<std::string>{"5:7004:BAD_FIRST_FRAME_TIME:3501"}
                     : std::vector<std::string>{};
    EXPECT_EQ(client->errors, errors);
  }
}

// Video pauses belong to one user, while the audio device is shared, so its pause calls carry no
// user and go through the records. The three users are subscribed at the same moment, which makes
// the expected values depend on the advances alone.
TEST_F(QualityClient, PausesOfTheRenderersAndTheAudioDeviceRaiseStallErrors) {
  for (int64_t user : {5, 6, 7}) subscribe(user);
  advance(100);
  // A video pause too short to be a stall is still reported at its end.
  client->isVideoReceivedPauseStart(5);
  pump.pumpPending();
  advance(300);
  client->isVideoReceivedPauseStop(5);
  client->isVideoReceivedPauseStop(6);    // no pause open: nothing
  client->isVideoReceivedPauseStart(99);  // no record: nothing
  pump.pumpPending();
  EXPECT_EQ(client->errors, std::vector<std::string>{"5:7002:VIDEO_STUCK:400"});
  EXPECT_EQ(client->remoteSli(5)->vStuckTotalMs(), 0u);

  // Only the record with an open audio stall is closed and reported.
  client->errors.clear();
  // Opened directly on one record, so users 5 and 6 have no audio stall when the device resumes.
  // The clock moves 50 ms and the report says 250: as with video, the value is larger than the
  // time between start and stop.
  client->remoteSli(7)->recordAudioPauseStart();
  advance(50);
  client->isAudioPlayPauseStop();
  pump.pumpPending();
  EXPECT_EQ(client->errors, std::vector<std::string>{"7:7001:AUDIO_STUCK:250"});
  client->isAudioPlayPauseStart();
  pump.pumpPending();
  // A start from the audio device opens a pause on the records of the three users at once, unlike
  // the stop above, which reported for just the one that was open.
  for (int64_t user : {5, 6, 7}) EXPECT_NE(client->remoteSli(user)->tsAudioPlayPauseStart(), 0u);
}

// The enter lasts from the subscription until the media path is up. Once it is closed, the further
// 5 s may not turn it into a timeout, so the record has to look at the end time and not only at
// its age.
TEST_F(QualityClient, MediaPathUpEndsTheEnter) {
  subscribe(5);
  advance(1000);
  onMain([&] { client->onQRtcUp(5, "10.0.0.1"); });
  // An exact comparison is possible because time moves by advance alone; on a real clock the 1000
  // ms would need a margin.
  EXPECT_EQ(client->remoteSli(5)->tsEnterEnd(), client->remoteSli(5)->tsEnterBegin() + 1000);
  advance(5000);
  EXPECT_FALSE(client->remoteSli(5)->enterTimeOut());
  EXPECT_TRUE(client->errors.empty());
}

// Two users are needed to show that a departure touches just one of them. The reports carry no
// networkDownLevel, so a state is made as soon as an SSRC can be matched to a user: 11 gives user
// 5 and 12 gives user 6.
TEST_F(QualityClient, DepartedUsersLoseTheirRecordsAndStatesAndReleaseEndsAll) {
  channel->ssrcUsers = {{"11", 5}, {"12", 6}};
  for (int64_t user : {5, 6}) subscribe(user);
  const std::vector<RTCLegacyStatsReport> reports = {
      {0, "ssrc", "ssrc_11_recv", {{"ssrc", "11"}, {"mediaType", "video"}}},
      {0, "ssrc", "ssrc_12_recv", {{"ssrc", "12"}, {"mediaType", "video"}}}};
  onMain([&] { client->pollNetworkDownState(reports); });
  ASSERT_EQ(client->userIdNetDownStateMap()->size(), 2u);
  // Holds the record beyond its removal from the client, so that its stopped timer can be checked
  // afterwards.
  auto departed = client->remoteSli(5);

  onMain([&] { client->removeRemoteUser(900, 5, true); });
  EXPECT_FALSE(client->remoteSli(5));
  EXPECT_FALSE(departed->statsTimer());
  EXPECT_EQ(client->userIdNetDownStateMap()->count(5), 0u);
  // The departed user's record reports nothing more; the other's keeps ticking.
  const size_t errorsBefore = client->errors.size();
  // User 6 may raise errors of its own in these 5 s, so the test does not ask for silence: it
  // checks that whatever was added begins with "6:". The count taken before keeps earlier errors
  // of user 5 out of the check.
  advance(5000);
  for (size_t i = errorsBefore; i < client->errors.size(); ++i) {
    EXPECT_EQ(client->errors[i].rfind("6:", 0), 0u) << client->errors[i];
  }

  auto remaining = client->remoteSli(6);
  // Release leaves different traces: the network-down table is gone altogether, while the table of
  // records still exists and is empty. Code that reads them after a release has to allow for both.
  client->releaseClient();
  EXPECT_FALSE(remaining->statsTimer());
  EXPECT_FALSE(client->userIdNetDownStateMap());
  EXPECT_TRUE(client->statsSLIRemote()->empty());
}

// ---- Network-down states through the client ----

class NetworkDownClient : public ClientQualityFixture {
 protected:
  // User 5 starts with video and audio both marked as received, so that a demotion has something
  // to switch off. The attribute gives the test a value that must survive the events.
  void SetUp() override {
    ClientQualityFixture::SetUp();
    channel->addUser(5, "from-server");
    channel->ssrcUsers = {{"11", 5}};
    (*client->remoteVideoStatsDict())[5] = true;
    (*client->remoteAudioStatsDict())[5] = true;
  }
  // One poll with two streams. SSRC 13 has no user, and its level of 8 is as bad as that of a
  // demoted stream, so an event or state made for it would stand out. The events are delivered
  // after the poll, hence the pumping.
  void poll(const std::string& level) {
    const std::vector<RTCLegacyStatsReport> reports = {
        {0,
         "ssrc",
         "ssrc_11_recv",
         {{"ssrc", "11"}, {"mediaType", "video"}, {"networkDownLevel", level}}},
        {0,
         "ssrc",
         "ssrc_13_recv",
         {{"ssrc", "13"}, {"mediaType", "video"}, {"networkDownLevel", "8"}}}};
    onMain([&] { client->pollNetworkDownState(reports); });
    pump.pumpPending();
  }
};

// Follows one user down and up again. Two polls at level 7 give a single event and switch the
// video off while the audio stays on, "5:01".
TEST_F(NetworkDownClient, DemoteAndRestoreWithVideoPullDemote) {
  settings->setIsVideoPullDemote(true);
  for (const char* level : {"7", "7"}) poll(level);
  EXPECT_EQ(recorder->takeNotes(), std::vector<std::string>{"room:80000:5:8-1"});
  EXPECT_FALSE(client->remoteVideoStatsDict()->at(5));
  EXPECT_EQ(channel->playStates, std::vector<std::string>{"5:01"});
  // The event carried a copy: the server's attribute is kept.
  EXPECT_EQ(channel->getUserWithID(5)->attribute, "from-server");

  // The notes were taken above, so these four belong to the four new polls. The second one, "0-2",
  // differs from the plain "0-0" around it, and over the series the video comes back exactly once,
  // as "5:11" behind the earlier "5:01".
  for (const char* level : {"0", "0", "0", "3"}) poll(level);
  EXPECT_EQ(recorder->takeNotes(),
            (std::vector<std::string>{"room:80000:5:0-0", "room:80000:5:0-2", "room:80000:5:0-0",
                                      "room:80000:5:3-0"}));
  EXPECT_TRUE(client->remoteVideoStatsDict()->at(5));
  EXPECT_EQ(channel->playStates, (std::vector<std::string>{"5:01", "5:11"}));
  // The SSRC that maps to no user made no state.
  EXPECT_EQ(client->userIdNetDownStateMap()->size(), 1u);
}

// Polls that would demote the user with the setting on. The state is still tracked, which its flag
// of 1 shows, but no event is raised and neither the video table nor the play state is touched.
TEST_F(NetworkDownClient, WithoutVideoPullDemoteStatesAreKeptButNothingChanges) {
  for (const char* level : {"7", "7", "0", "0"}) poll(level);
  EXPECT_TRUE(recorder->takeNotes().empty());
  EXPECT_TRUE(client->remoteVideoStatsDict()->at(5));
  EXPECT_TRUE(channel->playStates.empty());
  EXPECT_EQ(client->userIdNetDownStateMap()->at(5)->flag(), 1);
}

// ---- Audio levels ----

class AudioLevel : public ClientQualityFixture {
 protected:
  // One report for each case of the parser: the own level, a received level, a video stream
  // without a level, a second received level and a report of another type. The last repeats SSRC 2
  // with level 5 after the real 1200, so a parser that ignored the type would end with 5 and fail.
  static std::vector<RTCLegacyStatsReport> levelReports() {
    return {
        {0, "ssrc", "ssrc_1_send", {{"ssrc", "1"}, {"audioInputLevel", "900"}}},
        {0, "ssrc", "ssrc_2_recv", {{"ssrc", "2"}, {"audioOutputLevel", "1200"}}},
        {0, "ssrc", "ssrc_3_recv", {{"ssrc", "3"}, {"googFrameRateReceived", "30"}}},
        {0, "ssrc", "ssrc_4_recv", {{"ssrc", "4"}, {"audioOutputLevel", "77"}}},
        {0, "VideoBwe", "bwe_recv", {{"ssrc", "2"}, {"audioOutputLevel", "5"}}},
    };
  }
};

// 50 is raised to 100, 100 is kept and 150 is used as it is: the floor changes values below it and
// does not round to steps of 100.
TEST_F(AudioLevel, IntervalHasAFloorOfOneHundredMilliseconds) {
  for (auto [asked, used] : {std::pair{50, 100}, {100, 100}, {150, 150}}) {
    client->enableAudioVolumeIndication(true, asked);
    EXPECT_EQ(client->audioVIInterval(), used) << asked;
  }
}

// Counts through the whole life of the timer: 1000 ms at 250 ms give 4 indications, 1000 ms at 500
// ms give 2 more, and the total stays at 6 once the indication is off and again after the release.
TEST_F(AudioLevel, IndicationsComeAtTheIntervalAndStopWhenTurnedOffOrReleased) {
  channel->addUser(2);
  client->audioLevelsDict()[2] = 1200;
  client->audioLevelsDict()[1] = 900;
  client->enableAudioVolumeIndication(true, 250);
  auto timer = client->audioVITimer();
  client->enableAudioVolumeIndication(true, 250);
  EXPECT_EQ(client->audioVITimer(), timer) << "the same interval starts nothing new";
  advance(1000);
  EXPECT_EQ(recorder->indicationCount(), 4u);
  // The levels come in the order of the user ids, as the table is an ordered map. User 1 is not on
  // the channel's list and so has no name, while user 2 was added and has one.
  EXPECT_EQ(recorder->indications.back(), "1=900(-) 2=1200(name2) ");

  // A new interval restarts the indication at once.
  client->enableAudioVolumeIndication(true, 500);
  EXPECT_FALSE(timer->isValid());
  advance(1000);
  EXPECT_EQ(recorder->indicationCount(), 6u);

  client->enableAudioVolumeIndication(false, 500);
  advance(2000);
  EXPECT_EQ(recorder->indicationCount(), 6u);
  EXPECT_EQ(client->getRemoteAudioLevels()->size(), 2u) << "the levels stay";

  client->enableAudioVolumeIndication(true, 500);
  // A reference of the test's own, because the client gives up its timer on release and could not
  // be asked about it afterwards.
  auto running = client->audioVITimer();
  client->releaseClient();
  EXPECT_FALSE(running->isValid());
  advance(2000);
  EXPECT_EQ(recorder->indicationCount(), 6u);
  EXPECT_FALSE(client->getRemoteAudioLevels()) << "no channel after the release";
}

// At 100 ms the 500 ms would bring several indications. The timer runs on regardless: the
// delegate's answer decides about delivery, not about starting the timer.
TEST_F(AudioLevel, WithoutTheOptionalMethodTheTimerDeliversNothing) {
  recorder->indicates = false;
  client->enableAudioVolumeIndication(true, 100);
  advance(500);
  EXPECT_EQ(recorder->indicationCount(), 0u);
  EXPECT_TRUE(client->audioVITimer()->isValid());
}

// The same reports are read three times, and the handle decides what they mean. Handle 500 is the
// publisher, so the input level of 900 goes to the own user, id 1, and the received levels are
// ignored.
TEST_F(AudioLevel, LevelsAreTakenFromTheOwnSenderAndTheReceivedStreams) {
  onMain([&] { client->onPublisherJoined(500); });
  channel->ssrcUsers = {{"2", 22}};
  channel->handleUsers = {{900, 33}};
  client->parseAudioLevels(levelReports(), 500);
  EXPECT_EQ(client->audioLevelsDict(), (std::map<int64_t, int64_t>{{1, 900}}));
  // Multistream: users by SSRC; an SSRC without a user and a video report are skipped.
  client->parseAudioLevels(levelReports(), 900);
  EXPECT_EQ(client->audioLevelsDict(), (std::map<int64_t, int64_t>{{1, 900}, {22, 1200}}));
  // Single stream: the user of the handle.
  client->setIsEnableMultiStream(false);
  client->audioLevelsDict().clear();
  // In single-stream mode the SSRC is not used: both received levels belong to user 33 of handle
  // 900. They are stored in the order of the reports, so 1200 is replaced by 77.
  client->parseAudioLevels(levelReports(), 900);
  EXPECT_EQ(client->audioLevelsDict().at(33), 77);
}

// Two connections are registered, yet just handle 900 gets a poll timer, since in this mode one
// subscriber connection carries the remote users. A timer for 901 as well would read levels twice.
TEST_F(AudioLevel, MultistreamPollsTheOneSubscriberConnectionAtTheInterval) {
  auto first = client->createPeerConnection();
  auto second = client->createPeerConnection();
  client->addJanusConnection(first, 900);
  client->addJanusConnection(second, 901);
  client->enableAudioVolumeIndication(true, 200);
  pump.pumpPending();
  ASSERT_EQ(client->audioLevelTimer().size(), 1u);
  EXPECT_EQ(client->audioLevelTimer().begin()->first, 900);
  // Starting again while polls run starts nothing new.
  auto poll = client->audioLevelTimer().begin()->second;
  client->startAudioLevelTimers();
  pump.pumpPending();
  EXPECT_EQ(client->audioLevelTimer().at(900), poll);
  client->enableAudioVolumeIndication(false, 200);
  EXPECT_TRUE(client->audioLevelTimer().empty());
  EXPECT_FALSE(poll->isValid());
}

// ---- Data-channel session callbacks ----

// The data-channel session's side: it knows the client only through the delegate interface
// and calls it from its own thread.
class FakeSession {
 public:
  explicit FakeSession(RtcMediaChannelDelegate& delegate) : delegate_(delegate) {}
  // Joins before it returns, so the callback may capture locals by reference and its direct
  // effects can be checked at once. Work that the client posts to the main queue still has to be
  // pumped. A callback that waited for that queue would hang, as the test thread is held in the
  // join and cannot pump.
  void onDataChannelQueue(const std::function<void(RtcMediaChannelDelegate&)>& call) {
    std::thread([&] { call(delegate_); }).join();
  }

 private:
  RtcMediaChannelDelegate& delegate_;
};

using RemoteTrack = ClientQualityFixture;

// Direction 0 picks the channel by type, 0 to 5, and a type outside that range has no channel.
// Direction 1 has one channel for any type: 4 and even 77 arrive at the channel registered as 1/0.
TEST_F(RemoteTrack, SendMessageRoutesByDirectionAndType) {
  FakeSession session(*client);
  std::map<std::pair<int64_t, int64_t>, std::shared_ptr<RecordingDataChannel>> channels;
  for (int64_t type = 0; type <= 5; ++type) {
    channels[{0, type}] = std::make_shared<RecordingDataChannel>("pub" + std::to_string(type));
    client->setDataChannelForMessage(0, type, channels[{0, type}]);
  }
  channels[{1, 0}] = std::make_shared<RecordingDataChannel>("sub");
  client->setDataChannelForMessage(1, 0, channels[{1, 0}]);

  struct Case {
    int64_t direction, type;
    std::optional<std::pair<int64_t, int64_t>> channel;
  };
  const std::vector<Case> cases = {
      {0, 0, std::pair{0, 0}}, {0, 3, std::pair{0, 3}}, {0, 4, std::pair{0, 4}},
      {0, 5, std::pair{0, 5}}, {1, 4, std::pair{1, 0}}, {1, 77, std::pair{1, 0}},
      {0, 6, std::nullopt},    {0, -1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.direction) + "/" + std::to_string(c.type));
    // Cleared for each case, so that the check below sees this message alone and no leftovers of
    // the case before.
    for (auto& [key, ch] : channels) ch->clearSent();
    session.onDataChannelQueue(
        [&](RtcMediaChannelDelegate& d) { d.onSendMessage(c.direction, c.type, "héllo"); });
    // Looks at all the channels and not just the expected one, so a text sent twice or to a second
    // channel fails too. The accented letter shows that the bytes of the text arrive unchanged.
    for (auto& [key, ch] : channels) {
      const bool chosen = c.channel && key == *c.channel;
      EXPECT_EQ(ch->sent(), chosen ? std::vector<std::string>{"héllo"} : std::vector<std::string>{})
          << ch->label();
    }
  }
  // A route without a channel drops the text.
  client->setDataChannelForMessage(0, 4, nullptr);
  session.onDataChannelQueue([&](RtcMediaChannelDelegate& d) { d.onSendMessage(0, 4, "x"); });
  // The last pass of the loop cleared this channel, so an empty list really means that nothing was
  // sent. The extra parentheses keep the macro from taking the comma inside the braces as a
  // separator of its arguments.
  EXPECT_TRUE((channels[{0, 4}]->sent().empty()));
}

// The callback comes from the session's thread, but the level table belongs to the main queue, so
// the test has to pump until both entries are there. User and level are stored; the third value of
// an entry does not appear in the table.
TEST_F(RemoteTrack, VolumeIndicationFillsTheLevelTableOnTheMainQueue) {
  FakeSession session(*client);
  session.onDataChannelQueue([](RtcMediaChannelDelegate& d) {
    d.onAudioVolumeIndication({NSAudioLevel(5, 40, 0), NSAudioLevel(6, 90, 1)});
  });
  EXPECT_TRUE(pump.pumpUntil([&] { return client->audioLevelsDict().size() == 2; }));
  EXPECT_EQ(client->audioLevelsDict(), (std::map<int64_t, int64_t>{{5, 40}, {6, 90}}));
}

// Both tracks are handed over in one call, the unlisted user second. Once the record of user 5
// exists and the queue is drained, anything done for user 6 would be visible as well, which makes
// its absence meaningful.
TEST_F(RemoteTrack, VideoOfAListedUserStartsItsRecord) {
  FakeSession session(*client);
  channel->addUser(5);
  auto track = client->factory()->videoTrackWithSource(client->factory()->videoSource(), "v");
  session.onDataChannelQueue([&](RtcMediaChannelDelegate& d) {
    d.onReceiveRemoteTrack(5, 1, "video_screen", track);
    d.onReceiveRemoteTrack(6, 1, "", track);  // not listed
  });
  EXPECT_TRUE(pump.pumpUntil([&] { return client->remoteSli(5) != nullptr; }));
  pump.pumpPending();
  EXPECT_EQ(recorder->takeNotes(), std::vector<std::string>{"video:5:video_screen"});
  EXPECT_FALSE(client->remoteSli(6));
}

// Checks where each part of a departure happens. The listing is looked at before any pumping, so
// it must have been removed on the session's thread; the record and the level are awaited on the
// main queue.
TEST_F(RemoteTrack, ALeavingUserOfTheSessionLosesItsListingAndItsRecord) {
  FakeSession session(*client);
  channel->addUser(5);
  subscribe(5);
  auto record = client->remoteSli(5);
  client->audioLevelsDict()[5] = 10;
  session.onDataChannelQueue([](RtcMediaChannelDelegate& d) {
    d.onRemoveRemoteUser(5, std::string("video"), true, true);
    d.onRemoveRemoteUser(6, std::nullopt, true, true);  // not listed: nothing
  });
  // Taken off the list on the session's thread; the rest follows on the main queue.
  EXPECT_FALSE(channel->getUserWithID(5));
  EXPECT_TRUE(pump.pumpUntil([&] { return !client->remoteSli(5); }));
  pump.pumpPending();
  EXPECT_FALSE(record->statsTimer());
  EXPECT_EQ(client->audioLevelsDict().count(5), 0u);
  // The entry was listed with an empty attribute, yet the event prints "-": the departure event
  // carries the user's id without that attribute. User 6 leaves no note.
  EXPECT_EQ(recorder->takeNotes(), std::vector<std::string>{"room:112:5:-"});
}

// Single-stream mode ties handle 900 to user 5, so one departure has to clean up under two keys:
// the poll timer and the connection go by handle, while the record, the network-down state and the
// level go by user. The setup fills each of these tables first, so that an empty one afterwards
// proves a removal.
TEST_F(RemoteTrack, DepartureRemovesTracksRecordsAndTimers) {
  client->setIsEnableMultiStream(false);
  channel->addUser(5);
  channel->handleUsers = {{900, 5}};
  channel->ssrcUsers = {{"11", 5}};
  subscribe(5);
  auto connection = client->createPeerConnection();
  client->addJanusConnection(connection, 900);
  client->enableAudioVolumeIndication(true, 100);
  pump.pumpPending();
  ASSERT_EQ(client->audioLevelTimer().count(900), 1u);
  auto poll = client->audioLevelTimer().at(900);
  auto record = client->remoteSli(5);
  client->audioLevelsDict()[5] = 10;
  onMain([&] {
    client->pollNetworkDownState(
        {{0, "ssrc", "ssrc_11_recv", {{"ssrc", "11"}, {"mediaType", "video"}}}});
  });
  ASSERT_EQ(client->userIdNetDownStateMap()->count(5), 1u);

  onMain([&] { client->onLeaving(int64_t{900}, 5); });
  EXPECT_EQ(client->audioLevelTimer().count(900), 0u);
  EXPECT_FALSE(poll->isValid());
  EXPECT_EQ(client->peerConnectionDict().count(900), 0u);
  EXPECT_FALSE(client->remoteSli(5));
  EXPECT_FALSE(record->statsTimer());
  EXPECT_EQ(client->userIdNetDownStateMap()->count(5), 0u);
  EXPECT_EQ(client->audioLevelsDict().count(5), 0u);
}

}  // namespace

// ---- The publisher statistics tick and its reports ----

class QualityReport : public ClientQualityFixture {
 protected:
  using Values = std::map<std::string, std::string>;

  // The room id is a precondition of the reports: without one the client sends none, as the end of
  // the communication-quality test shows. The sink keeps the type and the message part and drops
  // the envelope around it.
  void SetUp() override {
    ClientQualityFixture::SetUp();
    channel->roomId = 77;
    client->setReportSink([this](const Json::Value& report, int64_t type) {
      reports.push_back({type, report["message"]});
    });
  }
  // The builder's snapshot is refreshed by the stream reports, so they come last.
  static std::vector<RTCLegacyStatsReport> publisherStats(int64_t sent, int64_t lost) {
    return {
        {0,
         "googCandidatePair",
         "Conn-1",
         {{"googActiveConnection", "true"}, {"googRtt", "200"}, {"bytesSent", "1000"}}},
        {0,
         "VideoBwe",
         "bweforvideo",
         {{"googTargetEncBitrate", "800000"},
          {"googAvailableSendBandwidth", "1500000"},
          {"googSendLostRatio", "205"}}},
        {0,
         "ssrc",
         "ssrc_1_send",
         {{"googFrameRateSent", "24"},
          {"googFrameRateInput", "30"},
          {"googFrameWidthSent", "640"},
          {"googFrameHeightSent", "360"},
          {"packetsSent", std::to_string(sent)},
          {"packetsLost", std::to_string(lost)}}},
    };
  }
  // One subscriber connection with a single video stream. The SSRC is written both into the report
  // id and into its values, and the counts are running totals.
  static std::vector<RTCLegacyStatsReport> receivedVideo(const std::string& ssrc, int packets,
                                                         int lost) {
    return {{0,
             "googCandidatePair",
             "Conn-2",
             {{"googActiveConnection", "true"}, {"bytesReceived", "1000"}}},
            {0,
             "ssrc",
             "ssrc_" + ssrc + "_recv",
             {{"ssrc", ssrc},
              {"googFrameWidthReceived", "320"},
              {"googFrameHeightReceived", "180"},
              {"googFrameRateReceived", "15"},
              {"packetsReceived", std::to_string(packets)},
              {"packetsLost", std::to_string(lost)}}}};
  }
  // Feeds the consumers directly, as if the timer had fired and the connection had answered, so
  // these tests need neither a publisher connection nor the passing of time.
  void tick(const std::vector<RTCLegacyStatsReport>& stats) {
    onMain([&] { client->onPublisherStats(stats); });
  }
  std::vector<int64_t> reportTypes() const {
    std::vector<int64_t> types;
    for (const auto& [type, message] : reports) types.push_back(type);
    return types;
  }
  // Searches from the back, so it gives the newest report of the type. With none found it returns
  // a null value, which can still be indexed: a missing report then shows up as failed
  // expectations and not as a crash.
  Json::Value lastOfType(int64_t type) const {
    for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
      if (it->first == type) return it->second;
    }
    return Json::Value();
  }

  std::vector<std::pair<int64_t, Json::Value>> reports;
};

// The statistics callback follows getStats. Grades need getStats and networkQuality together, as
// the fourth row shows. Reports need reportServer plus their own setting: qualityMonitor gives
// type 2 and weakNet gives type 5, in that order when both are on.
TEST_F(QualityReport, SwitchMatrixDecidesWhichConsumersRun) {
  struct Case {
    bool getStats, networkQuality, reportServer, qualityMonitor, weakNet;
    int statsCallbacks;
    std::vector<int64_t> types;
    size_t grades;
  };
  const Case cases[] = {
      {false, false, false, true, true, 0, {}, 0},  {true, false, false, true, true, 1, {}, 0},
      {true, true, false, false, false, 1, {}, 1},  {false, true, true, false, false, 0, {}, 0},
      {false, false, true, true, false, 0, {2}, 0}, {false, false, true, false, true, 0, {5}, 0},
      {true, true, true, true, true, 1, {2, 5}, 1},
  };
  for (const Case& c : cases) {
    // One client serves the whole table, so each pass sets all five switches and empties what was
    // recorded; a switch left out would keep its value from the row before.
    client->setShouldGetStats(c.getStats);
    client->setIsEnableNetworkQuality(c.networkQuality);
    client->setIsEnableStatsReportServer(c.reportServer);
    settings->setLogQualityMonitor(c.qualityMonitor);
    settings->setLogWeakNetQualityReport(c.weakNet);
    reports.clear();
    recorder->statsCallbacks = 0;
    recorder->grades.clear();
    tick(publisherStats(100, 0));
    const std::string label = std::to_string(c.getStats) + std::to_string(c.networkQuality) +
                              std::to_string(c.reportServer) + std::to_string(c.qualityMonitor) +
                              std::to_string(c.weakNet);
    EXPECT_EQ(recorder->statsCallbacks, c.statsCallbacks) << label;
    EXPECT_EQ(reportTypes(), c.types) << label;
    EXPECT_EQ(recorder->grades.size(), c.grades) << label;
  }
}

// With both consumers off, getStats creates no timer at all. With one on it does, and the timer
// must stop with the client.
TEST_F(QualityReport, TheTickStartsOnlyWhenWantedAndEndsWithTheClient) {
  client->setShouldGetStats(false);
  client->setIsEnableStatsReportServer(false);
  client->getStats();
  pump.pumpPending();
  EXPECT_FALSE(client->statsTimerQISend());
  client->setShouldGetStats(true);
  client->getStats();
  pump.pumpPending();
  // A shared reference of the test's own: the client is released and destroyed below, and the
  // timer can still be asked whether it stopped.
  auto timer = client->statsTimerQISend();
  ASSERT_TRUE(timer);
  EXPECT_TRUE(timer->isValid());
  // Without a publisher connection a tick does nothing.
  advance(4100);
  EXPECT_EQ(recorder->statsCallbacks, 0);
  client->releaseClient();
  client.reset();
  EXPECT_FALSE(timer->isValid());
}

// The send loss is followed over three ticks with running totals of 1000/20, 2000/40 and again
// 2000/40 for sent and lost packets. The expected 20, 10 and 0 show that the value depends on the
// tick before, so the order of the ticks matters.
TEST_F(QualityReport, CommunicationQualityCarriesTheSendLossSequenceAndTheReceivers) {
  settings->setLogQualityMonitor(true);
  // SSRC 22 leads to user 0, which is no valid feed: its stream is parsed but left out of the
  // receiver list, which therefore has one entry for the two subscriber handles.
  channel->ssrcUsers = {{"21", 5}, {"22", 0}};
  onMain([&] {
    client->onPublisherJoined(500);
    client->parseSubscriberStats(900, receivedVideo("21", 1000, 25));
    client->parseSubscriberStats(901, receivedVideo("22", 10, 1));
    // The publisher's own builder in the list is left out.
    client->parseSubscriberStats(500, receivedVideo("21", 10, 10));
  });
  tick(publisherStats(1000, 20));
  Json::Value info = lastOfType(2)["communicationQualityInfo"];
  EXPECT_EQ(info["duration"], 2);
  EXPECT_EQ(info["resourceUsageInfo"]["sysCpuUsage"], 0);
  EXPECT_TRUE(info["resourceUsageInfo"]["appCpuUsage"].isIntegral());
  const Json::Value& sender = info["senderQualityInfo"];
  EXPECT_EQ(sender["packetloss"], 20);
  // fps is the input frame rate of 30 and cfps the sent one of 24, so the two fields must not be
  // swapped when the report is changed.
  EXPECT_EQ(sender["fps"], 30);
  EXPECT_EQ(sender["cfps"], 24);
  EXPECT_EQ(sender["resolution"], "640*360");
  EXPECT_TRUE(sender["bitrate"].isIntegral());
  ASSERT_EQ(info["receiverQualityInfoList"].size(), 1u);
  const Json::Value& receiver = info["receiverQualityInfoList"][0];
  EXPECT_EQ(receiver["feedId"], 5);
  EXPECT_EQ(receiver["packetloss"], 25);
  EXPECT_EQ(receiver["fps"], 15);
  EXPECT_EQ(receiver["resolution"], "320*180");

  // 20 more packets were lost since the last tick, and 20 against the 2000 sent in total is 10 in
  // a thousand. Measured against the 1000 new packets it would have been 20.
  tick(publisherStats(2000, 40));
  EXPECT_EQ(lastOfType(2)["communicationQualityInfo"]["senderQualityInfo"]["packetloss"], 10);
  // Single stream: no receiver list.
  client->setIsEnableMultiStream(false);
  // The same totals again: no new loss, so the value is 0 although 40 packets have been lost since
  // the start.
  tick(publisherStats(2000, 40));
  info = lastOfType(2)["communicationQualityInfo"];
  EXPECT_EQ(info["senderQualityInfo"]["packetloss"], 0);
  EXPECT_FALSE(info.isMember("receiverQualityInfoList"));
  // Without a room id nothing is reported.
  channel->roomId.reset();
  reports.clear();
  tick(publisherStats(3000, 40));
  EXPECT_TRUE(reports.empty());
}

// In single-stream mode the user is found through the handle: 900 gives user 5, while 901 has no
// user. The unknown one is still listed, unlike in the communication-quality report, where a
// stream of user 0 is left out.
TEST_F(QualityReport, WeakNetworkListsTheHandlesStreamsAndTheProbeRoundTrips) {
  settings->setLogWeakNetQualityReport(true);
  client->setIsEnableMultiStream(false);
  channel->handleUsers = {{900, 5}};
  onMain([&] {
    client->onPublisherJoined(500);
    client->parseSubscriberStats(900, receivedVideo("21", 1000, 25));
    client->parseSubscriberStats(901, receivedVideo("22", 0, 0));
  });
  tick(publisherStats(1000, 20));
  const Json::Value message = lastOfType(5);
  EXPECT_EQ(message["sdInfo"]["sentRtt"], 200);
  // Bit rates are reported in thousands. This 800 comes from the googTargetEncBitrate of 800000,
  // and the 1500 below from the googAvailableSendBandwidth of 1500000.
  EXPECT_EQ(message["sdInfo"]["estBw"], 800);
  EXPECT_EQ(message["sdInfo"]["sentTargetBitRate"], 1500);
  // The test delivers no probe results, and both round trips are then given as 0 and not left out.
  EXPECT_EQ(message["sysInfo"]["gatewayRtt"], 0);
  EXPECT_EQ(message["sysInfo"]["wanRtt"], 0);
  ASSERT_EQ(message["recvInfo"].size(), 2u);
  const Json::Value& known = message["recvInfo"][0];
  EXPECT_EQ(known["feedId"], 5);
  EXPECT_EQ(known["packetloss"], 25);
  EXPECT_EQ(known["resolution"], "320*180");
  EXPECT_EQ(known["e2eDelay"], 0);
  const Json::Value& unknown = message["recvInfo"][1];
  // The feed id of an unknown user is an empty string and not a number, so a reader of the report
  // has to accept both kinds. Its stream received nothing, and the loss is 0 without a division by
  // the zero count.
  EXPECT_EQ(unknown["feedId"], "");
  EXPECT_EQ(unknown["packetloss"], 0);
}

// The subscriber statistics have to be parsed before the tick, because the tick grades what is
// known by then. 30 lost against 100 received counts as 30 %. The send total of 369 points and the
// receive total of 540 both fall into grade 3, and the leading 0 stands for the own user.
TEST_F(QualityReport, NetworkQualityGradesTheOwnConnection) {
  client->setShouldGetStats(true);
  client->setIsEnableNetworkQuality(true);
  client->setIsEnableStatsReportServer(false);
  onMain([&] {
    client->onPublisherJoined(500);
    // 30 % received loss: 514 points for the receive grade.
    client->parseSubscriberStats(900, receivedVideo("21", 100, 30));
  });
  // Send loss 20 % (343) and 200 ms round trip (26): 369 and 540 points.
  tick(publisherStats(1000, 20));
  EXPECT_EQ(recorder->grades, std::vector<std::string>{"0:3/3"});
}

// ---- The grade broadcast and its intake ----

// A reader of every message of a channel reads a broadcast only from a short text that opens an
// object; the rest it passes over unparsed.
TEST(GradeBroadcastMessage, OnlyShortTextsThatOpenAnObjectAreRead) {
  const std::string broadcast =
      R"({"type":1,"version":100,"userid":5,"txquality":2,"rxquality":3})";
  // Builds a broadcast of exactly the given size: it takes off the closing brace, opens one more
  // member, fills it with x and keeps two bytes for the closing quote and brace. The size must be
  // large enough for the text and those two bytes, or the unsigned subtraction would wrap around.
  auto padded = [&](size_t size) {
    std::string text = broadcast;
    text.pop_back();
    text += R"(,"pad":")";
    text += std::string(size - text.size() - 2, 'x') + "\"}";
    return text;
  };
  const size_t longest = RTCQualityBroadcast::kMaxMessageSize;
  // Sets the two readers side by side. The one row where they differ is the text a byte over the
  // limit: parse still accepts it, parseMessage refuses it because of its length alone.
  const struct {
    const char* what;
    std::string message;
    bool isBroadcast;  // as parse() reads it
    bool read;
  } cases[] = {
      {"compact", broadcast, true, true},
      {"after JSON whitespace", " \t\r\n" + broadcast, true, true},
      {"as long as may be", padded(longest), true, true},
      {"a byte longer", padded(longest + 1), true, false},
      {"in an array", "[" + broadcast + "]", false, false},
      {"after another byte", "x" + broadcast, false, false},
      {"empty", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RTCQualityBroadcast::parse(c.message).has_value(), c.isBroadcast);
    auto read = RTCQualityBroadcast::parseMessage(c.message);
    ASSERT_EQ(read.has_value(), c.read);
    if (read) {
      // Compares the rewritten text and not the input, so leading whitespace and the padding
      // member must have left no trace in what was read.
      EXPECT_EQ(read->jsonText(), RTCQualityBroadcast::parse(broadcast)->jsonText());
    }
  }
}

// The channel is registered as direction 0, type 0, the route on which the client is expected to
// send its broadcast.
class GradeBroadcast : public QualityReport {
 protected:
  void SetUp() override {
    dataChannels = true;
    QualityReport::SetUp();
    client->setDataChannelForMessage(0, 0, publisherChannel);
  }
  std::shared_ptr<RecordingDataChannel> publisherChannel =
      std::make_shared<RecordingDataChannel>("pub");
};

// Compares the complete text, so a changed member, order or space fails. The members are in
// alphabetical order, and the user id is the 1 with which the fixture joined, not an argument of
// the call.
TEST_F(GradeBroadcast, ExactJsonAsBinaryOnThePublisherChannelOnlyWithOpus) {
  onMain([&] { client->broadcastNetworkQuality(2, 3); });
  EXPECT_EQ(publisherChannel->sent(),
            std::vector<std::string>{
                R"({"rxquality":3,"txquality":2,"type":1,"userid":1,"version":100})"});
  // Without this the first broadcast would still be listed and the final check for silence could
  // not succeed.
  publisherChannel->clearSent();
  // Another audio codec: the own grades still reach the application, nothing is broadcast.
  settings->setAudioCodecType(1);
  client->setShouldGetStats(true);
  client->setIsEnableNetworkQuality(true);
  tick(publisherStats(100, 0));
  EXPECT_EQ(recorder->grades.size(), 1u);
  EXPECT_TRUE(publisherChannel->sent().empty());
}

// The two ways another participant's grades arrive: as a room message of the signalling channel,
// which names its sender where the server gave one, and as a user broadcast state of the
// data-channel session, always under a user id.
enum class GradeArrival { RoomMessage, SessionState };

// Runs each of its tests once per way of arrival, so both ways are held to the same table of
// results.
class GradeIntake : public GradeBroadcast, public ::testing::WithParamInterface<GradeArrival> {
 protected:
  // Hands the text in the way of the parameter; whether it was taken as a quality broadcast
  // rather than handed to the application.
  bool arrive(std::optional<int64_t> sender, const std::string& text) {
    // This way returns its verdict directly. It has no notion of a missing sender, so an absent
    // one becomes user 0, which does not match the user named in the text and leads to the same
    // result: consumed but not kept.
    if (GetParam() == GradeArrival::SessionState) {
      bool consumed = false;
      FakeSession session(*client);
      session.onDataChannelQueue([&](RtcMediaChannelDelegate& d) {
        consumed = d.onReceivedBroadcastMessage(sender.value_or(0), text);
      });
      pump.pumpPending();
      return consumed;
    }
    // This way has no return value, so the verdict is read from the notes: a text that did not
    // reach the application was consumed. Taking the notes also removes them, so one step cannot
    // influence the next.
    auto message = std::make_shared<RtcMessageInfo>();
    message->userId = sender;
    message->message = text;
    onMain([&] { client->onReceivedMessageFromSignalChannel(message); });
    const auto notes = recorder->takeNotes();
    return std::find(notes.begin(), notes.end(), "room-message:" + text) == notes.end();
  }
};

// The steps run on one client, so the list column shows what has built up so far. A text counts as
// a broadcast when its type is 1 and a version is present, whatever the version holds. From then
// on it is consumed, even if its grades are refused.
TEST_P(GradeIntake, IntakeKeepsOnlyGradesOfTheSenderWithinRange) {
  struct Step {
    std::optional<int64_t> sender;
    std::string text;
    bool consumed;
    std::string list;  // "user:tx/rx " for every entry afterwards
  };
  const Step steps[] = {
      {5, "hello", false, ""},
      {5, R"({"type":1,"userid":5,"txquality":2,"rxquality":3})", false, ""},
      {5, R"({"type":2,"version":100,"userid":5,"txquality":2,"rxquality":3})", false, ""},
      {5, R"([1,100])", false, ""},
      {5, R"({"type":1,"version":"x","userid":5,"txquality":2,"rxquality":3})", true, "5:2/3 "},
      {5, R"({"type":1,"version":100,"userid":5,"txquality":4,"rxquality":1})", true, "5:4/1 "},
      // Claimed for someone else, or by nobody known: consumed, not kept.
      {6, R"({"type":1,"version":100,"userid":5,"txquality":5,"rxquality":5})", true, "5:4/1 "},
      {std::nullopt, R"({"type":1,"version":100,"userid":5,"txquality":5,"rxquality":5})", true,
       "5:4/1 "},
      {5, R"({"type":1,"version":100,"txquality":5,"rxquality":5})", true, "5:4/1 "},
      // Out of a grade's range, or not integers.
      {5, R"({"type":1,"version":100,"userid":5,"txquality":6,"rxquality":1})", true, "5:4/1 "},
      {5, R"({"type":1,"version":100,"userid":5,"txquality":-1,"rxquality":1})", true, "5:4/1 "},
      {5, R"({"type":1,"version":100,"userid":5,"txquality":1,"rxquality":6})", true, "5:4/1 "},
      {5, R"({"type":1,"version":100,"userid":5,"txquality":"2","rxquality":1})", true, "5:4/1 "},
      {5, R"({"type":1,"version":100,"userid":5,"rxquality":1})", true, "5:4/1 "},
      {7, R"({"type":1,"version":100,"userid":7,"txquality":0,"rxquality":5})", true,
       "5:4/1 7:0/5 "},
  };
  for (const Step& s : steps) {
    const bool consumed = arrive(s.sender, s.text);
    std::string list;
    // Before the first grade is kept there may be no list at all, which counts as an empty one
    // here. A newer grade of a user replaces the older: 5:2/3 becomes 5:4/1 with no second entry
    // for user 5.
    for (const auto& e : client->networkQualityList().value_or(std::vector<RtcNetworkStats>{})) {
      list += std::to_string(e.nsUserId) + ":" + std::to_string(e.txQuality) + "/" +
              std::to_string(e.rxQuality) + " ";
    }
    EXPECT_EQ(consumed, s.consumed) << s.text;
    EXPECT_EQ(list, s.list) << s.text;
  }
}

// The function gives the two runs readable names in the test output in place of their index.
INSTANTIATE_TEST_SUITE_P(BothArrivals, GradeIntake,
                         ::testing::Values(GradeArrival::RoomMessage, GradeArrival::SessionState),
                         [](const ::testing::TestParamInfo<GradeArrival>& info) {
                           return info.param == GradeArrival::RoomMessage ? "RoomMessage"
                                                                          : "SessionState";
                         });

// The server relays what a participant sends on its data channel without naming the sender:
// grades that arrive so are kept only where the channel's connection carries one remote user,
// the one they describe. They never reach the application as a message.
TEST_F(GradeBroadcast, RelayedGradesCountOnlyWhereTheirConnectionNamesTheSender) {
  // Two conditions vary besides the claimed user: whether a connection serves one user or several,
  // and whether the channel is known to belong to a connection. The first row meets them all and
  // is the one that is kept.
  struct Case {
    const char* label;
    bool multistream;
    bool openedOnTheUsersConnection;
    int64_t claimed;
    bool kept;
  };
  const Case cases[] = {
      {"a connection per user", false, true, 5, true},
      {"grades claimed for another user", false, true, 6, false},
      {"one connection for every user", true, true, 5, false},
      {"a channel of no known connection", false, false, 5, false},
  };
  channel->handleUsers = {{900, 5}};
  auto connection = client->createPeerConnection();
  onMain([&] { client->addJanusConnection(connection, 900); });
  int64_t tx = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    client->setIsEnableMultiStream(c.multistream);
    // A new channel for each case, so that the link to a connection made in an earlier pass does
    // not carry over to the last row, which needs a channel without one.
    auto relayed = std::make_shared<RecordingDataChannel>("QRTC_CLIENT_P2P_MESSAGE");
    if (c.openedOnTheUsersConnection) client->peerConnectionDidOpenDataChannel(connection, relayed);
    // The send grade grows by one per case and so marks the broadcast it came from. It has to stay
    // within the range of a grade, 0 to 5, which leaves room for five cases.
    const std::string text = RTCQualityBroadcast{c.claimed, ++tx, 1}.jsonText();
    client->dataChannelDidReceiveMessageWithBuffer(relayed, RTCDataBuffer(text, true));
    pump.pumpPending();
    std::optional<int64_t> kept;
    for (const auto& e : client->networkQualityList().value_or(std::vector<RtcNetworkStats>{})) {
      if (e.nsUserId == c.claimed) kept = static_cast<int64_t>(e.txQuality);
    }
    // Tests for this pass's grade and not merely for an entry: in the third case user 5 is still
    // listed with the 1 of the first case, which differs from the current 3 and so counts as not
    // kept.
    EXPECT_EQ(kept == tx, c.kept);
    // Also holds for the refused grades: they are dropped silently and not passed to the
    // application.
    EXPECT_TRUE(recorder->takeNotes().empty());
  }
  // Anything else on such a channel is the application's.
  auto relayed = std::make_shared<RecordingDataChannel>("QRTC_CLIENT_P2P_MESSAGE");
  client->dataChannelDidReceiveMessageWithBuffer(relayed, RTCDataBuffer("hello", true));
  pump.pumpPending();
  EXPECT_EQ(recorder->takeNotes(), std::vector<std::string>{"message:hello"});
}

// Being in the room is checked when grades are told, not when they come in: users 5 and 6 both
// enter the list, but the tick tells the application just the own grades and those of user 5.
TEST_F(GradeBroadcast, RoomMessagesAndSessionStatesFeedTheGradesOfUsersInTheRoom) {
  channel->addUser(5);
  auto message = std::make_shared<RtcMessageInfo>();
  message->userId = 5;
  message->message = R"({"type":1,"version":100,"userid":5,"txquality":2,"rxquality":3})";
  onMain([&] { client->onReceivedMessageFromSignalChannel(message); });
  // The data-channel session's path, from its own thread; user 6 is not in the room.
  FakeSession session(*client);
  session.onDataChannelQueue([](RtcMediaChannelDelegate& d) {
    d.onReceivedBroadcastMessage(
        6, R"({"type":1,"version":100,"userid":6,"txquality":4,"rxquality":4})");
  });
  pump.pumpPending();
  ASSERT_EQ(client->networkQualityList()->size(), 2u);
  client->setShouldGetStats(true);
  client->setIsEnableNetworkQuality(true);
  tick(publisherStats(100, 0));
  // An assertion and not an expectation, because the next line reads the second entry. The own
  // grades come first.
  ASSERT_EQ(recorder->grades.size(), 2u);
  EXPECT_EQ(recorder->grades[1], "5:2/3");
}
