// Join timings of the session client against the local room server (engine mode, real media):
//   (a) log-in (connect) to "webrtcup" of the joining publisher,
//   (b) the joining publisher's first frame at another participant's renderer, counted from
//       the moment its publish was confirmed,
// in a 2-party and a 16-party room, each over --runs N runs (default 20; median and p95),
// beside the bare WebSocket round trip of the same run: a "keepalive" of an open session and
// its "ack" on the room server. Then, in 2-party rooms, log-in to media flowing in the default
// and the data-channel signalling mode: the joining participant's connect to its first frame of
// the other one, and the signalling round trips it made on the way.
//
// Each run fills a fresh room: participants join one after another, each waiting for its own
// "webrtcup"; the last one to join is measured. The SDK's own main thread runs the main queue.
//
//   bench_join [--runs N]

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/timing.h"
#include "common/rtc_client.h"
#include "common/rtc_stats_builder.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/json.h"
#include "platform/log/log.h"
#include "platform/websocket/web_socket.h"
#include "tools/roomserver/room_server.h"

namespace {

using Clock = std::chrono::steady_clock;
// Each wait gets this limit for itself, so a participant that joins after 19 s may still take
// another 20 s to show its first frame.
constexpr auto kStepTimeout = std::chrono::seconds(20);

using bench::millisBetween;
using bench::percentile;

// Events of one participant, stamped when they arrive (from whichever thread reports them).
class Participant : public RTCClientDelegate {
 public:
  // The first frame of each remote user's video at this participant.
  class View : public RTCVideoRenderer {
   public:
    // The owner is held by a plain reference, so the participant must live as long as frames can
    // still reach this view.
    View(Participant& owner, int64_t userId) : owner_(owner), userId_(userId) {}
    void setSize(int, int) override {}
    // Runs for every frame of the track; firstFrameOf keeps the time of the first one and ignores
    // the others.
    void renderFrame(const RTCVideoFrame&) override { owner_.firstFrameOf(userId_); }

   private:
    Participant& owner_;
    int64_t userId_;
  };

  // A repeated "webrtcup" keeps the first time, so a later one cannot stretch a measured log-in.
  void didNotifyRenderStepEvent(RTCClient&, int32_t step) override {
    if (step != RtcRenderStepWebrtcUp) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!webrtcUp_) webrtcUp_ = Clock::now();
    changed_.notify_all();
  }
  // A refused publish sets failed_, which ends waitJoined early instead of letting it run into the
  // time-out. A report with publishing false records nothing; it wakes the waiter, which checks
  // its condition again and sleeps on.
  void didLocalStreamingStates(RTCClient&, bool publishing, int64_t, bool result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (publishing && result && !published_) published_ = Clock::now();
    if (publishing && !result) failed_ = "publish failed";
    changed_.notify_all();
  }
  // The view goes into views_ first, and the lock is dropped before addRenderer. The mutex is not
  // recursive, so a frame rendered from within that call would otherwise deadlock in firstFrameOf.
  void didReceiveRemoteVideoTrack(RTCClient&, std::shared_ptr<RTCVideoTrack> track,
                                  const std::string&, const std::optional<std::string>&,
                                  int64_t userId, const std::optional<std::string>&) override {
    if (!track) return;
    auto view = std::make_shared<View>(*this, userId);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      views_.push_back(view);
    }
    track->addRenderer(view);
  }
  // An error is sticky: failed_ is never cleared, and a later error replaces the text of an
  // earlier one.
  void didError(RTCClient&, int64_t code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = "error " + std::to_string(code);
    changed_.notify_all();
  }

  // Waits for "webrtcup" and the publish confirmation; false on time-out or failure.
  bool waitJoined(std::string& why) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Both events are needed, in either order, while a failure alone ends the wait. With
    // "webrtcup" at 5 ms and the publish confirmed at 9 ms, the wait ends at about 9 ms. An event
    // that came before the call counts too, since the condition is checked before sleeping.
    bool done = changed_.wait_for(lock, kStepTimeout,
                                  [&] { return !failed_.empty() || (webrtcUp_ && published_); });
    if (!failed_.empty())
      why = failed_;
    else if (!done)
      why = "no webrtcup or publish within the time-out";
    return done && failed_.empty();
  }
  // Returns at once when the frame has already arrived, because its time stays in firstFrames_.
  // The result is the time of arrival and not of this call, so calling late does not distort the
  // measurement. Absent after the time-out.
  std::optional<Clock::time_point> waitFirstFrameOf(int64_t userId) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kStepTimeout, [&] { return firstFrames_.count(userId) > 0; });
    auto it = firstFrames_.find(userId);
    if (it == firstFrames_.end()) return std::nullopt;
    return it->second;
  }
  // Call this and published() only after waitJoined returned true; both dereference their optional
  // without checking it.
  Clock::time_point webrtcUp() {
    std::lock_guard<std::mutex> lock(mutex_);
    return *webrtcUp_;
  }
  Clock::time_point published() {
    std::lock_guard<std::mutex> lock(mutex_);
    return *published_;
  }

 private:
  void firstFrameOf(int64_t userId) {
    std::lock_guard<std::mutex> lock(mutex_);
    // emplace leaves an existing entry alone and reports false, so waiters are woken just once for
    // each user.
    if (firstFrames_.emplace(userId, Clock::now()).second) changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> webrtcUp_;
  std::optional<Clock::time_point> published_;
  // Keyed by the id of the user who sent the video, not by the participant that received it.
  std::map<int64_t, Clock::time_point> firstFrames_;
  // Shares ownership of the renderers, so they stay alive as long as the participant does.
  std::vector<std::shared_ptr<View>> views_;
  // Empty means that nothing has failed; waitJoined relies on this.
  std::string failed_;
};

// The bare round trip: a session logged in over a plain WebSocket, then "keepalive" requests
// answered by "ack", one at a time.
class KeepAlivePinger : public platform::WebSocketDelegate {
 public:
  // Logs in as soon as the socket opens. The app id, room name and user id differ from those of
  // the measured rooms, so this session takes no part in them. The reply is recognised by the
  // transaction "setup".
  void webSocketDidOpen() override {
    Json::Value body;
    body["plugin"] = "janus.plugin.videoroom";
    body["ptype"] = "publisher";
    body["app_id"] = "bench-rtt";
    body["room_name"] = "bench-rtt-room";
    body["id"] = Json::Int64(900000);
    Json::Value setup;
    setup["janus"] = "setup";
    setup["transaction"] = "setup";
    setup["body"] = body;
    sendJson(setup);
  }
  void webSocketDidReceiveMessage(const std::string& text) override {
    // Stamped before parsing and locking, so that neither adds to the round trip.
    auto now = Clock::now();
    auto message = platform::jsonParse(text);
    if (!message) return;
    auto kind = platform::jsonString(*message, "janus");
    auto transaction = platform::jsonString(*message, "transaction");
    std::lock_guard<std::mutex> lock(mutex_);
    // Until the session id is known, only the reply to the log-in or an error matters, and
    // everything else is dropped. From then on only acks are looked at.
    if (!sessionId_) {
      auto session = platform::jsonInt64(*message, "session_id");
      if (session && transaction == std::string("setup")) {
        sessionId_ = *session;
        changed_.notify_all();
      } else if (kind == std::string("error")) {
        error_ = text;
        changed_.notify_all();
      }
      return;
    }
    // The transaction must name the current round: while round 3 is waiting for "ka3", a stray
    // "ka2" is ignored and cannot end it early.
    if (kind == std::string("ack") && transaction == "ka" + std::to_string(round_)) {
      ackedAt_ = now;
      changed_.notify_all();
    }
  }
  void webSocketDidFail(int code, const std::string& reason) override {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = std::to_string(code) + " " + reason;
    changed_.notify_all();
  }

  // Blocks until the session is logged in, an error arrives or the time-out passes. `self` must be
  // set beforehand, since the socket gets its delegate from it.
  bool open(const std::string& url) {
    platform::WebSocketOptions options;
    options.protocols = {roomserver::kSubProtocol};
    auto socket = platform::WebSocket::create(url, options, weak_from_this_());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Stored before the socket is opened, because webSocketDidOpen sends through socket_ and
      // sendJson silently drops the message while it is null. The lock is released first, since
      // the callbacks take it as well.
      socket_ = socket;
    }
    socket->open();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kStepTimeout, [&] { return sessionId_ || !error_.empty(); });
    if (!sessionId_) std::fprintf(stderr, "bare WebSocket log-in failed: %s\n", error_.c_str());
    return sessionId_.has_value();
  }
  // Median of `rounds` keep-alive round trips, in milliseconds; absent on failure.
  std::optional<double> measure(int rounds) {
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
      Json::Value keepalive;
      std::shared_ptr<platform::WebSocket> socket;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The new round is set up before sending, so an ack that arrives before the wait begins is
        // still found by its condition. Clearing ackedAt_ afterwards could erase that ack.
        ++round_;
        ackedAt_.reset();
        keepalive["janus"] = "keepalive";
        keepalive["session_id"] = Json::Int64(*sessionId_);
        keepalive["transaction"] = "ka" + std::to_string(round_);
        socket = socket_;
      }
      // The clock starts once the message is built but before it is turned into text, so
      // serializing it counts towards the trip.
      auto sentAt = Clock::now();
      socket->send(platform::jsonCompact(keepalive).value_or(""));
      std::unique_lock<std::mutex> lock(mutex_);
      if (!changed_.wait_for(lock, kStepTimeout, [&] { return ackedAt_.has_value(); })) {
        std::fprintf(stderr, "no ack for a keepalive\n");
        return std::nullopt;
      }
      // The wait has taken the lock again, so ackedAt_ is read under the mutex.
      samples.push_back(millisBetween(sentAt, *ackedAt_));
    }
    return percentile(samples, 0.5);
  }
  // Moving the pointer out leaves socket_ null, so a second close() does nothing and later
  // sendJson calls are dropped. The socket is closed outside the lock.
  void close() {
    std::shared_ptr<platform::WebSocket> socket;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      socket = std::move(socket_);
    }
    if (socket) socket->close(1000, "");
  }

  // Set by the creator to the object's own shared pointer before open(). It is weak, so the object
  // does not keep itself alive.
  std::weak_ptr<platform::WebSocketDelegate> self;

 private:
  std::weak_ptr<platform::WebSocketDelegate> weak_from_this_() { return self; }
  // Copies the pointer under the lock and sends without it, so a callback made during the send can
  // take the mutex.
  void sendJson(const Json::Value& value) {
    std::shared_ptr<platform::WebSocket> socket;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      socket = socket_;
    }
    if (socket) socket->send(platform::jsonCompact(value).value_or(""));
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<platform::WebSocket> socket_;
  std::optional<int64_t> sessionId_;
  std::optional<Clock::time_point> ackedAt_;
  // Runs on across calls of measure() and is never reset: with 50 rounds each, the second call
  // uses "ka51" to "ka100", so no transaction repeats.
  int round_ = 0;
  std::string error_;
};

struct RunResult {
  double loginToWebrtcUpMs = 0;
  double firstFrameMs = 0;
};

// Copies share the same two objects. The loops that fill a room push a copy and go on using their
// own, which is gone by the time releaseAll runs.
struct Member {
  std::shared_ptr<Participant> participant;
  std::shared_ptr<RTCClient> client;
};

// Releases the clients on the main queue, where they were created, and drops the references there
// too. The pause lies between the two blocks, outside the queue, so the queue is free to work on
// the departures meanwhile.
void releaseAll(std::vector<Member>& members) {
  auto main = platform::DispatchQueue::main();
  main->sync([&] {
    for (auto& member : members) member.client->releaseClient();
  });
  // Let "leave" and "destroy" reach the server before the clients go.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  main->sync([&] { members.clear(); });
}

// One room of `parties` participants; the last to join is measured.
std::optional<RunResult> runRoom(uint16_t port, int parties, const std::string& roomName) {
  auto main = platform::DispatchQueue::main();
  std::vector<Member> members;
  RunResult result;
  bool ok = true;
  for (int i = 0; i < parties && ok; ++i) {
    Member member;
    member.participant = std::make_shared<Participant>();
    // Ids run from 1000, so in a 16-party room the measured participant is 1015.
    const int64_t userId = 1000 + i;
    Clock::time_point connectAt;
    main->sync([&] {
      member.client =
          RTCClient::initWithDelegate(member.participant, "bench", roomserver::kDevelopmentToken,
                                      true, std::make_shared<RTCSettingContext>());
      member.client->setIsEnableMultiStream(true);
      member.client->createPeerConnectionFactory();
      RTCClient::setSignalServerUrlWithSSL("127.0.0.1", std::to_string(port), false);
      // Taken inside the block, right before connecting, so neither the wait for the queue nor the
      // creation of the client counts as log-in time.
      connectAt = Clock::now();
      member.client->connectToRoomWithId(roomName, userId, "user" + std::to_string(userId), false);
    });
    // Added before waiting, so that a participant whose join fails is released as well.
    members.push_back(member);
    std::string why;
    if (!member.participant->waitJoined(why)) {
      std::fprintf(stderr, "%s: participant %d of %d: %s\n", roomName.c_str(), i + 1, parties,
                   why.c_str());
      ok = false;
      break;
    }
    // The earlier participants only fill the room. With 2 parties user 1000 watches for 1001, with
    // 16 it watches for 1015, so `parties` must be at least 2 for the watcher to be someone else.
    if (i == parties - 1) {
      result.loginToWebrtcUpMs = millisBetween(connectAt, member.participant->webrtcUp());
      // The first participant sees the newcomer's first frame.
      auto frame = members.front().participant->waitFirstFrameOf(userId);
      if (!frame) {
        std::fprintf(stderr, "%s: no first frame of the last publisher\n", roomName.c_str());
        ok = false;
        break;
      }
      // The two times come from different participants but from one steady clock in one process,
      // so they can be subtracted directly.
      result.firstFrameMs = millisBetween(member.participant->published(), *frame);
    }
  }
  releaseAll(members);
  if (!ok) return std::nullopt;
  return result;
}

// ---- Log-in to media flowing, by signalling mode ----

struct FlowResult {
  double ms = 0;
  double roundTrips = 0;
};

// Runs on the main queue, inside the caller's block, and returns without waiting for the join,
// whose outcome is reported to the participant. The mode is fixed before connecting: the setting
// goes in when the client is created, and the data-channel mode also allocates a peer connection
// up front.
std::shared_ptr<RTCClient> startClient(const std::shared_ptr<Participant>& participant,
                                       uint16_t port, const std::string& roomName, int64_t userId,
                                       bool dataChannelMode) {
  auto settings = std::make_shared<RTCSettingContext>();
  settings->setEnablePruneSignal(dataChannelMode);
  auto client = RTCClient::initWithDelegate(participant, "bench", roomserver::kDevelopmentToken,
                                            true, settings);
  client->createPeerConnectionFactory();
  if (dataChannelMode) {
    client->allocatePeerConnection(0, 1, false, userId);
  } else {
    client->setIsEnableMultiStream(true);
  }
  RTCClient::setSignalServerUrlWithSSL("127.0.0.1", std::to_string(port), false);
  client->connectToRoomWithId(roomName, userId, "user" + std::to_string(userId), false);
  return client;
}

// The requests a user's client made, each awaiting its reply: those on its WebSocket
// (keep-alives aside) and those on its subscriber connection's signalling channel, which carries
// nothing else.
uint64_t signallingRoundTrips(const roomserver::RoomServer& server, const std::string& roomName,
                              int64_t userId) {
  // Starts with the data-channel messages and adds the WebSocket requests: 3 messages and 4
  // requests, one of them a keep-alive, give 6. Without a connection for the user, only the
  // messages count.
  uint64_t count = server.dataMessagesReceived(roomName, userId, true);
  if (auto connection = server.connectionOfUser(roomName, userId)) {
    for (const auto& request : server.requests(*connection)) {
      if (request.kind != "keepalive") ++count;
    }
  }
  return count;
}

// A 2-party room in one signalling mode: the second participant is measured.
std::optional<FlowResult> runFlow(roomserver::RoomServer& server, bool dataChannelMode,
                                  const std::string& roomName) {
  auto main = platform::DispatchQueue::main();
  std::vector<Member> members;
  FlowResult result;
  bool ok = true;
  // User 2000 joins first and publishes, so that its video is already there when 2001, the
  // measured one, connects.
  for (int64_t userId : {2000, 2001}) {
    Member member{std::make_shared<Participant>(), nullptr};
    Clock::time_point connectAt;
    main->sync([&] {
      // Taken before startClient, so unlike in runRoom the time includes creating the client and,
      // in the data-channel mode, allocating its peer connection.
      connectAt = Clock::now();
      member.client =
          startClient(member.participant, server.port(), roomName, userId, dataChannelMode);
    });
    members.push_back(member);
    std::string why;
    if (!member.participant->waitJoined(why)) {
      std::fprintf(stderr, "%s: user %lld: %s\n", roomName.c_str(), static_cast<long long>(userId),
                   why.c_str());
      ok = false;
      break;
    }
    if (userId == 2000) continue;
    auto frame = member.participant->waitFirstFrameOf(2000);
    if (!frame) {
      std::fprintf(stderr, "%s: no first frame of the other participant\n", roomName.c_str());
      ok = false;
      break;
    }
    result.ms = millisBetween(connectAt, *frame);
    // Read before releaseAll, so the requests made on leaving stay out. The publish has been
    // confirmed by now, so the participant's own publishing requests are included.
    result.roundTrips = static_cast<double>(signallingRoundTrips(server, roomName, userId));
  }
  releaseAll(members);
  if (!ok) return std::nullopt;
  return result;
}

struct FlowSummary {
  double roundTrips, msMedian, msP95;
};

// One failed run gives up the whole measurement, so a summary always rests on the full number of
// runs. Mode and run number make each room name unique, as in "flow-dc-0" and "flow-ws-0", so no
// run joins the room of another.
std::optional<FlowSummary> measureFlow(roomserver::RoomServer& server, bool dataChannelMode,
                                       int runs) {
  std::vector<double> trips, ms;
  for (int run = 0; run < runs; ++run) {
    auto result =
        runFlow(server, dataChannelMode,
                std::string(dataChannelMode ? "flow-dc-" : "flow-ws-") + std::to_string(run));
    if (!result) return std::nullopt;
    trips.push_back(result->roundTrips);
    ms.push_back(result->ms);
  }
  return FlowSummary{percentile(trips, 0.5), percentile(ms, 0.5), percentile(ms, 0.95)};
}

struct Summary {
  double loginMedian, loginP95, frameMedian, frameP95, rttMedian;
};

// The round trip is sampled just before each room is filled, so both are measured under similar
// conditions. Each run adds the median of its 50 pings, and rttMedian is the median of those: 20
// runs give 1000 pings but 20 samples.
std::optional<Summary> measureRooms(roomserver::RoomServer& server, KeepAlivePinger& pinger,
                                    int parties, int runs) {
  std::vector<double> logins, frames, rtts;
  for (int run = 0; run < runs; ++run) {
    auto rtt = pinger.measure(50);
    if (!rtt) return std::nullopt;
    rtts.push_back(*rtt);
    auto result = runRoom(server.port(), parties,
                          "join-" + std::to_string(parties) + "-" + std::to_string(run));
    if (!result) return std::nullopt;
    logins.push_back(result->loginToWebrtcUpMs);
    frames.push_back(result->firstFrameMs);
  }
  return Summary{percentile(logins, 0.5), percentile(logins, 0.95), percentile(frames, 0.5),
                 percentile(frames, 0.95), percentile(rtts, 0.5)};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  for (int i = 1; i < argc; ++i) {
    // A missing, zero, negative or non-numeric count fails this test and ends in the usage message
    // with exit code 2. If the option is repeated, the last value wins.
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      runs = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_join [--runs N]\n");
      return 2;
    }
  }
  platform::log::setThreshold(platform::log::Level::Error);

  roomserver::RoomServer server;
  roomserver::RoomServerOptions options;
  options.media = roomserver::MediaMode::Engine;
  // The round trips of a join are counted from the server's records.
  options.keepRecords = true;
  if (!server.start(options)) {
    std::fprintf(stderr, "the room server did not start\n");
    return 1;
  }

  auto pinger = std::make_shared<KeepAlivePinger>();
  // Has to come before open(), which hands this pointer to the socket.
  pinger->self = pinger;
  if (!pinger->open(server.url() + "?token=" + roomserver::kDevelopmentToken)) return 1;

  // Each stage runs only if the one before it succeeded. A failure skips the rest but still
  // reaches the closing of the pinger and the server below, and then exits with 1 before any table
  // is printed.
  auto two = measureRooms(server, *pinger, 2, runs);
  auto sixteen = two ? measureRooms(server, *pinger, 16, runs) : std::nullopt;
  auto flowDefault = sixteen ? measureFlow(server, false, runs) : std::nullopt;
  auto flowDataChannel = flowDefault ? measureFlow(server, true, runs) : std::nullopt;
  pinger->close();
  server.stop();
  if (!two || !sixteen || !flowDefault || !flowDataChannel) return 1;

  std::printf("session client join on the local room server, %d runs per room (ms)\n", runs);
  std::printf("  %-8s %22s %22s %12s\n", "room", "log-in->webrtcup", "first frame", "bare RTT");
  std::printf("  %-8s %10s %11s %10s %11s %12s\n", "", "median", "p95", "median", "p95", "median");
  // The optionals can be dereferenced from here on, since the check above has returned if one was
  // absent.
  for (auto [name, s] : {std::pair{"2-party", *two}, std::pair{"16-party", *sixteen}}) {
    std::printf("  %-8s %10.2f %11.2f %10.2f %11.2f %12.3f\n", name, s.loginMedian, s.loginP95,
                s.frameMedian, s.frameP95, s.rttMedian);
  }
  // A median log-in of 4 ms over a median round trip of 0.5 ms prints 8.0, which meets the target.
  std::printf("  2-party log-in->webrtcup / bare RTT:      %8.1f (target <= 10)\n",
              two->loginMedian / two->rttMedian);
  std::printf("  16-party / 2-party first frame (median):  %8.2f (target <= 3)\n",
              sixteen->frameMedian / two->frameMedian);

  std::printf(
      "\nlog-in to media flowing in a 2-party room, %d runs per mode: the joining\n"
      "participant's connect to its first frame of the other one\n",
      runs);
  std::printf("  %-13s %12s %10s %10s\n", "mode", "round trips", "median ms", "p95 ms");
  for (auto [name, f] :
       {std::pair{"default", *flowDefault}, std::pair{"data-channel", *flowDataChannel}}) {
    // The median round trips are rounded to a whole number here, while the ratio below uses the
    // unrounded values.
    std::printf("  %-13s %12.0f %10.2f %10.2f\n", name, f.roundTrips, f.msMedian, f.msP95);
  }
  std::printf("  data-channel / default round trips:       %8.2f (target < 1)\n",
              flowDataChannel->roundTrips / flowDefault->roundTrips);
  std::printf("  data-channel / default time (median):     %8.2f\n",
              flowDataChannel->msMedian / flowDefault->msMedian);
  return 0;
}
