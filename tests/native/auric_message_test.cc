/*
 * Exercises the AuricMessage bridge from both sides: calls made on it come out as JSON text at a
 * recording delegate, and JSON text fed to it comes back as delegate calls, each kept as one
 * printable line. Requests and completions are matched by transaction, which the fixture copies
 * from the last sent text to forge an answer. Nothing here waits, so the tests rely on each result
 * being there when the call returns. Sent text is compared by fragments, received events by whole
 * lines.
 */
#include "native/auric_message.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "tests/native/datachannel_test_util.h"
#include "tests/support/main_queue_pump.h"

namespace {

using dctest::transactionOf;

// Booleans go through here as well and print as 0 or 1.
std::string n(int64_t value) { return std::to_string(value); }
// Keeps an absent string apart from an empty one: "nick=(null)" means that no value came, "nick="
// that it was empty.
std::string s(const std::optional<std::string>& value) { return value ? *value : "(null)"; }

// An absent stream list prints "streams=(null)", while an empty one prints nothing after the
// display name, as in "{2 nick= attr= display=D}". Each stream adds type/mid/streaming, for
// example "audio/0/1".
std::string publisher(const NSPublisherInfo& p) {
  std::string out = "{" + n(p.userId) + " nick=" + s(p.nickName) + " attr=" + s(p.attribute) +
                    " display=" + s(p.display);
  if (!p.streams) return out + " streams=(null)}";
  for (const NSPublisherStream& stream : *p.streams) {
    out += " " + s(stream.type) + "/" + s(stream.mid) + "/" + n(stream.streaming);
  }
  return out + "}";
}

// Each entry is type/mid/sending/method. An audio stream with mid "0" that is sending and has no
// method text gives " 0/0/1/", the last slash being followed by the empty method.
std::string streamsInfo(const std::optional<std::vector<NSConfiguredPublishStreamInfo>>& list) {
  if (!list) return " streams=(null)";
  std::string out;
  for (const NSConfiguredPublishStreamInfo& stream : *list) {
    out += " " + n(stream.streamType) + "/" + s(stream.mid) + "/" + n(stream.sending) + "/" +
           s(stream.method);
  }
  return out;
}

// The session's side: records each delegate call as a line and each sent text.
class RecordingDelegate : public AuricMessageDelegate {
 public:
  // The numbers are turned back into enums so that tests can compare them by name. The message is
  // stored before the hook runs, so a hook would already find it in `sent`.
  void onSendMessage(int64_t direction, int64_t type, const std::string& message) override {
    sent.push_back(
        {static_cast<DataChannelDirection>(direction), static_cast<MessageType>(type), message});
    if (onSend) onSend(message);
  }
  // The whole list becomes one line, and even an empty list would leave the word "publishers". A
  // test that expects no line therefore proves that the call wasn't made.
  void onRemotePublisherList(const std::vector<NSPublisherInfo>& publishers) override {
    std::string line = "publishers";
    for (const NSPublisherInfo& p : publishers) line += " " + publisher(p);
    add(line);
  }
  void onRemotePublishingStream(const NSPublisherInfo& p) override {
    add("publishing " + publisher(p));
  }
  void onRemotePublishStreamAuto(int64_t handleId, const std::string& mid, const std::string& type,
                                 const std::string& feedMid, int64_t feedId) override {
    add("auto handle=" + n(handleId) + " mid=" + mid + " type=" + type + " feedMid=" + feedMid +
        " feed=" + n(feedId));
  }
  void onReceiveUserEvent(const NSUserEvent& e) override {
    add("user event " + n(e.type) + " user=" + n(e.userId) + " nick=" + s(e.nickName) +
        streamsInfo(e.streamsInfo));
  }
  void onRemoteUserLeaved(int64_t userId) override { add("leaved " + n(userId)); }
  void onRemoteUserJoined(const NSPublisherInfo& p) override { add("joined " + publisher(p)); }
  void onReceiveUserBroadcastState(const NSUserState& st) override {
    add("user state user=" + n(st.userId) + " nick=" + s(st.nickName) + " attr=" + s(st.attribute) +
        " info=" + s(st.broadcastInfo) + streamsInfo(st.streamsInfo));
  }
  void onAudioVolumeIndication(const std::vector<NSAudioLevel>& levels) override {
    std::string line = "levels";
    for (const NSAudioLevel& l : levels) {
      line += " " + n(l.userId) + ":" + n(l.volumeLevel) + ":" + n(l.order);
    }
    add(line);
  }
  void onReceiveUserCustomMessage(int64_t fromUserId, int64_t toUserId, const std::string& message,
                                  bool broadcast) override {
    add("message from=" + n(fromUserId) + " to=" + n(toUserId) + " text=" + message +
        " broadcast=" + n(broadcast));
  }
  void onQRtcUp(int64_t handleId, const std::string& clientIp) override {
    add("qrtcup handle=" + n(handleId) + " ip=" + clientIp);
  }
  void onSlowLink(int64_t handleId, bool uplink, const std::string& mid, const std::string& type,
                  int32_t nacks) override {
    add("slowlink handle=" + n(handleId) + " uplink=" + n(uplink) + " mid=" + mid +
        " type=" + type + " nacks=" + n(nacks));
  }

  // The line is stored before the hook runs, since a hook may destroy or release the bridge; the
  // call that triggered it is counted all the same.
  void add(std::string line) {
    calls.push_back(std::move(line));
    if (onCall) onCall();
  }

  // Both lists grow until a test clears them, so tests that loop over cases clear the one they
  // check at the start of each round.
  std::vector<dctest::SentText> sent;
  std::vector<std::string> calls;
  std::function<void(const std::string&)> onSend;
  std::function<void()> onCall;
};

// Gives each test a bridge that is set up with the recorder and with room data.
class AuricMessageTest : public ::testing::Test {
 protected:
  AuricMessageTest() {
    bridge->setup(delegate);
    NSRoomBaseData base;
    // Too large for a signed 32-bit integer, whose maximum is 2147483647, so an id narrowed on the
    // way would show up in the sent text.
    base.userId = 3000000000;
    base.roomId = 42;
    // The two handles differ so that a response can be told to belong to the publishing or the
    // subscribing side.
    base.publisherHandleId = 5;
    base.subscriberHandleld = 6;
    bridge->setRoomBaseData(base);
  }

  // Forges the answer to the most recent request, so it must be called before another message is
  // sent, and at least one must have been sent. `body` is a run of JSON members without braces:
  // with transaction "abc" and body "response":"unsubscribe", the data becomes
  // {"transaction":"abc","response":"unsubscribe"}.
  void answerLast(const std::string& body) {
    bridge->processMessage(R"({"type":"QRTC_CLIENT_SIGNAL","data":{"transaction":")" +
                           transactionOf(delegate->sent.back().text) + "\"," + body + "}}");
  }

  // Declared first, so the pump exists before the bridge is handed the main queue and outlives
  // both the bridge and the delegate.
  platform::MainQueuePump pump;
  std::shared_ptr<AuricMessage> bridge = AuricMessage::init(platform::DispatchQueue::main());
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

// Receiver 0 addresses the whole room, and only there does the reliable flag choose the message
// type. With a receiver such as 9 the message is peer to peer either way.
TEST_F(AuricMessageTest, UserMessageRouteFollowsReceiverAndReliability) {
  struct Case {
    int64_t to;
    bool reliable;
    MessageType type;
    const char* envelope;
  };
  const std::vector<Case> cases = {
      {0, false, ClientUnreliableMessage, "\"type\":\"QRTC_CLIENT_UNRELIABLE_MESSAGE\""},
      {0, true, ClientMessage, "\"type\":\"QRTC_CLIENT_MESSAGE\""},
      {9, false, ClientP2PMessage, "\"to\":9,\"type\":\"QRTC_CLIENT_P2P_MESSAGE\""},
      {9, true, ClientP2PMessage, "\"to\":9,\"type\":\"QRTC_CLIENT_P2P_MESSAGE\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(n(c.to) + (c.reliable ? " reliable" : " unreliable"));
    delegate->sent.clear();
    bridge->sendUserCustomMessage(std::string("hi"), 77, c.to, c.reliable);
    ASSERT_EQ(1u, delegate->sent.size());
    EXPECT_EQ(c.type, delegate->sent[0].type);
    EXPECT_EQ(PublisherPeer, delegate->sent[0].direction);
    // The fragments for receiver 9 span two members, so this also pins "to" directly before "type"
    // in the output.
    EXPECT_NE(std::string::npos, delegate->sent[0].text.find(c.envelope)) << delegate->sent[0].text;
    // The sender comes from the room data set by the fixture. The comma ends the number, so a
    // longer id that starts with the same digits wouldn't match.
    EXPECT_NE(std::string::npos, delegate->sent[0].text.find("\"from\":3000000000,"));
  }
  // A missing message is sent as an empty string, neither as null nor left out.
  bridge->sendUserCustomMessage(std::nullopt, 1, 0, true);
  EXPECT_NE(std::string::npos, delegate->sent.back().text.find("\"message\":\"\""));
}

// An empty list ends the request at once: no text goes out and the completion isn't called, not
// even to report a failure. Code that waits for the completion must not pass an empty list.
TEST_F(AuricMessageTest, RequestWithAnEmptyListSendsNothing) {
  int completions = 0;
  auto completion = [&](const NSSignalResponse&) { ++completions; };
  bridge->configurePublishStream({}, completion);
  bridge->configurePublishState({}, completion);
  bridge->configureSubscribedStream({}, completion);
  bridge->subscribeStream({}, completion);
  bridge->switchStream({}, completion);
  bridge->unsubscribe({}, completion);
  EXPECT_TRUE(delegate->sent.empty());
  EXPECT_EQ(0, completions);
}

// Each request is answered before the next is made, because answerLast looks only at the last sent
// text. The first answer carries no stream list and the second does, which covers both forms of
// the response.
TEST_F(AuricMessageTest, CompletionReceivesTheResponse) {
  std::vector<NSSignalResponse> responses;
  auto completion = [&](const NSSignalResponse& r) { responses.push_back(r); };
  // The record says whether the stream is sending, the wire says whether it is paused, so false
  // goes out as "pause":true. Type 1 becomes "video" and the unset method an empty string.
  bridge->configurePublishState({NSConfiguredPublishStreamInfo(1, std::string("1"), false, {})},
                                completion);
  ASSERT_EQ(1u, delegate->sent.size());
  EXPECT_NE(std::string::npos,
            delegate->sent[0].text.find(R"("method":"","mid":"1","pause":true,"type":"video")"));
  answerLast(R"("response":"pause_resume","handleId":5)");
  bridge->configureSubscribedStream({{1, 9, std::string("3"), true}}, completion);
  answerLast(
      R"("response":"configure","handleId":6,"streams":[{"mid":"3","type":"video","success":1}])");

  ASSERT_EQ(2u, responses.size());
  EXPECT_EQ(5, responses[0].handleId);
  // No "streams" member in the answer means no list at all, which differs from an empty one.
  EXPECT_FALSE(responses[0].streams.has_value());
  EXPECT_EQ(6, responses[1].handleId);
  ASSERT_TRUE(responses[1].streams.has_value());
  ASSERT_EQ(1u, responses[1].streams->size());
  const NSSignalStreamResponse& stream = responses[1].streams->front();
  EXPECT_EQ("3", s(stream.mid));
  // The answer has no "action", and it arrives as an empty string; an unset value would print
  // "(null)" here.
  EXPECT_EQ("", s(stream.action));
  EXPECT_EQ("video", s(stream.type));
  // The number 1 in the answer is read as true.
  EXPECT_TRUE(stream.success);
}

// A null completion is allowed: the request still goes out, to the subscriber peer, and the late
// answer must find nothing to call. The last step has no check of its own; it passes by returning.
TEST_F(AuricMessageTest, RequestWithoutCompletionIsSentAndItsResponseDropped) {
  bridge->unsubscribe({{0, 9, std::string("2"), false}}, nullptr);
  ASSERT_EQ(1u, delegate->sent.size());
  EXPECT_EQ(SubscriberPeer, delegate->sent[0].direction);
  EXPECT_EQ(ClientSignal, delegate->sent[0].type);
  answerLast(R"("response":"unsubscribe")");
}

TEST_F(AuricMessageTest, FeedWithoutStreamsIsSentWithANullList) {
  // The last value is 2^32 + 2. Its low 32 bits are 2, which is the "mindex" expected below, and
  // stream type 0 becomes "audio".
  NSRtcStreamInfo withStreams(3000000002, std::vector<NSRtcStream>{NSRtcStream(
                                              0, std::string("2"), std::string("0"), 4294967298)});
  NSRtcStreamInfo withoutStreams(8, std::nullopt);
  bridge->subscribeStream({withStreams, withoutStreams}, nullptr);
  ASSERT_EQ(1u, delegate->sent.size());
  const std::string& text = delegate->sent[0].text;
  // The 64-bit mid index is narrowed to the engine's 32 bits.
  EXPECT_NE(std::string::npos,
            text.find(R"({"id":3000000002,"streams":[{"action":"switch","feed_id":3000000002,)"
                      R"("feed_mid":"0","mid":"2","mindex":2,"type":"audio"}]})"))
      << text;
  // The feed without streams stays in the request with an explicit null, so it isn't dropped, and
  // the list isn't turned into an empty one.
  EXPECT_NE(std::string::npos, text.find(R"({"id":8,"streams":null})")) << text;
  EXPECT_NE(std::string::npos, text.find(R"("id":3000000000,"type")")) << text;
}

// The records hold ids as signed 64-bit numbers, while the JSON shows them unsigned. Going out, -2
// becomes 2^64 - 2 = 18446744073709551614 and -3 becomes 18446744073709551613; coming in,
// 18446744073709551615 turns back into -1.
TEST_F(AuricMessageTest, SignedModelIdsKeepTheirBits) {
  NSRoomBaseData base;
  base.userId = -1;
  base.roomId = -2;
  bridge->setRoomBaseData(base);
  NSUserEvent event;
  // Event type 0 is written as "joined"; the same pair is checked for incoming text in the table
  // of the next test.
  event.type = 0;
  event.userId = -3;
  bridge->broadcastEvent(event);
  ASSERT_EQ(1u, delegate->sent.size());
  EXPECT_NE(
      std::string::npos,
      delegate->sent[0].text.find(R"("event":"joined","nickname":"","roomId":18446744073709551614,)"
                                  R"("userId":18446744073709551613)"))
      << delegate->sent[0].text;
  bridge->processMessage(std::string(
      R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"leaved","publisher":18446744073709551615}})"));
  EXPECT_EQ(std::vector<std::string>{"leaved -1"}, delegate->calls);
}

// Feeds one message per case and expects exactly one delegate line or none. Silence is part of the
// contract: a "media" event and empty "publishers" or "talking" lists don't reach the delegate.
TEST_F(AuricMessageTest, EngineEventsReachTheDelegateAsModelRecords) {
  struct Case {
    const char* text;
    const char* call;  // "" for none
  };
  // Some differences between the rows are easy to miss. "published" from the server leaves the
  // nickname and attribute unset, while "joined" gives empty strings. A stream's "connected"
  // becomes its streaming value, 0 when absent. A user message without "to" is reported with
  // receiver 0 and as a broadcast, one with "to" as a private message.
  const std::vector<Case> cases = {
      {R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"qrtcup","handleId":5,"clientUdpIp":"10.1.2.3"}})",
       "qrtcup handle=5 ip=10.1.2.3"},
      {R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"media","handleId":5,"receiving":true}})",
       ""},
      {R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"slowlink","handleId":5,"uplink":true,"mid":"1","type":"video","nacks":12}})",
       "slowlink handle=5 uplink=1 mid=1 type=video nacks=12"},
      {R"({"type":"QRTC_SERVER_P2P_EVENT","data":{"event":"feedInfo","handleId":6,"mid":"4","type":"audio","feedMid":"0","feedId":3000000002}})",
       "auto handle=6 mid=4 type=audio feedMid=0 feed=3000000002"},
      {R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"publishers","publishers":[{"userId":2,"nickName":"b","attribute":"a","display":"D","streams":[{"mid":"0","type":"audio","connected":true}]}]}})",
       "publishers {2 nick=b attr=a display=D audio/0/1}"},
      {R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"publishers","publishers":[]}})",
       ""},
      {R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"published","publisher":2,"display":"D","mid":"1","type":"video"}})",
       "publishing {2 nick=(null) attr=(null) display=D video/1/0}"},
      {R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"joined","publisher":2,"display":"D"}})",
       "joined {2 nick= attr= display=D}"},
      {R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"talking","list":[{"id":2,"level":7,"order":1}]}})",
       "levels 2:7:1"},
      {R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"talking","list":[]}})", ""},
      {R"({"type":"QRTC_CLIENT_BROADCAST_EVENT","data":{"event":"published","userId":2,"nickname":"b","streams":[{"mid":"0","type":"audio","sending":true}]}})",
       "user event 2 user=2 nick=b 0/0/1/"},
      {R"({"type":"QRTC_CLIENT_BROADCAST_EVENT","data":{"event":"joined","userId":2,"nickname":"b"}})",
       "user event 0 user=2 nick=b streams=(null)"},
      {R"({"type":"QRTC_CLIENT_BROADCAST_EVENT","data":{"event":"userstreamstate","userId":2,"nickname":"b","attribute":"x","broadcastInfo":"y"}})",
       "user state user=2 nick=b attr=x info=y streams=(null)"},
      {R"({"type":"QRTC_CLIENT_UNRELIABLE_MESSAGE","from":2,"data":{"event":"usermessage","message":"m"}})",
       "message from=2 to=0 text=m broadcast=1"},
      {R"({"type":"QRTC_CLIENT_P2P_MESSAGE","from":2,"to":3000000000,"data":{"event":"usermessage","message":"m"}})",
       "message from=2 to=3000000000 text=m broadcast=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    delegate->calls.clear();
    bridge->processMessage(std::string(c.text));
    std::vector<std::string> expected;
    // For an empty string the expected list stays empty, so the comparison below fails on an
    // unwanted call too.
    if (*c.call != '\0') expected.push_back(c.call);
    EXPECT_EQ(expected, delegate->calls);
  }
}

// Covers missing input and a missing receiver. Once the fixture drops its delegate there is no
// recorder left to inspect, so the last two calls pass simply by returning.
TEST_F(AuricMessageTest, AbsentTextAndAbsentDelegateDoNothing) {
  bridge->processMessage(std::nullopt);
  EXPECT_TRUE(delegate->calls.empty());
  delegate.reset();
  bridge->processMessage(std::string(
      R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"leaved","publisher":2}})"));
  bridge->broadcastEvent(NSUserEvent());
}

// After destroy a waiting completion is dropped, not called with an error, and later calls in
// either direction have no effect.
TEST_F(AuricMessageTest, DestroyDropsPendingCompletionsAndStopsEveryOperation) {
  int completions = 0;
  bridge->configurePublishStream({NSConfiguredPublishStreamInfo(0, std::string("0"), true, {})},
                                 [&](const NSSignalResponse&) { ++completions; });
  // Taken before destroy so that the late answer below names the request that was really pending;
  // an unknown transaction would prove nothing.
  std::string transaction = transactionOf(delegate->sent.back().text);
  EXPECT_EQ(0, bridge->destroy());
  EXPECT_EQ(nullptr, bridge->wrapper());
  bridge->processMessage(R"({"type":"QRTC_CLIENT_SIGNAL","data":{"transaction":")" + transaction +
                         "\"}}");
  bridge->broadcastEvent(NSUserEvent());
  bridge->sendUserCustomMessage(std::string("x"), 1, 0, true);
  EXPECT_EQ(0, completions);
  // The one message is the request sent before destroy; the broadcast and the user message added
  // none.
  EXPECT_EQ(1u, delegate->sent.size());
}

// A delegate may end the bridge while processMessage is still on the stack, either by calling
// destroy or by dropping the last stored reference. Both must let the running call finish.
TEST_F(AuricMessageTest, DelegateMayDestroyOrReleaseTheBridgeFromInsideACallback) {
  const std::string leaved =
      R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"leaved","publisher":2}})";
  delegate->onCall = [this] { bridge->destroy(); };
  bridge->processMessage(leaved);
  // The first message made the delegate destroy the bridge, so this one must not be delivered and
  // the count stays at 1.
  bridge->processMessage(leaved);
  EXPECT_EQ(1u, delegate->calls.size());

  // The delegate is used again with its earlier line still recorded, so the next delivery brings
  // the count to 2.
  bridge = AuricMessage::init(platform::DispatchQueue::main());
  bridge->setup(delegate);
  std::weak_ptr<AuricMessage> weak = bridge;
  delegate->onCall = [this] { bridge.reset(); };
  // The temporary from lock() keeps the bridge alive until this statement ends, even though the
  // callback resets the fixture's pointer. After that no owner is left, which the expired check
  // confirms.
  weak.lock()->processMessage(leaved);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(2u, delegate->calls.size());
}

}  // namespace
