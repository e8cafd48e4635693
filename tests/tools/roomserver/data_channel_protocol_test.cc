/*
 * Checks the server's reading and writing of data-channel texts without a server or a network. In
 * the fixture tests the client's RtcDataChannelHandler produces request texts that
 * readSignalRequest parses, and its ProcessMessage takes the texts built by signalResponse and
 * roomEventText, so both ends must agree on the format. The remaining tests pass handwritten JSON
 * to readSignalRequest and readClientText, mainly to pin down what is refused and which sender
 * facts are overwritten.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "native/compressed_broadcast.h"
#include "native/rtc_datachannel_handler.h"
#include "platform/foundation/json.h"
#include "tests/support/main_queue_pump.h"
#include "tools/roomserver/data_channel_side.h"

namespace roomserver::qrtc {
namespace {

// The client's own engine writes the requests and reads the responses, so the server's side
// is checked against the texts that clients really exchange.
class DataChannelSideProtocol : public ::testing::Test {
 protected:
  // The two handles differ so that a request shows which connection it was written for: 11 for
  // publishing, 22 for subscribing. The callback stands in for the channels and keeps each text in
  // sending order.
  DataChannelSideProtocol() {
    RoomBaseData base;
    base.userId = 7;
    base.roomId = 1234;
    base.publisherHandleId = 11;
    base.subscriberHandleId = 22;
    client.SetRoomBaseData(base);
    client.SetSendMessageCallback([this](DataChannelDirection, MessageType,
                                         const std::string& text) { sent.push_back(text); });
  }

  // Parses the newest text, so a client call must come before it; back() on an empty list is
  // undefined. A refused text fails the test without ending it, and the empty request returned
  // then makes the caller's own checks fail too.
  SignalRequest lastRequest() {
    std::string error;
    auto request = readSignalRequest(sent.back(), &error);
    EXPECT_TRUE(request) << error;
    return request.value_or(SignalRequest());
  }

  // Members are built in this order and destroyed in reverse, so the pump is there before the
  // client that is given the main queue and outlives it.
  platform::MainQueuePump pump;
  RtcDataChannelHandler client{platform::DispatchQueue::main()};
  std::vector<std::string> sent;
};

// Each client call is followed at once by lastRequest with no waiting, so this relies on the text
// having reached the callback by the time the call returns.
TEST_F(DataChannelSideProtocol, ReadsEveryRequestAsTheClientWritesIt) {
  client.ConfigurePublishStream(
      {{SignalStreamAudio, "0", true, ""}, {SignalStreamVideo, "1", false, ""}}, nullptr);
  auto configure = lastRequest();
  EXPECT_EQ(configure.request, "configure");
  EXPECT_EQ(configure.handleId, 11u);
  ASSERT_EQ(configure.streams.size(), 2u);
  EXPECT_TRUE(configure.streams[0].sending);
  EXPECT_FALSE(configure.streams[1].sending);
  EXPECT_EQ(configure.streams[1].type, "video");

  // The flag has the opposite sense on the two sides: the client passes false for a stream that is
  // not to be sent, and the request read by the server says pause is true.
  client.ConfigurePublishState({{SignalStreamVideo, "1", false, "camera"}}, nullptr);
  auto pause = lastRequest();
  EXPECT_EQ(pause.request, "pause_resume");
  ASSERT_EQ(pause.streams.size(), 1u);
  EXPECT_TRUE(pause.streams[0].pause);

  // The first user id is above 2147483647, so it would not survive a signed 32-bit integer
  // anywhere on the way.
  client.SubscribeStream(
      {{3000000002u, {{SignalStreamAudio, "5", "0", 2}, {SignalStreamVideo, "6", "1", 3}}},
       {9, {{SignalStreamVideo, "7", "1", 4}}}},
      nullptr);
  auto update = lastRequest();
  EXPECT_EQ(update.request, "update_streams");
  EXPECT_EQ(update.handleId, 22u);
  // The nested feeds are read into one flat list in which each stream carries its feed's id: two
  // streams of 3000000002 and one of 9 make three entries, the last with feedId 9.
  ASSERT_EQ(update.streams.size(), 3u);
  EXPECT_EQ(update.streams[0].feedId, 3000000002u);
  // The two mids are easily swapped. In the client's entry {"6", "1", 3} the publisher's mid comes
  // first and the subscriber's own section second, so feedMid is "6" and mid is "1".
  EXPECT_EQ(update.streams[1].mid, "1");
  EXPECT_EQ(update.streams[1].feedMid, "6");
  EXPECT_EQ(update.streams[1].mindex, 3);
  EXPECT_EQ(update.streams[2].feedId, 9u);

  client.Unsubscribe({{SignalStreamVideo, 9, "1", false}}, nullptr);
  EXPECT_EQ(lastRequest().request, "unsubscribe");

  // Shares the request name "configure" with the publisher's first request above; the streams here
  // carry receive instead of sending.
  client.ConfigureSubscribedStream({{SignalStreamAudio, 9, "0", true}}, nullptr);
  auto receive = lastRequest();
  EXPECT_EQ(receive.request, "configure");
  ASSERT_EQ(receive.streams.size(), 1u);
  EXPECT_TRUE(receive.streams[0].receive);
}

// The response is built from the request as the server read it, so the client can match it to the
// waiting callback. The video stream succeeds and the audio stream fails in one response, which
// shows that outcomes are kept per stream and not merged into one.
TEST_F(DataChannelSideProtocol, ResponseReachesTheRequestsCallbackWithEachOutcome) {
  std::optional<SignalResponse> received;
  client.SubscribeStream(
      {{9, {{SignalStreamVideo, "7", "1", 4}, {SignalStreamAudio, "8", "0", 2}}}},
      [&](const SignalResponse& response) { received = response; });
  auto request = lastRequest();
  client.ProcessMessage(
      signalResponse(request, {{"1", "video", "switch", true}, {"0", "audio", "switch", false}}));
  ASSERT_TRUE(received);
  EXPECT_EQ(received->handleId, 22u);
  ASSERT_EQ(received->streams.size(), 2u);
  EXPECT_EQ(received->streams[0].action, "switch");
  EXPECT_TRUE(received->streams[0].success);
  EXPECT_EQ(received->streams[1].type, "audio");
  EXPECT_FALSE(received->streams[1].success);
}

TEST(DataChannelSideRequest, RefusesTextsItDoesNotServe) {
  // The loop runs up to and including the limit, which gives kMaxSignalStreams + 1 entries, the
  // smallest number that must be refused. With a limit of 2, for example, it would write three.
  const std::string manyStreams = [] {
    std::string s = R"({"type":"QRTC_CLIENT_SIGNAL","data":{"request":"configure",)"
                    R"("transaction":"t","handle_id":1,"streams":[)";
    for (size_t i = 0; i <= kMaxSignalStreams; ++i)
      s += std::string(i ? "," : "") + R"({"mid":"0"})";
    return s + "]}}";
  }();
  // Beyond the first few, the texts are well-formed requests with a single defect, so a refusal
  // can be put down to the rule in the name. The byte 0xff in the UTF-8 case can occur nowhere in
  // valid UTF-8.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"other type", R"({"type":"QRTC_CLIENT_MESSAGE","data":{}})"},
      {"no data", R"({"type":"QRTC_CLIENT_SIGNAL"})"},
      {"unknown request",
       R"({"type":"QRTC_CLIENT_SIGNAL","data":{"request":"drop","transaction":"t","handle_id":1}})"},
      {"no transaction",
       R"({"type":"QRTC_CLIENT_SIGNAL","data":{"request":"configure","handle_id":1}})"},
      {"transaction a number",
       R"({"type":"QRTC_CLIENT_SIGNAL","data":{"request":"configure","transaction":5,"handle_id":1}})"},
      {"no handle",
       R"({"type":"QRTC_CLIENT_SIGNAL","data":{"request":"configure","transaction":"t"}})"},
      {"negative handle",
       R"({"type":"QRTC_CLIENT_SIGNAL","data":{"request":"configure","transaction":"t","handle_id":-1}})"},
      {"streams not a list",
       R"({"type":"QRTC_CLIENT_SIGNAL","data":{"request":"configure","transaction":"t","handle_id":1,"streams":{}}})"},
      {"stream not an object",
       R"({"type":"QRTC_CLIENT_SIGNAL","data":{"request":"configure","transaction":"t","handle_id":1,"streams":[1]}})"},
      {"sending a text",
       R"({"type":"QRTC_CLIENT_SIGNAL","data":{"request":"configure","transaction":"t","handle_id":1,"streams":[{"mid":"0","sending":"yes"}]}})"},
      {"mid a number",
       R"({"type":"QRTC_CLIENT_SIGNAL","data":{"request":"unsubscribe","transaction":"t","handle_id":1,"streams":[{"mid":0}]}})"},
      {"feed without id",
       R"({"type":"QRTC_CLIENT_SIGNAL","data":{"request":"update_streams","transaction":"t","handle_id":1,"feeds":[{"streams":[]}]}})"},
      {"feed id negative",
       R"({"type":"QRTC_CLIENT_SIGNAL","data":{"request":"update_streams","transaction":"t","handle_id":1,"feeds":[{"id":-3}]}})"},
      {"not UTF-8",
       "{\"type\":\"QRTC_CLIENT_SIGNAL\",\"data\":{\"request\":\"configure\","
       "\"transaction\":\"\xff\",\"handle_id\":1}}"},
      {"too many streams", manyStreams},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(readSignalRequest(c.text, &error));
    // A refusal must also give a reason; the string is new in each round, so a reason left by an
    // earlier case cannot satisfy this.
    EXPECT_FALSE(error.empty());
  }
}

// Room events as the client's engine reads them: short ones as they are, long ones inflated from
// their compressed form to the same event.
TEST_F(DataChannelSideProtocol, RoomEventsReachTheClientPlainOrCompressed) {
  std::vector<std::string> heard;
  // A publisher is noted as id, display name and number of streams, so "1 a long enough display
  // name 1 1" is user 1, the name ending in 1, and one stream.
  client.SetOnPublisherListCallback([&](std::vector<PublisherInfo> list) {
    for (const auto& p : list)
      heard.push_back(std::to_string(p.userId) + " " + p.display + " " +
                      std::to_string(p.streams.size()));
  });
  client.SetOnRemoteUserLeavedCallback(
      [&](uint64_t user) { heard.push_back(std::to_string(user)); });
  // Forty entries with long names make an event above the size at which it is compressed, while
  // the first entry alone stays below it and serves the plain case.
  std::vector<RoomUser> many;
  for (int64_t id = 1; id <= 40; ++id)
    many.push_back(
        {id, "a long enough display name " + std::to_string(id), "", {{"0", "audio", true}}});
  struct Case {
    const char* name;
    Json::Value event;
    bool compressed;
    // Left empty for the compressed case, which is checked by count and last entry instead.
    std::vector<std::string> heard;
  } cases[] = {
      {"short", leavedEvent(3000000001), false, {"3000000001"}},
      {"one publisher", publishersEvent({many[0]}), false, {"1 a long enough display name 1 1"}},
      {"forty publishers", publishersEvent(many), true, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The callbacks append to the same list in every round, so it has to start empty for each
    // case.
    heard.clear();
    auto text = roomEventText(c.event);
    ASSERT_TRUE(text);
    auto parsed = platform::jsonParse(*text);
    ASSERT_TRUE(parsed);
    // A plain event may lack the member altogether: a missing member reads as null, and null as
    // false.
    EXPECT_EQ((*parsed)["compressed"].asBool(), c.compressed);
    if (c.compressed) {
      // Compression has to bring the text down to the limit, not merely make it shorter.
      EXPECT_LE(text->size(), kCompressRoomEventsAbove);
      std::string inflated;
      ASSERT_EQ(DecodeCompressedData((*parsed)["data"].asString(), inflated), 0);
      // Comparing parsed values rather than texts leaves member order and spacing out of it. The
      // decoding here only inspects the content; ProcessMessage below gets the compressed text and
      // must inflate it itself.
      EXPECT_EQ(platform::jsonParse(inflated), c.event);
    }
    client.ProcessMessage(*text);
    if (c.compressed) {
      ASSERT_EQ(heard.size(), many.size());
      EXPECT_EQ(heard.back(), "40 a long enough display name 40 1");
    } else {
      EXPECT_EQ(heard, c.heard);
    }
  }
}

// What a client sends for others passes on under the sender's id and room, on the channels
// meant for it, and only as what that channel carries.
TEST(DataChannelSideClientText, PassesOnUnderTheSendersIdOrRefuses) {
  struct Case {
    const char* name;
    std::string label;
    std::string text;
    bool passes;
    // Set only for the one-user channel. A room message that names receiver 12 is still passed on,
    // but to everyone, so none is expected there.
    std::optional<int64_t> to;
    // None for user events, which pass on without being a chat message, and for refused texts.
    std::optional<std::string> message;
  } cases[] = {
      {"room message", "QRTC_CLIENT_MESSAGE",
       R"({"type":"QRTC_CLIENT_MESSAGE","from":9,"data":{"event":"usermessage","message":"hi"}})",
       true, std::nullopt, "hi"},
      {"room message claiming a receiver", "QRTC_CLIENT_MESSAGE",
       R"({"type":"QRTC_CLIENT_MESSAGE","to":12,"data":{"event":"usermessage","message":"hi"}})",
       true, std::nullopt, "hi"},
      {"to one user", "QRTC_CLIENT_P2P_MESSAGE",
       R"({"type":"QRTC_CLIENT_P2P_MESSAGE","to":12,"data":{"event":"usermessage","message":"hi"}})",
       true, 12, "hi"},
      {"user event", "QRTC_CLIENT_BROADCAST_EVENT",
       R"({"type":"QRTC_CLIENT_BROADCAST_EVENT","data":{"event":"joined","userId":9,"roomId":1,"nickname":"nine"}})",
       true, std::nullopt, std::nullopt},
      {"to nobody", "QRTC_CLIENT_P2P_MESSAGE",
       R"({"type":"QRTC_CLIENT_P2P_MESSAGE","data":{"event":"usermessage","message":"hi"}})", false,
       std::nullopt, std::nullopt},
      {"a server event on a client channel", "QRTC_CLIENT_BROADCAST_EVENT",
       R"({"type":"QRTC_SERVER_BROADCAST_EVENT","data":{"event":"leaved","publisher":3}})", false,
       std::nullopt, std::nullopt},
      {"the signalling channel", "QRTC_CLIENT_SIGNAL", R"({"type":"QRTC_CLIENT_SIGNAL","data":{}})",
       false, std::nullopt, std::nullopt},
      {"a message without text", "QRTC_CLIENT_MESSAGE",
       R"({"type":"QRTC_CLIENT_MESSAGE","data":{"event":"usermessage","message":5}})", false,
       std::nullopt, std::nullopt},
      {"not JSON", "QRTC_CLIENT_MESSAGE", "{", false, std::nullopt, std::nullopt},
      {"not UTF-8", "QRTC_CLIENT_MESSAGE",
       "{\"type\":\"QRTC_CLIENT_MESSAGE\",\"data\":{\"message\":\"\xff\"}}", false, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // The sender is user 7 in room 1234 named "seven", while some texts claim user 9, room 1 or
    // the nickname "nine"; the checks below expect the sender's facts to have replaced those
    // claims.
    auto passed = readClientText(c.label, c.text, {7, 1234, "seven"}, &error);
    ASSERT_EQ(passed.has_value(), c.passes) << error;
    if (!passed) continue;
    EXPECT_EQ(passed->to, c.to);
    EXPECT_EQ(passed->userMessage, c.message);
    auto out = platform::jsonParse(passed->text);
    ASSERT_TRUE(out);
    // Checks the outgoing text as well as the parsed result: a receiver claimed on the room
    // channel must be gone from it, or clients would see a private message.
    EXPECT_EQ(out->isMember("to"), c.to.has_value());
    EXPECT_EQ(passed->text.back(), '\n');
    // User events carry the identity inside data, with room and nickname, whereas messages carry
    // only the id, in the top-level "from".
    if (c.label == "QRTC_CLIENT_BROADCAST_EVENT") {
      EXPECT_EQ((*out)["data"]["userId"].asInt64(), 7);
      EXPECT_EQ((*out)["data"]["roomId"].asInt64(), 1234);
      EXPECT_EQ((*out)["data"]["nickname"].asString(), "seven");
    } else {
      EXPECT_EQ((*out)["from"].asInt64(), 7);
    }
  }
}

}  // namespace
}  // namespace roomserver::qrtc
