#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/synthe_sdp_params.h"
#include "signal/mid_info.h"
#include "signal/rtc_signal_channel_state.h"

struct RtcRoomEvents;
struct RtcMessageInfo;

// What the signalling channel learns, reported to its owner (the session client). The channel
// holds its delegate weakly. Each method says on which thread the channel calls it.
class RtcSignalChannelDelegate {
 public:
  virtual ~RtcSignalChannelDelegate() = default;

  // Every state change, an RtcSignalChannelState; posted to the main queue.
  virtual void onChannelEstablishWithState(int64_t state) { (void)state; }
  // The publisher handle of the joined session; posted to the main queue.
  virtual void onPublisherJoined(int64_t handleId) { (void)handleId; }
  // The server's answer to the publish request; on the main queue, inside the dispatcher.
  virtual void onPublisherRemoteJsep(std::optional<int64_t> handleId, const Json::Value& jsep) {
    (void)handleId, (void)jsep;
  }
  // The offer after an unsubscribe; on the channel's queue while the dispatcher waits.
  virtual void unsubscriberHandleRemoteJsep(std::optional<int64_t> handleId,
                                            const Json::Value& jsep, const MidInfoList& streams) {
    (void)handleId, (void)jsep, (void)streams;
  }
  // The offer of the subscriber log-in (main queue, inside the dispatcher) or after a subscribe
  // (the channel's queue while the dispatcher waits).
  virtual void subscriberHandleRemoteJsep(std::optional<int64_t> handleId, const Json::Value& jsep,
                                          const MidInfoList& streams) {
    (void)handleId, (void)jsep, (void)streams;
  }
  // The publish request was refused (with the server's code when it gave one) or not answered
  // in time; posted to the main queue.
  virtual void onPublisherFailed(std::optional<int64_t> errorCode) { (void)errorCode; }
  // Never raised by the channel.
  virtual void onLeaving(std::optional<int64_t> handleId) { (void)handleId; }
  // A publisher whose streams were known left or unpublished, or a queued unsubscribe went out;
  // on the calling thread.
  virtual void onLeaving(std::optional<int64_t> handleId, int64_t feedId) {
    (void)handleId, (void)feedId;
  }
  // Every room event; posted to the main queue in the order raised.
  virtual void onRoomEvents(std::shared_ptr<RtcRoomEvents> event) { (void)event; }
  // The server's code of an "error" message; on the main queue, inside the dispatcher.
  virtual void onSignalError(int64_t code) { (void)code; }
  // A user message; posted to the main queue.
  virtual void onReceivedMessageFromSignalChannel(std::shared_ptr<RtcMessageInfo> message) {
    (void)message;
  }
  // A user attribute; posted to the main queue, or called on the caller's thread when the local
  // attribute is asked for.
  virtual void onReceivedMessageAttribute(int64_t userId, std::optional<std::string> attribute) {
    (void)userId, (void)attribute;
  }
  // A subscription of the user has been sent; on the calling thread.
  virtual void onSubscribeStart(int64_t userId) { (void)userId; }
  // The media path of a handle is up: 0 for the publisher handle, -1 for any other; posted.
  virtual void onQRtcUp(int64_t kind, const std::string& clientIp) { (void)kind, (void)clientIp; }
  // The server stopped receiving local media: 1 audio, 0 otherwise; posted.
  virtual void onSendMediaFailed(int64_t type) { (void)type; }
  // The user's subscribed streams are audio only; posted.
  virtual void onReceivingAudioOnlyStream(int64_t userId) { (void)userId; }
  // Users of a manual subscribe that could not be subscribed; posted.
  virtual void onSubscribeUserAbnormal(const std::vector<int64_t>& userIds, bool subscribing) {
    (void)userIds, (void)subscribing;
  }
  // A subscribe (`subscribe`) or unsubscribe round that ended without its result: it timed out,
  // its log-in failed, the server refused its answer, or the channel went away first. For a
  // subscribe the streams are not received; for an unsubscribe they still are. Posted.
  virtual void onSubscribeRoundFailed(bool subscribe, const MidInfoList& streams) {
    (void)subscribe, (void)streams;
  }
  // Users of a manual unsubscribe that could not be unsubscribed; posted.
  virtual void onUnSubscribeUserAbnormal(const std::vector<int64_t>& userIds, bool subscribing) {
    (void)userIds, (void)subscribing;
  }
  // Optional: the receive switch of a user took effect; called only when implemented.
  virtual bool implementsOnTranceiverStatusChanged() const { return false; }
  virtual void onTranceiverStatusChanged(int64_t userId, bool video, bool audio) {
    (void)userId, (void)video, (void)audio;
  }
  // Optional: whether the user may be subscribed; absent (not implemented) allows it.
  virtual std::optional<bool> enableSubscribeRemoteUserId(int64_t userId) {
    (void)userId;
    return std::nullopt;
  }
  // A remote user's publishing state (0 audio, 1 video) in data-channel mode.
  virtual void onRemotePublishStateChange(int64_t type, int64_t userId, bool streaming) {
    (void)type, (void)userId, (void)streaming;
  }
  // The server's facts of one side of a data-channel join (kind 1 the publisher, 3 the
  // subscriber), from which the side's remote description is made. Kind 3 is called inside the
  // dispatcher on the main queue, kind 1 is posted there after onPublisherJoined.
  virtual void onMockRemoteSdp(int64_t kind, std::optional<int64_t> handleId,
                               const SyntheSdpParams& params) {
    (void)kind, (void)handleId, (void)params;
  }
  // The room and handles of a data-channel join.
  virtual void onSetRoomBaseData(std::optional<int64_t> roomId, std::optional<int64_t> publisherId,
                                 std::optional<int64_t> subscriberId) {
    (void)roomId, (void)publisherId, (void)subscriberId;
  }
};
