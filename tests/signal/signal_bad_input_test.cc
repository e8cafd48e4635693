// Whatever the server sends, the channel logs and drops what it cannot use and keeps working.
#include <gtest/gtest.h>

#include "tests/signal/signal_channel_fixture.h"

namespace signal_test {
namespace {

// Tests start from a logged-in session with both handles known and user 42 publishing. Sent frames
// and delegate calls are wiped last, so whatever a test finds recorded was caused by its own
// input.
class BadInputTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    open();
    loginPublisher(publishers({42}));
    loginSubscriber(Json::Value(Json::arrayValue));
    socket->clearSent();
    delegate->clear();
  }

  // The channel still answers a plain, valid message afterwards.
  void expectStillWorking() {
    // The comparison is with a list of exactly one event, so earlier calls have to go first.
    // Checks on what the bad input itself caused must therefore come before this helper is called.
    delegate->clear();
    deliver(R"({"janus":"timeout"})");
    EXPECT_EQ(delegate->eventTypes(), std::vector<int64_t>{RtcRoomEventTypeSessionTimeout});
  }
};

// The unclosed timeout text is the telling one: a parser that accepted cut-off objects would raise
// a session-timeout event, and the check for no calls would fail.
TEST_F(BadInputTest, TextThatIsNotAJsonObject) {
  for (const char* text : {"", "not json", "{", "[]", "[1,2]", "42", "\"janus\"", "null", "true",
                           "{\"janus\":\"timeout\"", "{\"a\":1}}", "\xff\xfe{}"}) {
    SCOPED_TRACE(text);
    deliver(std::string(text));
  }
  EXPECT_TRUE(delegate->calls.empty());
  expectStillWorking();
}

TEST_F(BadInputTest, WrongShapesAndTypesAtEveryDepth) {
  // All messages go through the same channel with no reset between them, so anything one leaves
  // behind meets the next. They start with a wrong "janus" value and go down into data, streams,
  // users and jsep. Some numbers do not fit either: -9223372036854775809 is one below the smallest
  // signed 64-bit value, and 18446744073709551615 is the largest unsigned one.
  const char* messages[] = {
      R"({"janus":42})",
      R"({"janus":null})",
      R"({"janus":["setuped"]})",
      R"({"janus":"no such kind"})",
      R"({"janus":"qrtc_joined","data":{}})",
      R"({"janus":"setuped","data":"x"})",
      R"({"janus":"setuped","data":{"ptype":1}})",
      R"({"janus":"setuped","data":{"ptype":"publisher","session_id":"1","handle_id":[],"room":{}}})",
      R"({"janus":"setuped","data":{"ptype":"subscriber","handle_id":1.5,"streams":{"a":1}},"jsep":"x"})",
      R"({"janus":"setuped","data":{"ptype":"subscriber","handle_id":5001,"streams":[1,"a",null,
          {"feed_id":"42","feed_mid":7,"mid":[],"type":{}}]},"jsep":{"type":"offer","sdp":7}})",
      R"({"janus":"setuped","data":{"ptype":"publisher","session_id":1001,"handle_id":2001,
          "room":3001,"publishers":{"id":1}}})",
      R"({"janus":"sessionevent","data":{"videoroom":"publisherevent","publishers":[1,[],"x",
          {"id":"x"},{"id":50,"streams":"x"},{"id":51,"streams":[1,{"mid":2,"type":3}]}]}})",
      R"({"janus":"sessionevent","data":{"videoroom":"publisherevent","unpublished":5,"leaving":[]}})",
      R"({"janus":"sessionevent","data":{"videoroom":"publisherevent","leaving":{"id":"42"}}})",
      R"({"janus":"sessionevent","data":{"videoroom":"streamevent","id":42,"added":{"mid":"x"},
          "removed":[null,{"mid":null,"type":"video"}],"updated":7}})",
      R"({"janus":"sessionevent","data":{"videoroom":7}})",
      R"({"janus":"sessionevent","userevent":{"users":"x","joined":"12","leaving":{}},
          "userkickout":{"id":"x"},"forwardconfigure":{"self":"yes","audio":1,"video":"true"},
          "bypass_event":{"bypassStatus":7,"level":[]},"recvdata":{"from":"x","data":7}})",
      R"({"janus":"sessionevent","userevent":[],"userkickout":[],"forwardconfigure":3,
          "bypass_event":"x","recvdata":"x"})",
      R"({"janus":"event"})",
      R"({"janus":"event","plugindata":"x","jsep":{"type":"offer"}})",
      R"({"janus":"event","plugindata":{"data":{"subscribed":"ok","streams":"x"}},"jsep":{"type":"offer","sdp":[]}})",
      R"({"janus":"event","plugindata":{"data":{"unsubscribed":"ok"}},"jsep":{"type":7}})",
      R"({"janus":"event","plugindata":{"data":{"configured":1}},"jsep":{"type":"answer"}})",
      R"({"janus":"event","transaction":["x"],"plugindata":{"data":{"videoroom":"event"}}})",
      R"({"janus":"success","transaction":{}})",
      R"({"janus":"ack","transaction":12345})",
      R"({"janus":"error","error":{"code":"x","reason":7}})",
      R"({"janus":"error","error":{"code":1e300}})",
      R"({"janus":"error","error":{"code":-9223372036854775809}})",
      R"({"janus":"media","type":7,"receiving":"yes"})",
      R"({"janus":"webrtcup","sender":"2001","clientUdpIp":7,"clientTcpIp":[]})",
      R"({"janus":"webrtcup","sender":18446744073709551615})",
      R"({"janus":"hangup","reason":{"x":1}})",
  };
  // Silence is not demanded here, since some messages have usable parts, such as publisher 50
  // whose streams are a string. The checks look at error codes and the session instead.
  for (const char* text : messages) {
    SCOPED_TRACE(text);
    deliver(std::string(text));
  }
  // Nothing that reached the delegate came from an ill-typed field.
  for (const auto& c : delegate->callsNamed("signalError")) EXPECT_NE(c.args.asInt64(), 0);
  // A "setuped" whose session_id is the string "1" must not replace the session. The entry that
  // carries a proper number repeats 1001, so the expected value is the same whether or not it is
  // taken.
  EXPECT_EQ(channel->getSessionID(), kSession);
  expectStillWorking();
}

TEST_F(BadInputTest, VeryLongAndDeeplyNestedMessages) {
  // The ssrc has 200000 digits, far more than a 64-bit number holds, and the last line runs for 1
  // MiB with no line break, which strains both number conversion and line splitting.
  std::string longSdp = "v=0\r\na=mid:0\r\na=ssrc:" + std::string(200000, '7') +
                        " cname:janusaudio\r\n" + std::string(1 << 20, 'x');
  Json::Value offer;
  offer["janus"] = "event";
  offer["plugindata"]["data"]["subscribed"] = "ok";
  offer["jsep"]["type"] = "offer";
  offer["jsep"]["sdp"] = longSdp;
  deliver(offer);
  // The offer is well formed, so size alone must not keep it from the delegate.
  EXPECT_EQ(delegate->count("subscriberJsep"), 1u);

  // These brackets are never closed, so the text is cut off as well as deep. The 500 nested
  // objects after it are closed properly and make valid JSON, but hold no "videoroom" to act on.
  std::string deep(20000, '[');
  deliver(R"({"janus":"event","x":)" + deep);
  std::string nested = R"({"janus":"sessionevent","data":)";
  for (int i = 0; i < 500; ++i) nested += R"({"a":)";
  nested += "1";
  for (int i = 0; i < 500; ++i) nested += "}";
  deliver(nested + "}");
  deliver(R"({"janus":"hangup","reason":")" + std::string(4 << 20, 'r') + "\"}");
  // Exactly one event: the 4 MiB reason still counts as a hangup, while the offer and the two
  // nested messages raise none.
  EXPECT_EQ(delegate->eventTypes(), std::vector<int64_t>{RtcRoomEventTypeHangUp});
  expectStillWorking();
}

TEST_F(BadInputTest, RepliesForUnknownTransactionsCallNothing) {
  // The id has 12 characters, as the channel's own ids do, so its length does not give it away and
  // it has to be looked up. The error further down has no "error" object, hence no code to report.
  deliver(R"({"janus":"success","transaction":"nosuchtransa"})");
  deliver(R"({"janus":"ack","transaction":"nosuchtransa"})");
  deliver(
      R"({"janus":"event","transaction":"nosuchtransa","plugindata":{"data":{"videoroom":"x","started":"ok"}}})");
  deliver(R"({"janus":"error","transaction":"nosuchtransa"})");
  EXPECT_TRUE(delegate->calls.empty());
  EXPECT_TRUE(socket->sent().empty());
  expectStillWorking();
}

}  // namespace
}  // namespace signal_test
