// Room users, room events, messages, attributes, administration, bypass and media relay.
#include <gtest/gtest.h>

#include "tests/signal/signal_channel_fixture.h"

namespace signal_test {
namespace {

// Starts each test with an open channel and a publisher logged in, and with the records of frames
// and delegate calls emptied, so that the counts in the tests cover only what the test itself
// caused. The local user is already listed and comes first in the expected lists.
class RoomTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    open();
    loginPublisher();
    socket->clearSent();
    delegate->clear();
  }

  // Works on a copy, since the caller's value is const, and adds the message kind that makes the
  // channel read it as a session event.
  void sessionEvent(const Json::Value& fields) {
    Json::Value ev = fields;
    ev["janus"] = "sessionevent";
    deliver(ev);
  }

  std::vector<int64_t> listedIds() {
    std::vector<int64_t> ids;
    // A record without an id would show up as -1 in the comparison instead of being passed over.
    for (const auto& u : channel->rtcRoomUserList()) ids.push_back(u->userID.value_or(-1));
    return ids;
  }

  // Answers the newest request of the given name, so it has to be called before another request of
  // that name is sent. The data is pasted in as raw JSON and must be a complete value; when it is
  // empty the plugindata member is left out, which gives a bare "success" or "event".
  void reply(const std::string& kind, const std::string& request, const std::string& data = "") {
    std::string text =
        R"({"janus":")" + kind + R"(","transaction":")" + lastTransaction(request) + "\"";
    if (!data.empty()) text += R"(,"plugindata":{"data":)" + data + "}";
    deliver(text + "}");
  }
};

TEST_F(RoomTest, UserEventsKeepTheListAndRaiseEvents) {
  sessionEvent(parse(R"({"userevent":{"users":[{"id":11,"display":"bob","attribute":"a1"},
      {"id":12,"display":"carol"},{"display":"no id"},"junk"]}})"));
  // The entry without an id and the plain string are skipped, and the valid entries around them
  // are still taken. Two events and one attribute report follow, because carol came without an
  // attribute.
  EXPECT_EQ(listedIds(), (std::vector<int64_t>{kLocalUser, 11, 12}));
  EXPECT_EQ(delegate->eventTypes(),
            (std::vector<int64_t>{RtcRoomEventTypeUserJoined, RtcRoomEventTypeUserJoined}));
  auto attributes = delegate->callsNamed("attribute");
  ASSERT_EQ(attributes.size(), 1u);
  EXPECT_EQ(attributes[0].args["user"].asInt64(), 11);
  EXPECT_EQ(attributes[0].thread, "main");
  // The record is kept and read again after the next event: the channel updates the listed object
  // in place, so a holder of the pointer sees the change.
  auto bob = channel->getUserWithID(11);
  EXPECT_EQ(bob->attribute, "a1");
  EXPECT_TRUE(bob->remote);
  EXPECT_FALSE(bob->remotePushing);

  // A later entry without attribute clears it and reports none.
  delegate->clear();
  sessionEvent(parse(R"({"userevent":{"users":[{"id":11,"display":"bob"}]}})"));
  EXPECT_FALSE(bob->attribute.has_value());
  EXPECT_EQ(delegate->count("attribute"), 0u);

  // A single joining user comes as an id under "joined" with its fields beside it, not as an entry
  // of a "users" list; both forms must end in the same list.
  sessionEvent(parse(R"({"userevent":{"joined":13,"display":"dave"}})"));
  EXPECT_EQ(channel->getUserWithID(13)->userName, "dave");
  sessionEvent(parse(R"({"userevent":{"leaving":11,"display":"bob","attribute":"bye"}})"));
  EXPECT_EQ(listedIds(), (std::vector<int64_t>{kLocalUser, 12, 13}));
  auto left = delegate->eventsOfType(RtcRoomEventTypeUserLeft);
  // The event still carries the user and the last attribute, "bye", although the record has
  // already left the list.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->rtcRoomUserInfo->userID, 11);
  EXPECT_EQ(left[0]->rtcRoomUserInfo->attribute, "bye");
}

// The ids run from 100 to 3099. A thousand of them (100, 103, ...) join twice and must neither be
// doubled nor move to the end; another thousand (101, 104, ...) leave, so 2000 users and the local
// one remain.
TEST_F(RoomTest, ManyJoinsRepeatsAndLeavesKeepOneRecordEachInJoinOrder) {
  constexpr int64_t kUsers = 3000;
  auto joined = [this](int64_t id) {
    Json::Value ev;
    ev["userevent"]["joined"] = Json::Int64(id);
    ev["userevent"]["display"] = "u" + std::to_string(id);
    sessionEvent(ev);
  };
  for (int64_t id = 100; id < 100 + kUsers; ++id) joined(id);
  for (int64_t id = 100; id < 100 + kUsers; id += 3) joined(id);  // already listed
  // The leaving ids share no member with the repeated ones: 101, 104 and so on lie one above 100,
  // 103 and so on.
  for (int64_t id = 101; id < 100 + kUsers; id += 3) {
    Json::Value ev;
    ev["userevent"]["leaving"] = Json::Int64(id);
    sessionEvent(ev);
  }
  std::vector<int64_t> expected{kLocalUser};
  for (int64_t id = 100; id < 100 + kUsers; ++id) {
    // In C++ the remainder takes the sign of the dividend, so for id 100 it is -1 % 3 = -1 and the
    // user is kept; 101 gives 0 and is left out, 102 gives 1 and stays.
    if ((id - 101) % 3 != 0) expected.push_back(id);
  }
  EXPECT_EQ(listedIds(), expected);
  EXPECT_EQ(channel->getUserWithID(100)->userName, "u100");
  EXPECT_EQ(channel->getUserWithID(101), nullptr);
}

// Sends one notice per case and expects one event or none. An absent type means that no event may
// be raised; an absent user means that the event must carry no user record.
TEST_F(RoomTest, NoticesOfKickOutMuteAndBypass) {
  struct Case {
    const char* notice;
    std::optional<int64_t> type;
    std::optional<int64_t> user;
    const char* level;
  };
  // Muting audio alone gives the partial event, audio with video the full one. With "self" set the
  // event names the local user and the id 12 in the notice is ignored. An unknown bypass level
  // still raises the event with an empty level, while an unknown status raises nothing.
  const Case cases[] = {
      {R"({"userkickout":{"id":12}})", RtcRoomEventTypeKickedOut, 12, ""},
      {R"({"forwardconfigure":{"id":12,"audio":true,"video":false}})",
       RtcRoomEventTypeForwardPartial, 12, ""},
      {R"({"forwardconfigure":{"id":12,"audio":true,"video":true}})", RtcRoomEventTypeForwardFull,
       12, ""},
      {R"({"forwardconfigure":{"self":true,"id":12,"audio":true,"video":true}})",
       RtcRoomEventTypeForwardFull, kLocalUser, ""},
      {R"({"bypass_event":{"bypassStatus":"success","level":"anchor"}})",
       RtcRoomEventTypeBypassSucceeded, std::nullopt, "anchor"},
      {R"({"bypass_event":{"bypassStatus":"failure","level":"room"}})",
       RtcRoomEventTypeBypassFailed, std::nullopt, "room"},
      {R"({"bypass_event":{"bypassStatus":"break","level":"other"}})", RtcRoomEventTypeBypassBroken,
       std::nullopt, ""},
      {R"({"bypass_event":{"bypassStatus":"odd","level":"room"}})", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notice);
    delegate->clear();
    sessionEvent(parse(c.notice));
    auto types = delegate->eventTypes();
    if (!c.type) {
      EXPECT_TRUE(types.empty());
      // There is no event to look at in this case, and taking element 0 below would read past the
      // end of an empty list.
      continue;
    }
    ASSERT_EQ(types, std::vector<int64_t>{*c.type});
    auto event = delegate->eventsOfType(*c.type)[0];
    if (c.user) {
      ASSERT_TRUE(event->rtcRoomUserInfo);
      EXPECT_EQ(event->rtcRoomUserInfo->userID, *c.user);
    } else {
      EXPECT_FALSE(event->rtcRoomUserInfo);
    }
    EXPECT_EQ(event->byPassEventLevel, c.level);
  }
}

// The "internal" flag separates the two uses of the same notice. Unset, the text goes to the
// application as a message; set, it becomes the sender's attribute, is stored in the user's record
// and is not reported as a message.
TEST_F(RoomTest, ReceivedDataIsAMessageOrAnAttribute) {
  // User 11 has to be listed first, so that there is a record for the attribute; the clear() then
  // removes the calls caused by the joining.
  sessionEvent(parse(R"({"userevent":{"joined":11,"display":"bob"}})"));
  delegate->clear();
  sessionEvent(parse(R"({"recvdata":{"from":11,"data":"hello","internal":false}})"));
  sessionEvent(parse(R"({"recvdata":{"from":11,"data":"role=host","internal":true}})"));
  auto messages = delegate->callsNamed("message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].args["from"].asInt64(), 11);
  EXPECT_EQ(messages[0].args["message"].asString(), "hello");
  EXPECT_EQ(messages[0].thread, "main");
  auto attributes = delegate->callsNamed("attribute");
  ASSERT_EQ(attributes.size(), 1u);
  EXPECT_EQ(attributes[0].args["attribute"].asString(), "role=host");
  EXPECT_EQ(channel->getUserWithID(11)->attribute, "role=host");
}

TEST_F(RoomTest, MessagesAndAttributes) {
  EXPECT_EQ(channel->sendData("hi all", false), 0);
  EXPECT_EQ(channel->sendDataWithUserId("hi bob", 11, true), 0);
  auto data = socket->sentOf("senddata");
  ASSERT_EQ(data.size(), 2u);
  // A message to the room carries 0 as its target and one to a single user carries that user's id.
  EXPECT_EQ(data[0]["body"]["to"].asInt64(), 0);
  EXPECT_EQ(data[0]["body"]["room"].asInt64(), kRoom);
  EXPECT_EQ(data[0]["body"]["id"].asInt64(), kLocalUser);
  EXPECT_EQ(data[0]["body"]["data"].asString(), "hi all");
  EXPECT_FALSE(data[0]["body"]["internal"].asBool());
  EXPECT_EQ(data[0]["handle_id"].asInt64(), kPublisherHandle);
  EXPECT_EQ(data[1]["body"]["to"].asInt64(), 11);
  // A missing user id is refused with -1. Falling back to 0 would send a private message to the
  // whole room.
  EXPECT_EQ(channel->sendDataWithUserId("x", std::nullopt, false), -1);

  // Setting an attribute takes two steps: the request to the server, and after its success an
  // internal data message to target 0 that tells the others. That message is the third senddata
  // frame here, because the first two have not been cleared.
  channel->setAttribute("mood=happy");
  auto set = socket->sentOf("setuserattribute");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0]["body"]["userattribute"].asString(), "mood=happy");
  reply("success", "setuserattribute");
  data = socket->sentOf("senddata");
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[2]["body"]["data"].asString(), "mood=happy");
  EXPECT_TRUE(data[2]["body"]["internal"].asBool());
  EXPECT_EQ(data[2]["body"]["to"].asInt64(), 0);

  // The local attribute is answered on the caller's thread, without the network.
  socket->clearSent();
  EXPECT_EQ(channel->getAttribute(kLocalUser), 0);
  auto local = delegate->callsNamed("attribute");
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].args["attribute"].asString(), "mood=happy");
  EXPECT_TRUE(socket->sent().empty());
  EXPECT_EQ(channel->getAttribute(99), -1);

  sessionEvent(parse(R"({"userevent":{"joined":11,"display":"bob"}})"));
  delegate->clear();
  // The return value 0 says that the request went out, not that the value is known; the value
  // arrives with the reply and is then stored and reported.
  EXPECT_EQ(channel->getAttribute(11), 0);
  ASSERT_EQ(socket->sentOf("getuserattribute").size(), 1u);
  EXPECT_EQ(socket->sentOf("getuserattribute")[0]["body"]["id"].asInt64(), 11);
  reply("event", "getuserattribute", R"({"videoroom":"event","id":11,"userattribute":"tall"})");
  auto remote = delegate->callsNamed("attribute");
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0].args["attribute"].asString(), "tall");
  EXPECT_EQ(channel->getUserWithID(11)->attribute, "tall");
}

TEST_F(RoomTest, RequestsBeforeTheJoinReplyAreNotSent) {
  // Setting the channel up anew discards the log-in made by the fixture. It is opened again but
  // gets no join reply, so there is no room or handle to send requests with.
  channel->setupWithURL("ws://x/janus", delegate, "app", "t", "room", kLocalUser, "n", settings);
  channel->setupSignaleChannel();
  ASSERT_TRUE(
      pump.pumpUntil([&] { return channel->signalChannelStates() == RtcSignalChannelStateOpen; }));
  // Drops what opening the channel has sent, so that the final check sees nothing but frames
  // caused by the calls below.
  socket->clearSent();
  // sendData() reports the refusal as -1. The calls after it give nothing back here, so the empty
  // list of frames is their check.
  EXPECT_EQ(channel->sendData("hi", false), -1);
  channel->setAttribute("a");
  channel->signalKickoffUser(3);
  channel->signalDisbandRoom();
  channel->signalShutupUser(3, true);
  channel->startLiveServerStreaming("rtmp://x", true, false, "", 0);
  channel->stopLiveServerStreaming(1);
  channel->startRoomMediaRelay("r2", 4, std::nullopt);
  channel->stopRoomMediaRelay("r2", 4);
  channel->stopRoomMediaRelayAll();
  EXPECT_TRUE(socket->sent().empty());
}

// Bypass level 1 is sent as "anchor" and level 0 as "room". An empty template name is replaced by
// the default layout, while "grid" goes out unchanged.
TEST_F(RoomTest, AdministrationAndBypassRequests) {
  channel->signalShutupUser(12, true);
  channel->signalKickoffUser(12);
  channel->signalDisbandRoom();
  channel->startLiveServerStreaming("rtmp://live", true, true, "", 1);
  channel->startLiveServerStreaming("rtmp://live", false, false, "grid", 0);
  channel->stopLiveServerStreaming(0);
  // at(0) throws when the frame was not sent, which fails the test instead of reading past the
  // end.
  auto mute = socket->sentOf("forwardconfigure").at(0)["body"];
  EXPECT_EQ(mute["target"].asInt64(), 12);
  EXPECT_TRUE(mute["audio"].asBool() && mute["video"].asBool() && mute["data"].asBool());
  EXPECT_EQ(socket->sentOf("kickoutuser").at(0)["body"]["target"].asInt64(), 12);
  EXPECT_EQ(socket->sentOf("disbandroom").at(0)["body"]["room"].asInt64(), kRoom);
  auto bypass = socket->sentOf("startbypass");
  ASSERT_EQ(bypass.size(), 2u);
  EXPECT_EQ(bypass[0]["body"]["level"].asString(), "anchor");
  EXPECT_EQ(bypass[0]["body"]["rtmp"]["mixTemplate"].asString(), "side_by_side_primary_360p_4_3");
  EXPECT_TRUE(bypass[0]["body"]["rtmp"]["mix"].asBool());
  EXPECT_EQ(bypass[1]["body"]["level"].asString(), "room");
  EXPECT_EQ(bypass[1]["body"]["rtmp"]["mixTemplate"].asString(), "grid");
  EXPECT_EQ(socket->sentOf("stopbypass").at(0)["body"]["level"].asString(), "room");
  // These requests belong to the session as a whole. Data messages and media relay, checked in
  // other tests, carry the publisher's handle instead.
  for (const auto& frame : socket->sent()) EXPECT_FALSE(frame.isMember("handle_id"));
}

// In this mode the two bypass calls make up the two frames. The kick-out sends nothing, and
// sendData() returns 0 although no frame leaves.
TEST_F(RoomTest, BypassGoesOutInDataChannelModeAndTheRestDoesNot) {
  settings->prune = true;
  channel->startLiveServerStreaming("rtmp://live", true, false, "", 0);
  channel->stopLiveServerStreaming(0);
  channel->signalKickoffUser(12);
  EXPECT_EQ(channel->sendData("x", false), 0);
  EXPECT_EQ(socket->sent().size(), 2u);
  channel->sendSignalingWithType(109);
  EXPECT_EQ(socket->sentOf("leave").size(), 1u);
}

TEST_F(RoomTest, MediaRelayRaisesEventsOnlyOnSuccess) {
  // A relay without a target room name is refused before anything is sent.
  channel->startRoomMediaRelay("", 4, std::nullopt);
  EXPECT_TRUE(socket->sent().empty());
  channel->startRoomMediaRelay("room-2", 4, std::nullopt);
  auto start = socket->sentOf("start_media_relay");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["body"]["dest_room_name"].asString(), "room-2");
  EXPECT_EQ(start[0]["body"]["dest_id"].asInt64(), 4);
  EXPECT_EQ(start[0]["body"]["dest_token"].asString(), "");
  EXPECT_EQ(start[0]["handle_id"].asInt64(), kPublisherHandle);

  // A refusal carried in the plug-in's data is a failure, not a success.
  reply("event", "start_media_relay", R"({"videoroom":"event","error_code":4001,"error":"no"})");
  EXPECT_TRUE(delegate->eventTypes().empty());
  // The request is made again because the refused one has been answered; reply() looks up the
  // newest transaction and so reaches this second attempt.
  channel->startRoomMediaRelay("room-2", 4, std::string("tok"));
  reply("event", "start_media_relay", R"({"videoroom":"event","result":"ok"})");
  channel->stopRoomMediaRelay("room-2", 4);
  reply("success", "stop_media_relay");
  channel->stopRoomMediaRelayAll();
  // Both kinds of stop use the same request name, so the newest frame is the one that has to carry
  // "stopall".
  EXPECT_TRUE(socket->sentOf("stop_media_relay").back()["body"]["stopall"].asBool());
  reply("success", "stop_media_relay");
  EXPECT_EQ(delegate->eventTypes(), (std::vector<int64_t>{RtcRoomEventTypeMediaRelayStarted,
                                                          RtcRoomEventTypeMediaRelayStopped,
                                                          RtcRoomEventTypeMediaRelayStopped}));
}

// Unpublishing and leaving are told apart: the first keeps the user in the list and clears
// remotePushing, the second removes the user. In both cases the delegate hears which feed is
// going.
TEST_F(RoomTest, PublisherLeavingAndUnpublishing) {
  settings->autoSubscribe = true;
  Json::Value ev;
  ev["janus"] = "sessionevent";
  ev["data"]["videoroom"] = "publisherevent";
  ev["data"]["publishers"] = publishers({21, 22, 23});
  deliver(ev);
  Json::Value streams(Json::arrayValue);
  // The publisher list has made the channel log in as subscriber. Answering that log-in gives it
  // the handle that the unsubscribe below needs.
  loginSubscriber(streams);
  socket->clearSent();
  delegate->clear();

  Json::Value gone;
  gone["janus"] = "sessionevent";
  gone["data"]["videoroom"] = "publisherevent";
  gone["data"]["unpublished"]["id"] = 22;
  deliver(gone);
  EXPECT_EQ(delegate->eventTypes(), (std::vector<int64_t>{RtcRoomEventTypeRemoteUnpublished}));
  EXPECT_FALSE(channel->getUserWithID(22)->remotePushing);
  ASSERT_EQ(socket->sentOf("unsubscribe").size(), 1u);
  EXPECT_EQ(delegate->callsNamed("leaving").at(0).args["feed"].asInt64(), 22);

  delegate->clear();
  // The same message is reused, so the old key has to go, or the notice would report an
  // unpublishing and a leaving at once.
  gone["data"].removeMember("unpublished");
  gone["data"]["leaving"]["id"] = 21;
  deliver(gone);
  EXPECT_EQ(delegate->eventTypes(), (std::vector<int64_t>{RtcRoomEventTypeRemotePublisherLeft}));
  EXPECT_EQ(channel->getUserWithID(21), nullptr);
  // Of the three publishers only 21 has been removed; 22 unpublished but is still counted.
  EXPECT_EQ(channel->remoteUserInfoList().size(), 2u);
  EXPECT_EQ(delegate->count("leaving"), 1u);

  delegate->clear();
  // For an id that is not in the list the event is the unpublished one, not the one for a departed
  // publisher, and no leaving call is made.
  gone["data"]["leaving"]["id"] = 99;  // not listed
  deliver(gone);
  EXPECT_EQ(delegate->eventTypes(), (std::vector<int64_t>{RtcRoomEventTypeRemoteUnpublished}));
  EXPECT_EQ(delegate->count("leaving"), 0u);
}

TEST_F(RoomTest, NoQueuedSubscribeOfADepartedPublisherGoesOut) {
  settings->autoSubscribe = true;
  settings->remoteVideo = false;  // the queued entry holds fewer mids than the publisher has
  Json::Value ev;
  ev["janus"] = "sessionevent";
  ev["data"]["videoroom"] = "publisherevent";
  ev["data"]["publishers"] = publishers({31});
  deliver(ev);  // subscriber log-in outstanding
  ev["data"]["publishers"] = publishers({32});
  deliver(ev);  // queued
  Json::Value gone;
  gone["janus"] = "sessionevent";
  gone["data"]["videoroom"] = "publisherevent";
  gone["data"]["leaving"]["id"] = 32;
  deliver(gone);
  // A queued subscribe may go out when the log-in is answered or when the answer to its offer is
  // confirmed. Both points are passed here before the frames are searched for feed 32.
  loginSubscriber(Json::Value(Json::arrayValue));
  channel->subscriberCreateAnswer(kSubscriberHandle, "v=0\r\n", false);
  deliver(parse(R"({"janus":"event","transaction":")" + lastTransaction("start") +
                R"(","plugindata":{"data":{"videoroom":"event","started":"ok"}}})"));
  for (const auto& frame : socket->sentOf("subscribe")) {
    for (const auto& feed : frame["body"]["feeds"]) EXPECT_NE(feed["id"].asInt64(), 32);
  }
  EXPECT_EQ(channel->getUserIDSubscribed(), std::vector<int64_t>{31});
}

// addRoomUserInfo() returns true when the user is new and false for one already listed. The last
// argument decides whether the streams are switched on: with false the record stays idle, with
// true the repeated call updates it although it returns false.
TEST_F(RoomTest, UserListOperationsOfTheDataChannelSession) {
  EXPECT_TRUE(channel->addRoomUserInfo(41, "eve", true, 1, false));
  auto calls = delegate->callsNamed("publishState");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args["type"].asInt64(), 0);
  EXPECT_EQ(calls[1].args["type"].asInt64(), 1);
  auto eve = channel->getUserWithID(41);
  ASSERT_TRUE(eve);
  EXPECT_FALSE(eve->remotePushing);
  EXPECT_FALSE(eve->streaming);
  EXPECT_FALSE(channel->addRoomUserInfo(41, "eve", true, 1, false));
  EXPECT_FALSE(eve->streaming);
  EXPECT_FALSE(channel->addRoomUserInfo(41, "eve", true, 1, true));
  // Type 1 switches on video alone, so audio must remain off while streaming becomes true.
  EXPECT_TRUE(eve->streaming && eve->video && !eve->audio && eve->remotePushing);

  auto local = channel->allocRoomUserInfo(42, "me", false, false);
  EXPECT_TRUE(local->remotePushing);
  channel->removeUserInfo(local);
  EXPECT_EQ(channel->getUserWithID(42), nullptr);

  delegate->clear();
  channel->triggerUserJoined(41);
  // User 77 was never added, so the channel has no record to take the event's user from.
  channel->triggerUserJoined(77);
  channel->triggerUserJoinedEvents(eve, false);
  settle();
  EXPECT_EQ(delegate->eventTypes(),
            (std::vector<int64_t>{RtcRoomEventTypeUserJoined, RtcRoomEventTypeRemotePublishing,
                                  RtcRoomEventTypeUserJoined}));
}

}  // namespace
}  // namespace signal_test
