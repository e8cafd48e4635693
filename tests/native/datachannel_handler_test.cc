/*
 * Exercises RtcDataChannelHandler from both sides: the texts it writes for requests and events,
 * and the callbacks it makes for texts it receives. The fixture runs the handler on the main
 * queue, records outgoing texts in sent and callbacks in an EventRecorder, and can answer a
 * request by reading the transaction id out of the text just sent. Tests therefore issue a request
 * first and answer it second. Further tests cover the id table, the rules for lenient reading, and
 * texts that must be refused with a single log line and no callback.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "native/datachannel_transactions.h"
#include "native/rtc_datachannel_handler.h"
#include "platform/dispatch/dispatch_queue.h"
#include "tests/native/datachannel_test_util.h"
#include "tests/native/test_files.h"
#include "tests/support/core_log_capture.h"
#include "tests/support/main_queue_pump.h"

namespace {

using dctest::EventRecorder;
using dctest::maskedTransaction;
using dctest::SentText;
using dctest::transactionOf;

// Ids of 2^31 and more, which do not fit the 32-bit fields they were once read into.
const RoomBaseData kBase{3000000000u, 5000000001u, 5, 6000000000u};

struct EventCase {
  const char* text;
  const char* expected;  // the recorded callback, or "" for none
};

// Gives each test a handler with room data set and its callback slots connected to recorders.
// Tests act on the handler directly and inspect sent or events right after the call, so they rely
// on both being filled before that call returns.
class EngineFixture : public ::testing::Test {
 protected:
  // The id source is passed through to the handler, which lets a derived fixture script the
  // transaction ids and force collisions.
  explicit EngineFixture(DataChannelTransactions::IdSource drawId = {})
      : handler(platform::DispatchQueue::main(), std::move(drawId)) {
    handler.SetSendMessageCallback(
        [this](DataChannelDirection direction, MessageType type, const std::string& text) {
          sent.push_back({direction, type, text});
        });
    handler.SetRoomBaseData(kBase);
    events.bind(handler);
  }

  // Answers the last request sent with `response` (the "data" members besides the
  // transaction, as JSON text).
  void answer(const std::string& body) { answer(transactionOf(sent.back().text), body); }
  // Builds the envelope around body by hand. The comma is added only for a non-empty body, because
  // a trailing comma after the transaction would make the JSON invalid: an empty body gives
  // {"transaction":"id"} as the data object.
  void answer(const std::string& transaction, const std::string& body) {
    std::string separator = body.empty() ? "" : ",";
    handler.ProcessMessage(R"({"type":"QRTC_CLIENT_SIGNAL","data":{"transaction":")" + transaction +
                           "\"" + separator + body + "}}");
  }

  // Feeds each text and expects exactly the callback it names ("" for none).
  void expectEvents(const std::vector<EventCase>& cases);

  // Declared before handler, so it is constructed first and destroyed last.
  platform::MainQueuePump pump;
  RtcDataChannelHandler handler;
  // The one-argument answer() reads the last element, so at least one text must have been sent
  // before it is called.
  std::vector<SentText> sent;
  EventRecorder events;
};

// ---- Texts the engine writes ----

class DataChannelHandlerWrite : public EngineFixture {};

TEST_F(DataChannelHandlerWrite, PublishRequestIsCompactSortedAndEndsWithLineFeed) {
  // The stream is given "client" as its fourth value, yet the expected text holds only mid,
  // sending and type for it.
  handler.ConfigurePublishStream({{SignalStreamAudio, "0", true, "client"}}, nullptr);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(PublisherPeer, sent[0].direction);
  EXPECT_EQ(ClientSignal, sent[0].type);
  // The handle 5 comes from kBase, not from the call. The random transaction id is masked as "*"
  // so that the whole text can be compared, including key order and the final line feed.
  EXPECT_EQ(
      "{\"data\":{\"handle_id\":5,\"request\":\"configure\",\"streams\":[{\"mid\":\"0\","
      "\"sending\":true,\"type\":\"audio\"}],\"transaction\":\"*\"},"
      "\"type\":\"QRTC_CLIENT_SIGNAL\"}\n",
      maskedTransaction(sent[0].text));
}

TEST_F(DataChannelHandlerWrite, EveryTextMatchesItsGoldenFile) {
  // The first feed id is above 2^31 and so would not survive a signed 32-bit field; the second
  // feed has no streams at all.
  const std::vector<SubscribeFeed> feeds = {
      {3000000002u, {{SignalStreamAudio, "0", "2", 2}, {SignalStreamVideo, "1", "3", 3}}},
      {7, {}},
  };
  struct Case {
    const char* golden;
    std::function<void(RtcDataChannelHandler&)> act;
    DataChannelDirection direction;
    MessageType type;
  };
  // SubscribeStream and SwitchStream name the same golden file, so a change to the text of one of
  // them must be made to both or the files must be split.
  const std::vector<Case> cases = {
      {"configure_publish.json",
       [](auto& h) {
         h.ConfigurePublishStream(
             {{SignalStreamAudio, "0", true, ""}, {SignalStreamVideo, "1", false, ""}}, nullptr);
       },
       PublisherPeer, ClientSignal},
      {"configure_publish_empty.json", [](auto& h) { h.ConfigurePublishStream({}, nullptr); },
       PublisherPeer, ClientSignal},
      {"pause_resume.json",
       [](auto& h) {
         // The value 2 lies outside the named stream types, so this case fixes what is written for
         // a type with no text form.
         h.ConfigurePublishState({{SignalStreamVideo, "1", false, "client"},
                                  {static_cast<SignalStreamType>(2), "2", true, ""}},
                                 nullptr);
       },
       PublisherPeer, ClientSignal},
      {"update_streams.json", [&](auto& h) { h.SubscribeStream(feeds, nullptr); }, SubscriberPeer,
       ClientSignal},
      {"update_streams.json", [&](auto& h) { h.SwitchStream(feeds, nullptr); }, SubscriberPeer,
       ClientSignal},
      {"unsubscribe.json",
       [](auto& h) {
         h.Unsubscribe({{SignalStreamAudio, 3000000002u, "2", false},
                        {SignalStreamVideo, 3000000002u, "3", false}},
                       nullptr);
       },
       SubscriberPeer, ClientSignal},
      {"configure_subscribed.json",
       [](auto& h) {
         h.ConfigureSubscribedStream({{SignalStreamAudio, 3000000002u, "2", true},
                                      {SignalStreamVideo, 3000000002u, "3", false}},
                                     nullptr);
       },
       SubscriberPeer, ClientSignal},
      {"user_event_published.json",
       [](auto& h) {
         h.BroadcastEvent(
             {UserEventPublished, 3000000000u, "alice", {{SignalStreamAudio, "0", true, ""}}});
       },
       PublisherPeer, ClientBroadcastEvent},
      {"user_event_unknown.json",
       [](auto& h) {
         // The value 4 is one past the last event type that has a name, which is 3 for
         // "unpublished".
         h.BroadcastEvent({static_cast<UserEventType>(4), 1, "bob", {}});
       },
       PublisherPeer, ClientBroadcastEvent},
      {"user_state.json",
       [](auto& h) {
         h.BroadcastUserState(
             {1,
              "alice",
              "not written",
              "info",
              {{SignalStreamAudio, "0", true, ""}, {SignalStreamVideo, "1", false, ""}}});
       },
       PublisherPeer, ClientBroadcastEvent},
      {"user_state_no_streams.json",
       [](auto& h) {
         h.BroadcastUserState({1, "alice", "", "", {}});
       },
       PublisherPeer, ClientBroadcastEvent},
      {"message_p2p.json",
       [](auto& h) {
         // The last two values are the broadcast and reliable flags. Without broadcast the type is
         // ClientP2PMessage even though reliable is false; with broadcast, the reliable flag
         // chooses between ClientMessage and ClientUnreliableMessage in the two cases that follow.
         h.SendUserCustomMessage({1, 7, "hi \"you\"", false, false});
       },
       PublisherPeer, ClientP2PMessage},
      {"message_room.json",
       [](auto& h) {
         h.SendUserCustomMessage({1, 7, "hello", true, true});
       },
       PublisherPeer, ClientMessage},
      {"message_room_unreliable.json",
       [](auto& h) {
         h.SendUserCustomMessage({1, 0, "hello", true, false});
       },
       PublisherPeer, ClientUnreliableMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    // The handler is shared by all cases, so earlier texts are dropped to make sent[0] belong to
    // the current one.
    sent.clear();
    c.act(handler);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(c.direction, sent[0].direction);
    EXPECT_EQ(c.type, sent[0].type);
    sdptest::expectGolden(std::string("datachannel/") + c.golden, maskedTransaction(sent[0].text));
  }
}

TEST_F(DataChannelHandlerWrite, TextsBeforeTheRoomBaseDataCarryZeroIds) {
  // A separate handler is needed because the fixture has already given its own one the room data.
  RtcDataChannelHandler fresh(platform::DispatchQueue::main());
  std::vector<std::string> texts;
  fresh.SetSendMessageCallback(
      [&](DataChannelDirection, MessageType, const std::string& text) { texts.push_back(text); });
  fresh.ConfigureSubscribedStream({{SignalStreamAudio, 0, "0", true}}, nullptr);
  // The message names 9 as its sender, but the text must say 0: the sender id is taken from the
  // room data, which has not been set here.
  fresh.SendUserCustomMessage({9, 0, "x", true, true});
  ASSERT_EQ(2u, texts.size());
  EXPECT_NE(std::string::npos, texts[0].find("\"handle_id\":0,"));
  EXPECT_NE(std::string::npos, texts[1].find("\"from\":0,"));
}

TEST_F(DataChannelHandlerWrite, TextThatIsNotUtf8IsNotSent) {
  platform::test::CoreLogCapture log(kCoreLogWarning);
  // The byte 0xff cannot occur in UTF-8, and 0xc3 below opens a two-byte sequence that never gets
  // its second byte. Each of the two calls must leave one log line in place of a text.
  handler.ConfigurePublishStream({{SignalStreamAudio, "\xff", true, ""}}, nullptr);
  handler.SendUserCustomMessage({1, 0, "\xc3", true, true});
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(2u, log.count("not sent"));
}

TEST_F(DataChannelHandlerWrite, EmptySendSlotDropsTexts) {
  // This replaces the fixture's recorder, so sent would stay empty in any case; what counts is
  // that both calls return normally with no callback to invoke.
  handler.SetSendMessageCallback(nullptr);
  handler.BroadcastEvent({UserEventJoined, 1, "a", {}});
  handler.ConfigurePublishStream({{SignalStreamAudio, "0", true, ""}}, nullptr);
  EXPECT_TRUE(sent.empty());
}

TEST(DataChannelHandlerNames, TextFormsOfStreamAndEventTypes) {
  struct StreamCase {
    int32_t type;
    const char* text;
  };
  // Values with no name, on either side of the range, give an empty string and do not fail.
  for (const StreamCase& c :
       std::vector<StreamCase>{{0, "audio"}, {1, "video"}, {2, ""}, {-1, ""}}) {
    EXPECT_EQ(c.text, StreamTypeToString(static_cast<SignalStreamType>(c.type))) << c.type;
  }
  struct FromCase {
    const char* text;
    SignalStreamType type;
  };
  // The reverse direction has no error result: everything except the exact lower-case "audio"
  // reads as video, including the empty string and "Audio".
  for (const FromCase& c : std::vector<FromCase>{{"audio", SignalStreamAudio},
                                                 {"video", SignalStreamVideo},
                                                 {"screen", SignalStreamVideo},
                                                 {"", SignalStreamVideo},
                                                 {"Audio", SignalStreamVideo}}) {
    EXPECT_EQ(c.type, StreamTypeFromString(c.text)) << c.text;
  }
  struct EventCase {
    int32_t type;
    const char* text;
  };
  for (const EventCase& c : std::vector<EventCase>{
           {0, "joined"}, {1, "leaved"}, {2, "published"}, {3, "unpublished"}, {4, ""}, {-1, ""}}) {
    EXPECT_EQ(c.text, UserEventTypeToString(static_cast<UserEventType>(c.type))) << c.type;
  }
}

// ---- Transactions ----

TEST(DataChannelHandlerTransactions, IdsAreTwelveLettersOrDigits) {
  platform::MainQueuePump pump;
  DataChannelTransactions table(platform::DispatchQueue::main());
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    // A null callback still takes a place in the table, which is why the size reaches 200 below.
    std::string id = table.add(nullptr);
    ASSERT_EQ(12u, id.size());
    for (char c : id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
    ids.insert(id);
  }
  // The set drops duplicates, so 200 entries mean that no id was handed out twice while the
  // earlier ones were still pending.
  EXPECT_EQ(200u, ids.size());
  EXPECT_EQ(200u, table.size());
}

// Draws the scripted ids in turn.
DataChannelTransactions::IdSource scriptedIds(std::vector<std::string> ids) {
  // The position is held through a shared pointer so that copies of the returned function continue
  // one sequence instead of each starting over. It wraps round at the end of the list: with three
  // ids, the fourth draw has index 3 % 3 = 0 and gives the first id again.
  auto next = std::make_shared<size_t>(0);
  return [ids = std::move(ids), next] { return ids[(*next)++ % ids.size()]; };
}

class DataChannelHandlerCollidingIds : public EngineFixture {
 protected:
  DataChannelHandlerCollidingIds() : EngineFixture(scriptedIds({"same", "same", "other"})) {}
};

// The first request draws "same". The second draws "same" too, finds it pending and draws again,
// which gives "other". Answering in reverse order then shows that neither callback replaced the
// other.
TEST_F(DataChannelHandlerCollidingIds, CollidingIdIsDrawnAgainAndEachResponseFindsItsRequest) {
  std::vector<std::string> answered;
  handler.ConfigurePublishStream({{SignalStreamAudio, "0", true, ""}},
                                 [&](const SignalResponse&) { answered.push_back("first"); });
  handler.Unsubscribe({{SignalStreamAudio, 1, "2", false}},
                      [&](const SignalResponse&) { answered.push_back("second"); });
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ("same", transactionOf(sent[0].text));
  EXPECT_EQ("other", transactionOf(sent[1].text));
  answer("other", R"("response":"unsubscribe")");
  answer("same", R"("response":"configure")");
  EXPECT_EQ((std::vector<std::string>{"second", "first"}), answered);
}

// ---- Responses ----

class DataChannelHandlerResponse : public EngineFixture {};

// The mid and the success flag are filled for every name. The type is added for configure,
// update_streams and unsubscribe, and the action for update_streams alone, although each response
// below carries all four members.
TEST_F(DataChannelHandlerResponse, StreamFieldsDependOnTheResponseName) {
  struct Case {
    const char* name;
    const char* expected;  // mid/action/type/success of each stream
  };
  const std::vector<Case> cases = {
      {"configure", "0//audio/1 1//video/0"},
      {"update_streams", "0/switch/audio/1 1/switch/video/0"},
      {"unsubscribe", "0//audio/1 1//video/0"},
      {"pause_resume", "0///1 1///0"},
      {"anything", "0///1 1///0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SignalResponse> got;
    // The request is the same kind in every round, so the differences between the expected results
    // can come only from the response name.
    handler.ConfigurePublishState({{SignalStreamAudio, "0", true, ""}},
                                  [&](const SignalResponse& r) { got = r; });
    answer(std::string(R"("response":")") + c.name +
           R"(","handleId":6000000000,"streams":[)"
           R"({"mid":"0","action":"switch","type":"audio","success":true},)"
           R"({"mid":"1","action":"switch","type":"video","success":false}])");
    // Stays empty unless the callback ran, so this must hold before got is read.
    ASSERT_TRUE(got);
    EXPECT_EQ(6000000000u, got->handleId);
    std::string streams;
    for (const SignalStreamResponse& s : got->streams) {
      if (!streams.empty()) streams += " ";
      streams += s.mid + "/" + s.action + "/" + s.type + "/" + (s.success ? "1" : "0");
    }
    EXPECT_EQ(c.expected, streams);
  }
}

// Covers an id that was never issued, an empty id and a missing one. They come before the real
// answer to show that none of them uses up the pending request.
TEST_F(DataChannelHandlerResponse, UnknownAndRepeatedTransactionsCallNothing) {
  int calls = 0;
  handler.ConfigurePublishStream({{SignalStreamAudio, "0", true, ""}},
                                 [&](const SignalResponse&) { ++calls; });
  std::string transaction = transactionOf(sent.back().text);
  answer("AAAAAAAAAAAA", R"("response":"configure")");
  answer("", R"("response":"configure")");
  handler.ProcessMessage(R"({"type":"QRTC_CLIENT_SIGNAL","data":{"response":"configure"}})");
  EXPECT_EQ(0, calls);
  answer(transaction, R"("response":"configure")");
  // The first answer removed the entry, so the repeated one finds nothing and the count stays at
  // 1.
  answer(transaction, R"("response":"configure")");
  EXPECT_EQ(1, calls);
}

TEST_F(DataChannelHandlerResponse, ResponsesOutOfOrderReachTheirOwnRequests) {
  std::vector<std::string> answered;
  handler.SubscribeStream({{1, {}}}, [&](const SignalResponse&) { answered.push_back("a"); });
  std::string a = transactionOf(sent.back().text);
  handler.SubscribeStream({{2, {}}}, [&](const SignalResponse&) { answered.push_back("b"); });
  std::string b = transactionOf(sent.back().text);
  // An empty body leaves only the transaction in the data object, which is enough to complete a
  // request; the other members are optional.
  answer(b, "");
  answer(a, "");
  EXPECT_EQ((std::vector<std::string>{"b", "a"}), answered);
}

TEST_F(DataChannelHandlerResponse, CallbackMayMakeANewRequestAndSeesItsOwnEntryGone) {
  std::vector<std::string> answered;
  // Captured by reference and filled only after the request returns, since the id is first known
  // from the sent text. The callback reads it later, when the answer arrives.
  std::string first;
  handler.ConfigurePublishStream({{SignalStreamAudio, "0", true, ""}}, [&](const SignalResponse&) {
    answered.push_back("first");
    // The same response once more, from inside its own callback: its entry is already gone.
    answer(first, "");
    handler.ConfigurePublishState({{SignalStreamAudio, "0", false, "client"}},
                                  [&](const SignalResponse&) { answered.push_back("second"); });
  });
  first = transactionOf(sent.back().text);
  answer(first, "");
  ASSERT_EQ(2u, sent.size());
  // The last text sent is now the request made inside the callback, so this answers the second
  // one.
  answer("");
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), answered);
}

// A response with an unreadable number must be refused before its entry is taken out of the table.
// Here the handle arrives as the string "5", which is not accepted as a number, and the same
// request is then completed by the number 5.
TEST_F(DataChannelHandlerResponse, RefusedResponseLeavesItsRequestWaiting) {
  platform::test::CoreLogCapture log(kCoreLogWarning);
  std::vector<uint64_t> handles;
  handler.ConfigurePublishStream({{SignalStreamAudio, "0", true, ""}},
                                 [&](const SignalResponse& r) { handles.push_back(r.handleId); });
  answer(R"("handleId":"5")");
  EXPECT_TRUE(handles.empty());
  EXPECT_EQ(1u, log.count("datachannel message refused"));
  answer(R"("handleId":5)");
  EXPECT_EQ(std::vector<uint64_t>{5}, handles);
}

TEST_F(DataChannelHandlerResponse, EmptyResponseCallbackIsSkipped) {
  handler.ConfigurePublishStream({{SignalStreamAudio, "0", true, ""}}, nullptr);
  answer("");
  // The entry is removed even though it had no callback, so this repeat is treated as an unknown
  // transaction.
  answer("");
}

// ---- Received events and messages ----

class DataChannelHandlerEvents : public EngineFixture {};

// Compares the complete list of recorded callbacks, so a text that triggers an additional or
// repeated callback fails just like one that triggers none. The recorder is cleared for each case
// because the handler and recorder are shared.
void EngineFixture::expectEvents(const std::vector<EventCase>& cases) {
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.text);
    events.clear();
    handler.ProcessMessage(c.text);
    std::vector<std::string> expected;
    if (*c.expected != '\0') expected.push_back(c.expected);
    EXPECT_EQ(expected, events.events());
  }
}

// For media events, receiving decides the active flag whenever it is present: false there gives 0
// even with sending true. Only without it does sending count, and with neither the flag is 0. The
// feedInfo case has handle 6 while the room data has 5, and it is still delivered, so events are
// not filtered by handle.
TEST_F(DataChannelHandlerEvents, ServerEventsForThisClient) {
  expectEvents({
      {R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"qrtcup","handleId":5,"clientUdpIp":"10.0.0.7"}})",
       "qrtcup handle=5 ip=10.0.0.7"},
      {R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"media","handleId":5,"mid":"0","type":"audio","receiving":true}})",
       "media handle=5 mid=0 type=audio active=1"},
      {R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"media","handleId":5,"receiving":false,"sending":true}})",
       "media handle=5 mid= type= active=0"},
      {R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"media","handleId":5,"sending":1}})",
       "media handle=5 mid= type= active=1"},
      {R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"media","handleId":5}})",
       "media handle=5 mid= type= active=0"},
      {R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"slowlink","handleId":5,"uplink":true,"mid":"1","type":"video","nacks":-3}})",
       "slowlink handle=5 uplink=1 mid=1 type=video nacks=-3"},
      {R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"feedInfo","handleId":6,"mid":"2","type":"video","feedMid":"1","feedId":3000000002}})",
       "feedinfo handle=6 mid=2 type=video feed=3000000002 feedMid=1"},
      {R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"other","handleId":5}})", ""},
  });
}

// Server events spell the key nickName, so the lower-case nickname of the second publisher is
// ignored. A published event carries its single stream directly in data, whereas joined has a
// list, from which the "screen" entry is left out. Levels are truncated, 3.9 to 3, and an order of
// true counts as 1. The largest publisher id is 2^64 - 1.
TEST_F(DataChannelHandlerEvents, RoomEventsFromTheServer) {
  expectEvents({
      {R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"publishers","publishers":[)"
       R"({"userId":3000000002,"nickName":"bob","attribute":"a","display":"B","streams":[)"
       R"({"mid":"0","type":"audio","connected":true},{"mid":"1","type":"video"}]},)"
       R"({"userId":4,"nickname":"ignored"}]}})",
       "publishers {3000000002 nick=bob attr=a display=B audio/0/1 video/1/0} "
       "{4 nick= attr= display=}"},
      {R"({"type":"QRTC_SERVER_BROADCAST_EVENT","compressed":false,"data":{"event":"publishers","publishers":[]}})",
       "publishers"},
      {R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"published","publisher":18446744073709551615,"display":"D","mid":"1","type":"video"}})",
       "published {18446744073709551615 nick= attr= display=D video/1/0}"},
      {R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"leaved","publisher":3000000002}})",
       "leaved 3000000002"},
      {R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"joined","publisher":9,"display":"J","streams":[)"
       R"({"mid":"0","type":"audio"},{"mid":"5","type":"screen"},{"mid":"1","type":"video"}]}})",
       "joined {9 nick= attr= display=J audio/0/0 video/1/0}"},
      {R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"talking","list":[)"
       R"({"id":3000000002,"level":-40,"order":1},{"id":4,"level":3.9,"order":true}]}})",
       "talking 3000000002:-40:1 4:3:1"},
      {R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"talking","list":[]}})", "talking"},
      {R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"other"}})", ""},
  });
}

// The spelling is the other way round here: client events use nickname, and nickName is ignored. A
// "screen" stream is kept and reported with type 1, video, unlike in the server's joined event. A
// user message may also arrive as an event, but the P2P event type accepts nothing else, so joined
// gives no callback there.
TEST_F(DataChannelHandlerEvents, EventsOfOtherClients) {
  expectEvents({
      {R"({"type":"QRTC_CLIENT_BROADCAST_EVENT","data":{"event":"joined","userId":3000000002,"nickname":"bob","roomId":1}})",
       "user event 0 user=3000000002 nick=bob"},
      {R"({"type":"QRTC_CLIENT_BROADCAST_EVENT","data":{"event":"leaved","userId":2,"nickName":"ignored"}})",
       "user event 1 user=2 nick="},
      {R"({"type":"QRTC_CLIENT_BROADCAST_EVENT","data":{"event":"published","userId":2,"nickname":"b","streams":[)"
       R"({"mid":"0","type":"audio","sending":true},{"mid":"1","type":"screen","sending":false}]}})",
       "user event 2 user=2 nick=b 0/0/1/ 1/1/0/"},
      {R"({"type":"QRTC_CLIENT_BROADCAST_EVENT","data":{"event":"published","userId":2}})",
       "user event 2 user=2 nick="},
      {R"({"type":"QRTC_CLIENT_BROADCAST_EVENT","data":{"event":"unpublished","userId":2}})",
       "user event 3 user=2 nick="},
      {R"({"type":"QRTC_CLIENT_BROADCAST_EVENT","data":{"event":"userstreamstate","userId":2,"nickname":"b",)"
       R"("attribute":"x","broadcastInfo":"y","streams":[{"mid":"1","type":"video","sending":true}]}})",
       "user state user=2 nick=b attr=x info=y 1/1/1/"},
      {R"({"type":"QRTC_CLIENT_BROADCAST_EVENT","from":2,"data":{"event":"usermessage","message":"hi"}})",
       "message from=2 to=0 text=hi broadcast=1 reliable=1"},
      {R"({"type":"QRTC_CLIENT_BROADCAST_EVENT","data":{"event":"other","userId":2}})", ""},
      {R"({"type":"QRTC_CLIENT_P2P_EVENT","from":2,"to":3000000000,"data":{"event":"usermessage","message":"p"}})",
       "message from=2 to=3000000000 text=p broadcast=0 reliable=1"},
      {R"({"type":"QRTC_CLIENT_P2P_EVENT","data":{"event":"joined","userId":2}})", ""},
  });
}

// Broadcast and reliable are not members of the text; they follow from the outer type alone. Data
// must still name the event "usermessage", and an unknown or missing type is dropped without a
// callback.
TEST_F(DataChannelHandlerEvents, UserMessagesTakeTheirFlagsFromTheEnvelope) {
  expectEvents({
      {R"({"type":"QRTC_CLIENT_MESSAGE","from":3000000002,"data":{"event":"usermessage","message":"m"}})",
       "message from=3000000002 to=0 text=m broadcast=1 reliable=1"},
      {R"({"type":"QRTC_CLIENT_UNRELIABLE_MESSAGE","from":2,"data":{"event":"usermessage","message":"u"}})",
       "message from=2 to=0 text=u broadcast=1 reliable=0"},
      {R"({"type":"QRTC_CLIENT_P2P_MESSAGE","from":2,"to":7,"data":{"event":"usermessage","message":"p"}})",
       "message from=2 to=7 text=p broadcast=0 reliable=1"},
      {R"({"type":"QRTC_CLIENT_MESSAGE","from":2,"data":{"event":"chat","message":"m"}})", ""},
      {R"({"type":"QRTC_UNKNOWN","data":{"event":"usermessage"}})", ""},
      {R"({"data":{"event":"usermessage"}})", ""},
  });
}

TEST_F(DataChannelHandlerEvents, EmptySlotsAreSkipped) {
  platform::test::CoreLogCapture log(kCoreLogWarning);
  // A handler with no callbacks set at all, in contrast to the fixture's own, whose slots are
  // bound to the recorder.
  RtcDataChannelHandler bare(platform::DispatchQueue::main());
  for (const char* text : {
           R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"qrtcup"}})",
           R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"publishers"}})",
           R"({"type":"QRTC_CLIENT_BROADCAST_EVENT","data":{"event":"joined"}})",
           R"({"type":"QRTC_CLIENT_MESSAGE","data":{"event":"usermessage"}})",
       }) {
    bare.ProcessMessage(text);
  }
  // Each was read and found no one to tell.
  EXPECT_EQ(0u, log.count("datachannel message refused"));
}

// ---- Reading rules and refused texts ----

class DataChannelHandlerBadInput : public EngineFixture {};

// A number where text is expected reads as empty, so a type of 7 matches no known type and the
// text is passed over instead of refused. Fractions are cut towards zero, -2.9 to -2. The id
// 9223372036854775813 is 2^63 + 5, beyond a signed 64-bit integer, and must come through
// unchanged.
TEST_F(DataChannelHandlerBadInput, LenientReadsDeliverTheEvent) {
  expectEvents({
      // Missing keys read as empty, 0 and false.
      {R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"slowlink"}})",
       "slowlink handle=0 uplink=0 mid= type= nacks=0"},
      // Booleans where strings stand read as their names; other values as empty.
      {R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"qrtcup","handleId":null,"clientUdpIp":true}})",
       "qrtcup handle=0 ip=true"},
      {R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"feedInfo","mid":7,"type":[1],"feedMid":{},"feedId":false}})",
       "feedinfo handle=0 mid= type= feed=0 feedMid="},
      // Truth values: non-empty strings and lists, non-zero numbers.
      {R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"slowlink","uplink":"no"}})",
       "slowlink handle=0 uplink=1 mid= type= nacks=0"},
      {R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"slowlink","uplink":[]}})",
       "slowlink handle=0 uplink=0 mid= type= nacks=0"},
      {R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"slowlink","uplink":0.5,"nacks":-2.9}})",
       "slowlink handle=0 uplink=1 mid= type= nacks=-2"},
      // Integers keep all 64 bits; reals up to 2^53 are exact and truncated.
      {R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"leaved","publisher":9223372036854775813}})",
       "leaved 9223372036854775813"},
      {R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"leaved","publisher":9007199254740992.0}})",
       "leaved 9007199254740992"},
      {R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"leaved","publisher":12.7}})",
       "leaved 12"},
      // Lists that are not lists, and elements or "data" that are not objects.
      {R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"talking","list":{"id":1}}})",
       "talking"},
      {R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"talking","list":[5,"x",null]}})",
       "talking 0:0:0 0:0:0 0:0:0"},
      {R"({"type":"QRTC_SERVER_P2P_EVENT","data":"qrtcup"})", ""},
      {R"({"type":7})", ""},
  });
}

TEST_F(DataChannelHandlerBadInput, UnreadableTextsAreRefusedWithOneLogLine) {
  // Three thousand opening brackets with no closing one: the parser has to give up on this text
  // with an ordinary refusal, however deep it goes.
  std::string deep(3000, '[');
  std::string huge = R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"talking","list":[)";
  // The <= makes one element more than kMaxListElements. The elements are empty objects, which are
  // readable by themselves, so the length of the list is the reason for the refusal.
  for (size_t i = 0; i <= DataChannelReader::kMaxListElements; ++i) huge += i ? ",{}" : "{}";
  huge += "]}}";
  // Several numbers sit just outside a limit: 2147483648 is 2^31, -2147483649 is one below the
  // smallest 32-bit integer, 18446744073709551616 is 2^64, and 9007199254740994.0 is past 2^53,
  // the largest real accepted. In the publishers case only the second user id is bad, yet the
  // first publisher is not reported either: one unreadable element refuses the whole text.
  const std::vector<std::string> cases = {
      "",
      "not json",
      R"({"type":"QRTC_CLIENT_MESSAGE")",
      "[1,2]",
      "\"QRTC_CLIENT_MESSAGE\"",
      "null",
      deep,
      huge,
      // Numbers that cannot be read without guessing, at any depth.
      R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"qrtcup","handleId":"5"}})",
      R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"qrtcup","handleId":-1}})",
      R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"slowlink","nacks":2147483648}})",
      R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"slowlink","nacks":[]}})",
      R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"feedInfo","feedId":1e300}})",
      R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"leaved","publisher":9007199254740994.0}})",
      R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"leaved","publisher":18446744073709551616}})",
      R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"publishers","publishers":[{"userId":1},{"userId":{}}]}})",
      R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"talking","list":[{"id":1,"order":-2147483649}]}})",
      R"({"type":"QRTC_CLIENT_BROADCAST_EVENT","data":{"event":"joined","userId":"2"}})",
      R"({"type":"QRTC_CLIENT_MESSAGE","from":-3,"data":{"event":"usermessage"}})",
      R"({"type":"QRTC_CLIENT_P2P_MESSAGE","to":true,"from":[1],"data":{"event":"usermessage"}})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 120));
    // Created anew for each text, so the counts below cover this text alone.
    platform::test::CoreLogCapture log(kCoreLogWarning);
    events.clear();
    handler.ProcessMessage(text);
    EXPECT_TRUE(events.events().empty());
    // Checking the total as well as the matching lines ensures that a refusal writes nothing else
    // at warning level or above.
    EXPECT_EQ(1u, log.lines().size()) << log.all();
    EXPECT_EQ(1u, log.count("datachannel message refused"));
  }
}

}  // namespace
