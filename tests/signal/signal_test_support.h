/*
 * Test doubles for driving a signal channel without a network: settings held in plain fields, a
 * delegate that logs what it is told, and a socket that stores outgoing frames. A test sets the
 * fields, injects server traffic through the socket, lets the main queue run, then reads back the
 * delegate's log and the sent frames. Socket events are queued, so nothing has reached the
 * delegate when the injecting call returns. The two logs have separate mutexes, and their readers
 * return copies, so a test can inspect them while other threads append.
 */
#pragma once

#include <json/json.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/json.h"
#include "platform/log/log.h"
#include "platform/websocket/web_socket.h"
#include "sdk/model/live_server_info.h"
#include "sdk/model/rtc_message_info.h"
#include "sdk/model/rtc_room_events.h"
#include "sdk/model/rtc_room_user_info.h"
#include "signal/mid_info.h"
#include "signal/rtc_signal_channel_builder.h"
#include "signal/rtc_signal_channel_delegate.h"
#include "signal/rtc_signal_channel_ms.h"
#include "signal/rtc_signal_settings.h"
#include "tests/support/main_queue_pump.h"

namespace signal_test {

// Each getter reads its field at the time of the call, so a change shows at the next query. The
// fields have no lock, so set them before another thread starts reading.
class FakeSettings : public RtcSignalSettings {
 public:
  bool hasAudio() const override { return audio; }
  bool hasVideo() const override { return video; }
  bool hasRemoteAudio() const override { return remoteAudio; }
  bool hasRemoteVideo() const override { return remoteVideo; }
  bool isAutoSubscribe() const override { return autoSubscribe; }
  bool enablePruneSignal() const override { return prune; }
  std::string audioCodecName() const override { return "opus"; }
  std::string sdkVersion() const override { return "ios_test"; }
  std::string signalCaFile() const override { return caFile; }

  std::string caFile;
  bool audio = true, video = true, remoteAudio = true, remoteVideo = true;
  // Pruning is the one switch that starts off; a test that needs it must turn it on.
  bool autoSubscribe = true, prune = false;
};

// Where a delegate call ran.
inline std::string currentThreadLabel() {
  // The main queue is tested first, so its label does not depend on how the thread is named.
  if (platform::DispatchQueue::main()->isCurrent()) return "main";
  // The zeroed buffer reads as an empty name if the lookup fails, which ends in "other". Linux
  // refuses buffers under 16 bytes, so don't shrink it below that.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  // The match is exact: renaming the signal thread would turn every "queue" label into "other".
  if (std::string(name) == "rtc.signal") return "queue";
  return "other";
}

// A call with one argument stores it bare in args, while one with several stores an object keyed
// by short names. The name is the recorder's own label, not the method name: onPublisherFailed is
// logged as "publishFailed".
struct Call {
  std::string name;
  std::string thread;
  Json::Value args;
};

// Records every delegate call with its arguments and thread.
class RecordingDelegate : public RtcSignalChannelDelegate {
 public:
  void onChannelEstablishWithState(int64_t state) override { add("state", Json::Int64(state)); }
  void onPublisherJoined(int64_t handleId) override {
    add("publisherJoined", Json::Int64(handleId));
  }
  void onPublisherRemoteJsep(std::optional<int64_t> handleId, const Json::Value& jsep) override {
    Json::Value a;
    // A missing id is stored as JSON null, so a test can tell it from a real id of 0. The other
    // optional ids are stored the same way.
    a["handle"] = handleId ? Json::Value(Json::Int64(*handleId)) : Json::Value();
    a["jsep"] = jsep;
    add("publisherRemoteJsep", a);
  }
  void onPublisherFailed(std::optional<int64_t> errorCode) override {
    add("publishFailed", errorCode ? Json::Value(Json::Int64(*errorCode)) : Json::Value());
  }
  void unsubscriberHandleRemoteJsep(std::optional<int64_t> handleId, const Json::Value& jsep,
                                    const MidInfoList& streams) override {
    add("unsubscriberJsep", jsepArgs(handleId, jsep, streams));
  }
  void subscriberHandleRemoteJsep(std::optional<int64_t> handleId, const Json::Value& jsep,
                                  const MidInfoList& streams) override {
    add("subscriberJsep", jsepArgs(handleId, jsep, streams));
  }
  void onLeaving(std::optional<int64_t> handleId, int64_t feedId) override {
    Json::Value a;
    a["handle"] = handleId ? Json::Value(Json::Int64(*handleId)) : Json::Value();
    a["feed"] = Json::Int64(feedId);
    add("leaving", a);
  }
  // Takes the lock itself instead of calling add, so that the event and its log entry appear
  // together. Calling add from here would lock mu twice and hang. The event pointer is shared, so
  // later changes to the object show up in the recorded one.
  void onRoomEvents(std::shared_ptr<RtcRoomEvents> event) override {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(event);
    calls.push_back({"roomEvent", currentThreadLabel(), Json::Int64(event->rtcRoomEventType)});
  }
  void onSignalError(int64_t code) override { add("signalError", Json::Int64(code)); }
  void onReceivedMessageFromSignalChannel(std::shared_ptr<RtcMessageInfo> message) override {
    Json::Value a;
    a["from"] = message->userId ? Json::Value(Json::Int64(*message->userId)) : Json::Value();
    a["message"] = message->message ? Json::Value(*message->message) : Json::Value();
    add("message", a);
  }
  void onReceivedMessageAttribute(int64_t userId, std::optional<std::string> attribute) override {
    Json::Value a;
    a["user"] = Json::Int64(userId);
    a["attribute"] = attribute ? Json::Value(*attribute) : Json::Value();
    add("attribute", a);
  }
  void onSubscribeStart(int64_t userId) override { add("subscribeStart", Json::Int64(userId)); }
  void onQRtcUp(int64_t kind, const std::string& clientIp) override {
    Json::Value a;
    a["kind"] = Json::Int64(kind);
    a["ip"] = clientIp;
    add("qrtcUp", a);
  }
  void onSendMediaFailed(int64_t type) override { add("sendMediaFailed", Json::Int64(type)); }
  void onReceivingAudioOnlyStream(int64_t userId) override {
    add("audioOnly", Json::Int64(userId));
  }
  void onSubscribeUserAbnormal(const std::vector<int64_t>& userIds, bool subscribing) override {
    add("subscribeAbnormal", abnormalArgs(userIds, subscribing));
  }
  // Entries are dereferenced unchecked, so the list must hold no null pointers. A missing feed
  // becomes null, but a missing feedMid or type becomes an empty string and can't be told from one
  // that was empty.
  void onSubscribeRoundFailed(bool subscribe, const MidInfoList& streams) override {
    Json::Value a;
    a["subscribe"] = subscribe;
    a["streams"] = Json::Value(Json::arrayValue);
    for (const auto& stream : streams) {
      Json::Value s;
      s["feed"] = stream->feedId ? Json::Value(Json::Int64(*stream->feedId)) : Json::Value();
      s["feedMid"] = stream->feedMid.value_or("");
      s["type"] = stream->type.value_or("");
      a["streams"].append(s);
    }
    add("roundFailed", a);
  }
  void onUnSubscribeUserAbnormal(const std::vector<int64_t>& userIds, bool subscribing) override {
    add("unsubscribeAbnormal", abnormalArgs(userIds, subscribing));
  }
  // Lets a test play a delegate that lacks the optional callback. The flag changes only this
  // answer; a call to onTranceiverStatusChanged is recorded either way.
  bool implementsOnTranceiverStatusChanged() const override { return implementsTransceiver; }
  void onTranceiverStatusChanged(int64_t userId, bool video, bool audio) override {
    Json::Value a;
    a["user"] = Json::Int64(userId);
    a["video"] = video;
    a["audio"] = audio;
    add("transceiver", a);
  }
  // Answers a question and leaves no entry in the log. With no callback set the result is nullopt,
  // which differs from an explicit false. The callback runs with mu held, so it must not call the
  // recorder's own methods that lock, such as count or clear, or it will deadlock.
  std::optional<bool> enableSubscribeRemoteUserId(int64_t userId) override {
    std::lock_guard<std::mutex> lock(mu);
    if (!allowSubscribe) return std::nullopt;
    return allowSubscribe(userId);
  }
  void onRemotePublishStateChange(int64_t type, int64_t userId, bool streaming) override {
    Json::Value a;
    a["type"] = Json::Int64(type);
    a["user"] = Json::Int64(userId);
    a["streaming"] = streaming;
    add("publishState", a);
  }

  void onMockRemoteSdp(int64_t kind, std::optional<int64_t> handleId,
                       const SyntheSdpParams& params) override {
    Json::Value a;
    a["kind"] = Json::Int64(kind);
    a["handle"] = handleId ? Json::Value(Json::Int64(*handleId)) : Json::Value();
    a["ip"] = params.ip ? Json::Value(*params.ip) : Json::Value();
    a["port"] = Json::Int64(params.port);
    a["ufrag"] = params.iceUfrag;
    a["pwd"] = params.icePwd;
    a["role"] = params.dtlsRole;
    a["fingerprint"] = params.fingerprint;
    add("mockRemoteSdp", a);
  }
  void onSetRoomBaseData(std::optional<int64_t> roomId, std::optional<int64_t> publisherId,
                         std::optional<int64_t> subscriberId) override {
    auto n = [](std::optional<int64_t> v) {
      return v ? Json::Value(Json::Int64(*v)) : Json::Value();
    };
    Json::Value a;
    a["room"] = n(roomId);
    a["publisher"] = n(publisherId);
    a["subscriber"] = n(subscriberId);
    add("roomBaseData", a);
  }

  // Returns copies in the order of arrival, so the caller can go through them without the lock.
  std::vector<Call> callsNamed(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<Call> out;
    for (const auto& c : calls)
      if (c.name == name) out.push_back(c);
    return out;
  }
  size_t count(const std::string& name) const { return callsNamed(name).size(); }
  std::vector<int64_t> eventTypes() const {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<int64_t> out;
    for (const auto& e : events) out.push_back(e->rtcRoomEventType);
    return out;
  }
  // Only the list is copied; the pointers refer to the same event objects the channel passed in.
  std::vector<std::shared_ptr<RtcRoomEvents>> eventsOfType(int64_t type) const {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::shared_ptr<RtcRoomEvents>> out;
    for (const auto& e : events)
      if (e->rtcRoomEventType == type) out.push_back(e);
    return out;
  }
  std::vector<std::string> names() const {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.name);
    return out;
  }
  // Empties both lists under one lock so they stay in step. The transceiver flag and the subscribe
  // callback keep their values.
  void clear() {
    std::lock_guard<std::mutex> lock(mu);
    calls.clear();
    events.clear();
  }

  // Guards calls and events. Code that reads those lists directly while the channel is running
  // must hold it; the reader methods already do.
  mutable std::mutex mu;
  std::vector<Call> calls;
  std::vector<std::shared_ptr<RtcRoomEvents>> events;
  bool implementsTransceiver = true;
  std::function<bool(int64_t)> allowSubscribe;

 private:
  // Must run on the thread that made the delegate call, since the label describes the current
  // thread. The caller must not hold mu, which is not recursive.
  void add(const std::string& name, Json::Value args) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back({name, currentThreadLabel(), std::move(args)});
  }
  static Json::Value jsepArgs(std::optional<int64_t> handleId, const Json::Value& jsep,
                              const MidInfoList& streams) {
    Json::Value a;
    a["handle"] = handleId ? Json::Value(Json::Int64(*handleId)) : Json::Value();
    a["jsep"] = jsep;
    Json::Value mids(Json::arrayValue);
    // A null entry or a missing mid adds an empty string, so positions still match the stream
    // list: mids "0", none, "2" give ["0", "", "2"].
    for (const auto& m : streams) mids.append(m && m->mid ? *m->mid : std::string());
    a["mids"] = mids;
    return a;
  }
  static Json::Value abnormalArgs(const std::vector<int64_t>& ids, bool subscribing) {
    Json::Value a;
    // Created as an array so that no ids gives [] and not null. Ids 7 and 9 with false give users
    // [7, 9] and subscribing false.
    Json::Value list(Json::arrayValue);
    for (int64_t id : ids) list.append(Json::Int64(id));
    a["users"] = list;
    a["subscribing"] = subscribing;
    return a;
  }
};

// A socket that records what the channel sends and lets the test deliver server events.
class FakeWebSocket : public platform::WebSocket {
 public:
  explicit FakeWebSocket(std::weak_ptr<platform::WebSocketDelegate> delegate)
      : delegate_(std::move(delegate)) {}

  // The flag is set at once, but webSocketDidOpen arrives only when the main queue runs. With
  // openAutomatically off, no open event follows, which holds the channel in its connecting phase.
  void open() override {
    opened = true;
    if (openAutomatically) post([](platform::WebSocketDelegate& d) { d.webSocketDidOpen(); });
  }
  void send(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.push_back(text);
  }
  // Only sets the flag, and the delegate hears nothing. A test that wants a close event calls
  // closeFromServer.
  void close(int, const std::string&) override { closed = true; }
  std::string negotiatedProtocol() const override { return "janus-protocol"; }

  // Server side, each posted to the main queue as the real socket does.
  void deliver(const std::string& text) {
    post([text](platform::WebSocketDelegate& d) { d.webSocketDidReceiveMessage(text); });
  }
  // The message must be serializable, because the result is dereferenced unchecked.
  void deliver(const Json::Value& message) { deliver(*platform::jsonCompact(message)); }
  // Without this overload a string literal would be ambiguous, as it converts equally well to
  // std::string and Json::Value.
  void deliver(const char* text) { deliver(std::string(text)); }
  void fail(int code) {
    post([code](platform::WebSocketDelegate& d) { d.webSocketDidFail(code, "failed"); });
  }
  void closeFromServer(int code, const std::string& reason) {
    post([code, reason](platform::WebSocketDelegate& d) { d.webSocketDidClose(code, reason); });
  }

  std::vector<std::string> sentTexts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  // Text that doesn't parse becomes a null value instead of being dropped, so indexes match
  // sentTexts.
  std::vector<Json::Value> sent() const {
    std::vector<Json::Value> out;
    for (const auto& t : sentTexts()) out.push_back(platform::jsonParse(t).value_or(Json::Value()));
    return out;
  }
  // Frames of a plain kind ("keepalive") or of a plug-in request ("subscribe").
  std::vector<Json::Value> sentOf(const std::string& kind) const {
    std::vector<Json::Value> out;
    for (const auto& m : sent()) {
      std::string janus = platform::jsonString(m, "janus").value_or("");
      const Json::Value* body = platform::jsonObject(m, "body");
      std::string request = body ? platform::jsonString(*body, "request").value_or("") : "";
      // A frame with janus "message" and body.request "subscribe" is found under "subscribe", and
      // also under "message", which returns all plug-in requests. The request is ignored for other
      // janus kinds.
      if (janus == kind || (janus == "message" && request == kind)) out.push_back(m);
    }
    return out;
  }
  void clearSent() {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.clear();
  }

  // Atomic because the channel may set them on one thread while the test polls on another.
  std::atomic<bool> opened{false}, closed{false};
  bool openAutomatically = true;

 private:
  void post(std::function<void(platform::WebSocketDelegate&)> fn) {
    // A local copy is captured in place of this, so a task still queued after the socket is
    // destroyed touches no freed memory.
    auto weak = delegate_;
    platform::DispatchQueue::main()->async([weak, fn] {
      // The locked pointer keeps the delegate alive while fn runs; if it is already gone, the
      // event is dropped.
      if (auto d = weak.lock()) fn(*d);
    });
  }
  // Weak, so the socket never extends its delegate's life, even when the delegate owns the socket.
  std::weak_ptr<platform::WebSocketDelegate> delegate_;
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
};

}  // namespace signal_test
