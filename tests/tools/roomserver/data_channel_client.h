#pragma once

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/rtc_datachannel_handler.h"
#include "platform/webrtc/rtc_peer_connection_factory.h"
#include "signal/rtc_qrtc_join.h"
#include "tests/platform/webrtc/fixture.h"
#include "tests/support/room_test_client.h"

namespace roomserver::test {

// A client of the data-channel mode made of parts of the native engine: a publisher connection
// with an audio and a video track and a subscriber connection with two prepared stream pairs,
// each with the signalling channels that the SDK opens. It joins with the facts of their own
// descriptions, writes the server's descriptions from the reply and speaks the data-channel
// protocol through the client's own engine, which belongs to the main queue: the test's thread
// runs it (a MainQueuePump) and makes every call.
class ScriptedChannelClient {
 public:
  struct Options {
    uint16_t port = 0;
    int64_t userId = 0;
    std::string room = "room";
    int64_t keyExchange = 1;  // 1 dtls, 2 sdes, 3 none
    std::string subscribeMode = "manual";
  };
  // The SSRCs the subscriber side prepares: audio on mids "0" and "3", video on "1" and "4".
  static constexpr int64_t kAudioSsrcs[] = {4001, 4002};
  static constexpr int64_t kVideoSsrcs[] = {3001, 3002};

  // Joins and waits until both signalling channels are open; absent with `error` set otherwise.
  static std::unique_ptr<ScriptedChannelClient> join(const Options& options, std::string* error);
  ~ScriptedChannelClient();

  // What the engine reported of the texts that reached the client, one line per event:
  // "qrtcup <handle> <address>", "publishers <user> <type>:<mid>:<connected>...",
  // "joined <user> <display> <type>:<mid>...", "published <user> <type>:<mid>",
  // "leaved <user>", "user-event <type> <user>", "message <from> <to> <text>",
  // "feed <mid> <type> <feed user>:<feed mid>".
  std::vector<std::string> events();
  bool hasEvent(const std::string& event);
  // Hands what has arrived to the engine until the predicate holds or the timeout passes.
  bool waitUntil(const std::function<bool()>& predicate,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The texts that arrived on the publisher's or the subscriber's channels, with their labels.
  std::vector<webrtc_test::Recorder::Message> texts(bool subscriber);

  // Requests through the engine; the response, once it has come.
  std::optional<SignalResponse> updateStreams(const std::vector<SubscribeFeed>& feeds);
  std::optional<SignalResponse> unsubscribe(const std::vector<ConfiguredStreamInfo>& streams);
  std::optional<SignalResponse> configureReceive(const std::vector<ConfiguredStreamInfo>& streams);
  std::optional<SignalResponse> pauseResume(
      const std::vector<ConfiguredPublishStreamInfo>& streams);
  // Sends a text of the test's making on one of the client's channels.
  void sendText(bool subscriber, const std::string& label, const std::string& text);
  RtcDataChannelHandler& engine() { return *engine_; }

  const QrtcJoinedReply& joined() const { return joined_; }
  TestClient& socket() { return *socket_; }
  // The mids under which the publisher connection sends audio and video.
  std::string audioMid() const { return audioMid_; }
  std::string videoMid() const { return videoMid_; }
  // Closes both connections and the WebSocket (once; the destructor does it too).
  void close();

 private:
  ScriptedChannelClient() = default;
  bool connect(const Options& options, std::string* error);
  std::optional<SignalResponse> awaitResponse(
      const std::function<void(SignalResponseCallback)>& request);
  void handOver();
  void record(std::string event);
  std::shared_ptr<RTCDataChannel> channel(int64_t direction, int64_t type) const;

  std::unique_ptr<RTCPeerConnectionFactory> factory_;
  std::shared_ptr<webrtc_test::Recorder> pubEvents_ = webrtc_test::makeRecorder();
  std::shared_ptr<webrtc_test::Recorder> subEvents_ = webrtc_test::makeRecorder();
  std::shared_ptr<RTCPeerConnection> pub_, sub_;
  std::vector<std::shared_ptr<RTCDataChannel>> pubChannels_;  // by MessageType
  std::shared_ptr<RTCDataChannel> subSignal_;
  std::vector<std::shared_ptr<RTCDataChannel>> subOthers_;
  std::unique_ptr<TestClient> socket_;
  std::unique_ptr<RtcDataChannelHandler> engine_;
  QrtcJoinedReply joined_;
  std::string audioMid_, videoMid_;
  size_t handedPub_ = 0, handedSub_ = 0;
  bool closed_ = false;
  std::vector<std::string> events_;
};

}  // namespace roomserver::test
