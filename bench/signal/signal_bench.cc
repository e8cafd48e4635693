// Times the signalling channel against the bare WebSocket round trip of the same run:
//  - opening the socket until the publisher log-in reply ("setuped") has been handled;
//  - room-event messages handled per second by the dispatcher.
// Prints each figure and its ratio to the round trip.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/websocket/web_socket.h"
#include "signal/rtc_signal_channel_ms.h"
#include "signal/rtc_signal_settings.h"
#include "tools/roomserver/room_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fixed answers, so every channel in the run is set up alike and the log-in samples differ only in
// user id.
class Settings : public RtcSignalSettings {
 public:
  bool hasAudio() const override { return true; }
  bool hasVideo() const override { return true; }
  bool hasRemoteAudio() const override { return true; }
  bool hasRemoteVideo() const override { return true; }
  bool isAutoSubscribe() const override { return true; }
  bool enablePruneSignal() const override { return false; }
  std::string audioCodecName() const override { return "opus"; }
};

// Counts events and wakes a waiter.
class Waiter {
 public:
  void bump() {
    // The count changes under the same mutex that waitFor holds while testing it, so a bump
    // landing between the test and the sleep is not lost.
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  // The target is a running total since construction, not a number of new events: the count is
  // never reset, and a total already reached returns at once. False means the timeout passed
  // first.
  bool waitFor(int target, std::chrono::seconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ >= target; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

class SocketReceiver : public platform::WebSocketDelegate {
 public:
  void webSocketDidOpen() override { opened.bump(); }
  // The text is ignored, so any message counts as a reply, an error included.
  void webSocketDidReceiveMessage(const std::string&) override { received.bump(); }
  Waiter opened, received;
};

class JoinDelegate : public RtcSignalChannelDelegate {
 public:
  void onPublisherJoined(int64_t) override { joined.bump(); }
  Waiter joined;
};

// Takes a copy, so sorting leaves the caller's samples in order. With an even number it picks the
// upper of the two middle values: 200 samples give index 100. No samples give 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string roomUrl(const roomserver::RoomServer& server, int64_t uid) {
  return server.url() + "?appid=bench&roomname=bench-room&uid=" + std::to_string(uid) +
         "&token=" + roomserver::kDevelopmentToken;
}

}  // namespace

int main() {
  platform::log::setThreshold(platform::log::Level::Error);
  roomserver::RoomServer server;
  roomserver::RoomServerOptions options;
  if (!server.start(options)) {
    std::fprintf(stderr, "room server did not start\n");
    return 1;
  }

  // The bare WebSocket round trip: a request the server answers at once (a keep-alive
  // without a session gets an error).
  auto receiver = std::make_shared<SocketReceiver>();
  platform::WebSocketOptions socketOptions;
  socketOptions.protocols = {"janus-protocol"};
  auto socket = platform::WebSocket::create(roomUrl(server, 1), socketOptions, receiver);
  socket->open();
  // Waiting here keeps the connection handshake out of the first round-trip sample.
  if (!receiver->opened.waitFor(1)) {
    std::fprintf(stderr, "socket did not open\n");
    return 1;
  }
  std::vector<double> rtts;
  for (int i = 0; i < 200; ++i) {
    auto start = Clock::now();
    socket->send(R"({"janus":"keepalive","transaction":"benchbench01"})");
    // One request is outstanding at a time, and the total to wait for grows with it: 1 in the
    // first pass, 200 in the last. This relies on one message coming back per request. A timeout
    // ends the loop, and the median uses the samples gathered so far.
    if (!receiver->received.waitFor(i + 1)) break;
    rtts.push_back(millisSince(start));
  }
  socket->close();
  double rtt = median(rtts);

  // Opening the channel's socket until "setuped" has been handled.
  auto settings = std::make_shared<Settings>();
  std::vector<double> logins;
  // Each pass uses a new delegate, whose count starts at 0, and its own user id from 100 to 139,
  // apart from id 1 of the bare socket.
  for (int i = 0; i < 40; ++i) {
    auto delegate = std::make_shared<JoinDelegate>();
    auto channel = std::make_shared<RtcSignalChannelMS>();
    channel->setupWithURL(roomUrl(server, 100 + i), delegate, "bench",
                          roomserver::kDevelopmentToken, "bench-room", 100 + i, "bench", settings);
    // The clock starts after setupWithURL, so only opening the socket and logging in are timed.
    auto start = Clock::now();
    channel->setupSignaleChannel();
    if (!delegate->joined.waitFor(1)) break;
    // The sample is taken before the teardown below, which therefore stays out of the figure.
    logins.push_back(millisSince(start));
    channel->sendSignalingWithType(109);
    channel->destroySignalingChannel();
  }
  double login = median(logins);

  // Room events through the dispatcher (no socket: the texts are handed over directly).
  auto sink = std::make_shared<RtcSignalChannelDelegate>();
  auto channel = std::make_shared<RtcSignalChannelMS>();
  channel->setupWithURL("ws://127.0.0.1:1/janus", sink, "bench", "t", "bench-room", 1, "bench",
                        settings);
  const int kEvents = 200000;
  std::vector<std::string> texts;
  // Builds 200 texts ahead of the timed loop, a join at each even index and the leave of the same
  // id right after it. The 200000 events thus run through the list 1000 times, and each join is
  // undone before the id returns.
  for (int i = 0; i < 100; ++i) {
    texts.push_back(R"({"janus":"sessionevent","userevent":{"joined":)" + std::to_string(1000 + i) +
                    R"(,"display":"user"}})");
    texts.push_back(R"({"janus":"sessionevent","userevent":{"leaving":)" +
                    std::to_string(1000 + i) + R"(,"display":"user","attribute":""}})");
  }
  auto start = Clock::now();
  for (int i = 0; i < kEvents; ++i) channel->webSocketDidReceiveMessage(texts[i % texts.size()]);
  double seconds = millisSince(start) / 1000.0;
  double perSecond = kEvents / seconds;

  std::printf("websocket round trip (median of %zu): %.3f ms\n", rtts.size(), rtt);
  // With no round-trip samples the median is 0, so the ratio is printed as 0 instead of dividing
  // by zero.
  std::printf("socket open to \"setuped\" handled (median of %zu): %.3f ms, %.2f round trips\n",
              logins.size(), login, rtt > 0 ? login / rtt : 0.0);
  // The round trip is in milliseconds, hence the 1000: 500000 messages per second at 0.2 ms would
  // be 100 per round trip.
  std::printf("room-event messages handled: %.0f per second, %.1f per round trip\n", perSecond,
              perSecond * rtt / 1000.0);
  server.stop();
  return 0;
}
