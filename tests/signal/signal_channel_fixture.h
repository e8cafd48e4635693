/*
 * Runs a real RtcSignalChannelMS against in-process fakes, so that a test plays the server's part.
 * SetUp installs a socket factory and builds the channel, open() connects it, and the log-in
 * helpers and deliver() then feed in server messages. The fake socket keeps the frames sent, and
 * the recording delegate keeps what was reported. Work passes through the pumped main queue, so
 * the delivering helpers settle it before they return and a test can check results at once.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/signal/signal_test_support.h"

namespace signal_test {

// Text that does not parse marks the test as failed but does not stop it; the caller goes on with
// a null value.
inline Json::Value parse(const std::string& text) {
  auto v = platform::jsonParse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json::Value());
}

// A channel on a fake socket, driven on a pumped main queue with a manual clock.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory is set on the class, not on one channel, and captures this fixture, so TearDown
    // has to remove it before the fixture goes away. Each new connection replaces the socket
    // member, which leaves tests talking to the latest one.
    RtcSignalChannelMS::setWebSocketFactory(
        [this](const std::string& url, platform::WebSocketOptions options,
               std::weak_ptr<platform::WebSocketDelegate> receiver) {
          auto s = std::make_shared<FakeWebSocket>(receiver);
          socket = s;
          socketUrl = url;
          protocols = options.protocols;
          return s;
        });
    settings = std::make_shared<FakeSettings>();
    delegate = std::make_shared<RecordingDelegate>();
    channel = std::dynamic_pointer_cast<RtcSignalChannelMS>(
        RtcSignalChannelBuilder::buildSignalChanelInstance(true));
    ASSERT_TRUE(channel);
  }

  void TearDown() override {
    // The channel goes first, and work still queued is run while the fakes exist.
    channel.reset();
    settle();
    RtcSignalChannelMS::setWebSocketFactory(nullptr);
  }

  void settle() {
    // Repeated so that work posted during one pass still gets its turn in a later one.
    for (int i = 0; i < 3; ++i) pump.pumpPending();
  }

  // Not the SetUp that GoogleTest calls: tests call this one themselves, or through open(), and it
  // does not open the socket yet.
  void setUp(const std::string& appId = "app-1", const std::string& room = "room-1",
             const std::string& token = "secret-token", const std::string& nick = "alice") {
    channel->setupWithURL("ws://127.0.0.1:1/janus", delegate, appId, token, room, kLocalUser, nick,
                          settings);
  }

  // Set-up, open and (optionally) the publisher log-in reply.
  void open() {
    setUp();
    channel->setupSignaleChannel();
    ASSERT_TRUE(pump.pumpUntil(
        [&] { return channel->signalChannelStates() == RtcSignalChannelStateOpen; }));
    settle();
  }

  void loginPublisher(const Json::Value& publishers = Json::Value(Json::arrayValue)) {
    Json::Value m;
    m["janus"] = "setuped";
    m["transaction"] = "t-login";
    m["data"]["ptype"] = "publisher";
    m["data"]["room"] = Json::Int64(kRoom);
    m["data"]["session_id"] = Json::Int64(kSession);
    m["data"]["handle_id"] = Json::Int64(kPublisherHandle);
    m["data"]["publishers"] = publishers;
    socket->deliver(m);
    settle();
  }

  void loginSubscriber(const Json::Value& streams, const std::string& sdp = "") {
    Json::Value m;
    // No session_id here: the session comes from the publisher's reply alone.
    m["janus"] = "setuped";
    m["data"]["ptype"] = "subscriber";
    m["data"]["handle_id"] = Json::Int64(kSubscriberHandle);
    m["data"]["streams"] = streams;
    // Without an SDP the message has no "jsep" member at all, rather than one with empty text.
    if (!sdp.empty()) {
      m["jsep"]["type"] = "offer";
      m["jsep"]["sdp"] = sdp;
    }
    socket->deliver(m);
    settle();
  }

  void deliver(const std::string& text) {
    socket->deliver(text);
    settle();
  }
  void deliver(const Json::Value& message) {
    socket->deliver(message);
    settle();
  }
  // Needed for literals: they convert equally well to std::string and to Json::Value, so the call
  // would be ambiguous without this overload.
  void deliver(const char* text) { deliver(std::string(text)); }

  // A publisher entry with one audio ("a<id>") and one video ("v<id>") stream.
  static Json::Value publisher(int64_t id, const std::string& display = "") {
    Json::Value p;
    p["id"] = Json::Int64(id);
    p["display"] = display.empty() ? "user" + std::to_string(id) : display;
    Json::Value a;
    a["mid"] = "a" + std::to_string(id);
    a["type"] = "audio";
    Json::Value v;
    v["mid"] = "v" + std::to_string(id);
    v["type"] = "video";
    p["streams"].append(a);
    p["streams"].append(v);
    return p;
  }

  static Json::Value publishers(std::initializer_list<int64_t> ids) {
    Json::Value list(Json::arrayValue);
    for (int64_t id : ids) list.append(publisher(id));
    return list;
  }

  // The "transaction" of the last frame of that kind or request.
  std::string lastTransaction(const std::string& kind) {
    auto frames = socket->sentOf(kind);
    // Empty text stands both for no such frame and for a frame without a string transaction.
    if (frames.empty()) return "";
    return platform::jsonString(frames.back(), "transaction").value_or("");
  }

  static constexpr int64_t kLocalUser = 7;
  static constexpr int64_t kRoom = 3001;
  static constexpr int64_t kSession = 1001;
  static constexpr int64_t kPublisherHandle = 2001;
  static constexpr int64_t kSubscriberHandle = 5001;

  platform::MainQueuePump pump;
  std::shared_ptr<FakeSettings> settings;
  std::shared_ptr<RecordingDelegate> delegate;
  std::shared_ptr<RtcSignalChannelMS> channel;
  std::shared_ptr<FakeWebSocket> socket;
  std::string socketUrl;
  std::vector<std::string> protocols;
};

}  // namespace signal_test
