/*
 * Receives the engine's parsed events and passes them on to the bridge's delegate as model
 * records. The constructor binds one lambda per event on the handler; the handler calls it, the
 * matching callback method asks liveDelegate() for a receiver, converts ids and lists, and makes
 * one delegate call. With no receiver the event is dropped, not stored. Ids keep their 64 bits but
 * change sign type, so an id of 2^63 or more shows up negative in the model and returns to its old
 * value when cast back. Nothing is kept between two events.
 */
#include "native/rtc_datachannel_wrapper.h"

#include <utility>

#include "native/auric_message.h"

namespace {

// Model integers are signed 64-bit; engine ids are unsigned with the same bits.
int64_t modelId(uint64_t id) { return static_cast<int64_t>(id); }

// Keeps the order of the list, and turns an empty list into an empty list, not into an absent one
// as modelStreamsInfo does.
std::vector<NSPublisherStream> modelStreams(const std::vector<PublisherStream>& streams) {
  std::vector<NSPublisherStream> out;
  out.reserve(streams.size());
  for (const PublisherStream& stream : streams) {
    out.emplace_back(stream.type, stream.mid, stream.streaming);
  }
  return out;
}

// The full conversion, shared by the publisher list and the joined event; the publish-stream event
// builds its own shorter record instead.
NSPublisherInfo modelPublisher(const PublisherInfo& publisher) {
  return NSPublisherInfo(modelId(publisher.userId), publisher.nickName, publisher.attribute,
                         publisher.display, modelStreams(publisher.streams));
}

// Absent when there are no streams, as the session tells "no streams" from an empty list.
std::optional<std::vector<NSConfiguredPublishStreamInfo>> modelStreamsInfo(
    const std::vector<ConfiguredPublishStreamInfo>& streams) {
  if (streams.empty()) return std::nullopt;
  std::vector<NSConfiguredPublishStreamInfo> out;
  out.reserve(streams.size());
  for (const ConfiguredPublishStreamInfo& stream : streams) {
    // The record's own method text is not passed on; the last argument is a fixed blank for
    // received streams.
    out.emplace_back(stream.streamType, stream.mid, stream.sending, std::string());
  }
  return out;
}

}  // namespace

// The lambdas capture a bare `this`, which holds because handler_ is a member and ends with this
// object. The bridge comes in as a weak pointer: a shared one would keep the bridge alive for as
// long as its wrapper exists, and the two could never be freed if the bridge owns the wrapper.
RtcDataChannelWrapper::RtcDataChannelWrapper(std::weak_ptr<AuricMessage> message,
                                             std::shared_ptr<platform::DispatchQueue> owner)
    : message_(std::move(message)), handler_(std::move(owner)) {
  handler_.SetSendMessageCallback(
      [this](DataChannelDirection direction, MessageType type, const std::string& text) {
        callbackSendMessage(direction, type, text);
      });
  handler_.SetOnQRTCUpCallback([this](const QRTCUpInfo& info) { callbackOnQRTCUp(info); });
  handler_.SetOnPublisherMediaStateCallback(
      [this](const MediaStateInfo& state) { callbackOnPublisherMediaState(state); });
  handler_.SetOnSlowLinkCallback([this](const SlowLinkInfo& link) { callbackOnSlowLink(link); });
  handler_.SetOnFeedInfoCallback([this](const FeedInfo& feed) { callbackOnFeedInfo(feed); });
  // The list arrives by value and is lent to the method by reference, so the method must copy what
  // it wants to keep; the same goes for the audio levels.
  handler_.SetOnPublisherListCallback(
      [this](std::vector<PublisherInfo> publishers) { callbackOnPublisherList(publishers); });
  handler_.SetOnAudioLevelsCallback(
      [this](std::vector<AudioLevel> levels) { callbackOnAudioLevels(levels); });
  handler_.SetOnRemoteUserPublishStreamCallback(
      [this](const PublisherInfo& publisher) { callbackOnRemoteUserPublishStream(publisher); });
  handler_.SetOnRemoteUserLeavedCallback(
      [this](uint64_t userId) { callbackOnRemoteUserLeaved(userId); });
  handler_.SetOnRemoteUserJoinedCallback(
      [this](const PublisherInfo& publisher) { callbackOnRemoteUserJoined(publisher); });
  handler_.SetOnUserEventCallback([this](const UserEvent& event) { callbackOnUserEvent(event); });
  handler_.SetOnUserBroadcastStateCallback(
      [this](const UserState& state) { callbackOnUserBroadcastState(state); });
  handler_.SetOnUserCustomMessageCallback(
      [this](const UserCustomMessage& message) { callbackOnUserCustomMessage(message); });
}

// Looked up anew for each event, since the bridge or its delegate may have gone since the last
// one. The shared pointer returned keeps the delegate alive until the calling method has finished
// with it.
std::shared_ptr<AuricMessageDelegate> RtcDataChannelWrapper::liveDelegate() const {
  std::shared_ptr<AuricMessage> message = message_.lock();
  if (!message) return nullptr;
  return message->delegate();
}

void RtcDataChannelWrapper::callbackSendMessage(DataChannelDirection direction, MessageType type,
                                                const std::string& text) {
  // Both enums are unscoped and turn into plain integers here: SubscriberPeer arrives as 1 and
  // ClientSignal as 4. Renumbering them would change what the session sees.
  if (auto delegate = liveDelegate()) delegate->onSendMessage(direction, type, text);
}

void RtcDataChannelWrapper::callbackOnQRTCUp(const QRTCUpInfo& info) {
  if (auto delegate = liveDelegate()) delegate->onQRtcUp(modelId(info.handleId), info.clientUdpIp);
}

// The session has no use for the publisher's media state.
void RtcDataChannelWrapper::callbackOnPublisherMediaState(const MediaStateInfo&) {}

void RtcDataChannelWrapper::callbackOnSlowLink(const SlowLinkInfo& link) {
  if (auto delegate = liveDelegate()) {
    delegate->onSlowLink(modelId(link.handleId), link.uplink, link.mid, link.type, link.nacks);
  }
}

void RtcDataChannelWrapper::callbackOnFeedInfo(const FeedInfo& feed) {
  if (auto delegate = liveDelegate()) {
    // The order differs from the fields of FeedInfo: feedMid comes before the feed's user id.
    // Three of the arguments are strings, so swapping mid, type and feedMid would still compile.
    delegate->onRemotePublishStreamAuto(modelId(feed.handleId), feed.mid, feed.type, feed.feedMid,
                                        modelId(feed.feedId));
  }
}

void RtcDataChannelWrapper::callbackOnPublisherList(const std::vector<PublisherInfo>& publishers) {
  auto delegate = liveDelegate();
  // An empty list ends here, so the delegate gets at least one publisher per call and is not told
  // about an empty room.
  if (!delegate || publishers.empty()) return;
  std::vector<NSPublisherInfo> out;
  out.reserve(publishers.size());
  for (const PublisherInfo& publisher : publishers) out.push_back(modelPublisher(publisher));
  delegate->onRemotePublisherList(out);
}

void RtcDataChannelWrapper::callbackOnAudioLevels(const std::vector<AudioLevel>& levels) {
  auto delegate = liveDelegate();
  // As with publishers, a report without levels makes no call; silence is not signalled by an
  // empty list.
  if (!delegate || levels.empty()) return;
  std::vector<NSAudioLevel> out;
  out.reserve(levels.size());
  for (const AudioLevel& level : levels) {
    out.emplace_back(modelId(level.userId), level.level, level.order);
  }
  delegate->onAudioVolumeIndication(out);
}

void RtcDataChannelWrapper::callbackOnRemoteUserPublishStream(const PublisherInfo& publisher) {
  auto delegate = liveDelegate();
  // The check on streams also guards front() below, which is undefined on an empty vector.
  if (!delegate || publisher.streams.empty()) return;
  const PublisherStream& first = publisher.streams.front();
  // Carries the first stream alone, even when the publisher lists more. Nickname and attribute are
  // left absent rather than blank, so a receiver can tell "not stated in this event" from a text
  // that is really empty.
  NSPublisherInfo out(
      modelId(publisher.userId), std::nullopt, std::nullopt, publisher.display,
      std::vector<NSPublisherStream>{NSPublisherStream(first.type, first.mid, first.streaming)});
  delegate->onRemotePublishingStream(out);
}

void RtcDataChannelWrapper::callbackOnRemoteUserLeaved(uint64_t userId) {
  if (auto delegate = liveDelegate()) delegate->onRemoteUserLeaved(modelId(userId));
}

void RtcDataChannelWrapper::callbackOnRemoteUserJoined(const PublisherInfo& publisher) {
  // A user who joins without publishing still gets reported, with an empty stream list; there is
  // no check on streams as in the publish event.
  if (auto delegate = liveDelegate()) delegate->onRemoteUserJoined(modelPublisher(publisher));
}

void RtcDataChannelWrapper::callbackOnUserEvent(const UserEvent& event) {
  auto delegate = liveDelegate();
  if (!delegate) return;
  NSUserEvent out;
  out.type = event.type;
  out.userId = modelId(event.userId);
  out.nickName = event.nickname;
  // An event without streams leaves this absent, so readers have to test it before use.
  out.streamsInfo = modelStreamsInfo(event.streams);
  delegate->onReceiveUserEvent(out);
}

void RtcDataChannelWrapper::callbackOnUserBroadcastState(const UserState& state) {
  auto delegate = liveDelegate();
  if (!delegate) return;
  NSUserState out;
  out.userId = modelId(state.userId);
  out.nickName = state.nickname;
  out.attribute = state.attribute;
  out.broadcastInfo = state.broadcastInfo;
  out.streamsInfo = modelStreamsInfo(state.streams);
  delegate->onReceiveUserBroadcastState(out);
}

void RtcDataChannelWrapper::callbackOnUserCustomMessage(const UserCustomMessage& message) {
  if (auto delegate = liveDelegate()) {
    // Both ids are passed through as they are, so a toUserId of 0 still means the whole room. The
    // record's reliable flag stops here: the delegate call has no place for it.
    delegate->onReceiveUserCustomMessage(modelId(message.fromUserId), modelId(message.toUserId),
                                         message.message, message.broadcast);
  }
}
